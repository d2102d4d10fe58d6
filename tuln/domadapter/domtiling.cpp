// Tiling brushes and visual brushes as tiling patterns whose PaintProc paints
// the DOM cell through "OrvoDOMPaintNode"; tiling patterns are made once per
// brush and device transformation.
#include <cmath>
#include <cstdio>

#include "devices.h"
#include "dombrush.h"
#include "dompaint.h"
#include "dompath.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Cells this far from the device origin lose precision in the pattern's
// phase; they are moved by whole steps toward it.
constexpr double kDistant = 499990;

// State kept in the interpreter frame between calls of tilingStep. Stage 0 prepares the limit and
// the colour, stage 1 pushes the operands and runs the pattern procedure, stage 2 ends. The record
// has to hold all that survives a call, since a procedure started in one stage runs after
// tilingStep has returned.
struct TilingStep {
    int32_t stage;
    IDOMTilingPatternBrush* brush;  // counted
    // Noted when the frame is pushed, before stage 0 may overwrite the context's value.
    int32_t savedPatternDLLimit;     // the interpreter's, put back by the clean-up
    uint8_t asText;
};

// Runs when the frame goes away, whether the step ended or an error unwound past it. Reason 2 is
// only a question asked during a restore while the step is still live, so the record must stay
// untouched and the answer is 1.
int tilingCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<TilingStep>(f);
    if (r->brush) r->brush->release();
    // Cleared so that a further call could not release the same reference twice.
    r->brush = nullptr;
    f->ctx->patternDLLimit = r->savedPatternDLLimit;
    return 1;
}

// The current graphics state's matrix, widened from float to double so that the products and
// inverses below are computed in double.
CTransformMatrix<double> deviceTransform(VmContext* ctx) {
    const float* m = gsCurrent(ctx)->sp.dm;
    return CTransformMatrix<double>(m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Runs a procedure by name on the operands already pushed. The executable bit makes opExec run the
// name instead of leaving it as a literal. The result is 0, an error or the code for pushed
// frames, and callers hand it on unchanged.
int execName(VmContext* ctx, const char* name) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const VmValue n = nameFromCString(ctx, name);
    // nameFromCString answers either a name or an error code in the same type, so the code is
    // sorted out before anything is pushed.
    if (vmIsCode(n)) return int(n);
    vmPush(ctx, n | VM_EXECBIT);
    return opExec(ctx, nullptr);
}

// The pattern's origin moved by whole cells so that the cells near the page
// keep their places when the brush puts them very far away.
void reduceDistantOrigin(CTransformMatrix<double>& m, const CDOMBrushBox& cell, float xStep, float yStep,
                         const CTransformMatrix<double>& device) {
    // The test is made in device space, with the pattern matrix applied first and the device
    // matrix after it.
    const CTransformMatrix<double> n = CTransformMatrix<double>::product(m, device);
    // The cell's edges may come in either order; the box needs its smaller corner and a size that
    // is not negative.
    RectTmpl<double> box(std::min(cell.left, cell.right), std::min(cell.top, cell.bottom),
                         std::fabs(cell.right - cell.left), std::fabs(cell.bottom - cell.top));
    n.transformRect(box);
    // One edge beyond the limit is enough to go on. The negated form also returns when the
    // coordinates are NaN, as each comparison is then false.
    if (!(box.x < -kDistant || box.y < -kDistant || box.right() > kDistant || box.bottom() > kDistant)) return;
    CTransformMatrix<double> inverse = m;
    // Without an inverse the origin can't be expressed in steps, and fmod by a zero step would
    // give NaN, so the matrix stays as it is.
    if (!inverse.invert() || xStep == 0 || yStep == 0) return;
    // The origin is taken back into pattern units, where the steps are measured. With a scale of
    // 2, dx = 1000010 and xStep = 10, uv.x is 500005.
    const PointTmpl<double> uv = inverse.transformVector(PointTmpl<double>(m.dx, m.dy));
    // The remainder drops whole steps and so keeps the phase of the tiling: 500005 leaves 5, which
    // maps back to dx = 10, exactly 50000 steps of 20 away. fmod keeps the sign of the origin, so
    // the remainder always lies toward zero.
    const double u = std::fmod(uv.x, double(xStep)), v = std::fmod(uv.y, double(yStep));
    const PointTmpl<double> t = m.transformVector(PointTmpl<double>(u, v));
    m.dx = t.x;
    m.dy = t.y;
}

// Called again by the interpreter after a procedure it started has finished, and goes on at the
// stored stage. Each stage stores its successor before doing work that may push frames; otherwise
// the same stage would run twice.
VmValue tilingStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<TilingStep>(f);
    IDOMTilingPatternBrush* brush = r->brush;
    uint8_t paintType = 1;
    // Asked again on every call because the paint type isn't kept in the record, and both stage 0
    // and stage 1 depend on it.
    if (const int e = domGuard(ctx, E_typecheck, [&] { paintType = brush->getPaintType(); return 0; }))
        return VmValue(e);
    switch (r->stage) {
    case 0: {
        r->stage = 1;
        // A positive limit in the adapter state replaces the interpreter's while this step lives;
        // zero or less leaves the interpreter's own in force. tilingCleanup puts the old value
        // back.
        if (const DomAdapterState* s = domAdapterStateOf(ctx); s && s->patternDLLimit > 0)
            ctx->patternDLLimit = s->patternDLLimit;
        // Paint type 2 takes its colour from outside the cell, so that colour has to be current
        // before the pattern is set.
        if (paintType == 2) {
            shared_ptr<IDOMColor> colour;
            if (const int e = domGuard(ctx, E_typecheck, [&] { colour = brush->getPatternColor(); return 0; }))
                return VmValue(e);
            // A nonzero result may be an error or mean that frames were pushed. In the second case
            // the next call enters at stage 1, and with 0 control falls through to it now.
            if (const int e = domSetColour(ctx, colour, r->asText != 0)) return VmValue(e);
        }
        [[fallthrough]];
    }
    case 1: {
        r->stage = 2;
        CTransformMatrix<double> m;
        CDOMBrushBox cell;
        float xStep = 1, yStep = 1;
        int32_t tilingType = 1;
        shared_ptr<IDOMNode> visual;
        // All SDK calls of this stage sit in one guard, so an SDK error turns into a typecheck
        // before any operand has been pushed.
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                m = brush->getBrushTransform();
                cell = brush->getCellBox();
                tilingType = brush->getTilingType();
                brush->getStep(xStep, yStep);
                visual = brush->getVisual();
                return 0;
            }))
            return VmValue(e);
        const CTransformMatrix<double> device = deviceTransform(ctx);
        // Must come before the matrix is pushed, since it changes the origin in m.
        reduceDistantOrigin(m, cell, xStep, yStep, device);
        if (ctx->top + 14 > ctx->limit && !vmGrowOperandStack(ctx, 14)) return VmValue(E_stackoverflow);
        vmPush(ctx, vmInt(tilingType));
        // The operands lie in the order the procedure takes them: tiling type, six matrix numbers,
        // four cell edges, two steps, the visual, the brush, and last the key.
        const double mm[6] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
        if (const int e = domPushMatrix(ctx, mm)) return VmValue(e);
        const float box[6] = {float(cell.left), float(cell.top), float(cell.right), float(cell.bottom), xStep, yStep};
        if (const int e = domPushReals(ctx, box, 6)) return VmValue(e);
        if (const int e = domPushHostObject(ctx, visual.get())) return VmValue(e);
        if (const int e = domPushHostObject(ctx, brush)) return VmValue(e);
        float dev[6] = {1, 0, 0, 1, 0, 0};
        if (outputRoadFlags(ctx, DOM_PAINT_PDFOUT)) {
            const int e = devControl(ctx, 0x2000c, dev, sizeof dev);
            if (e == 0) return VmValue(E_configurationerror);
            if (e != VM_NOTHANDLED) return VmValue(e);
        }
        char key[512];
        // The key names the brush by its address and the device matrix by its numbers, so the same
        // brush under another matrix gets another name. snprintf cuts an overlong key at 511
        // characters instead of writing past the buffer.
        std::snprintf(key, sizeof key, "%p-%f-%f-%f-%f-%f-%f-%f-%f-%f-%f-%f-%f", static_cast<void*>(brush), device.xx,
                      device.xy, device.yx, device.yy, device.dx, device.dy, dev[0], dev[1], dev[2], dev[3], dev[4],
                      dev[5]);
        const VmValue name = nameFromCString(ctx, key);
        if (vmIsCode(name)) return VmValue(int(name));
        if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
        vmPush(ctx, name);
        return VmValue(execName(ctx, paintType == 1 ? "setDOMColoredTilingPatternBrush"
                                                    : "setDOMUncoloredTilingPatternBrush"));
    }
    // Reached when the procedure of stage 1 had pushed frames and these have finished; 0 ends the
    // step and its clean-up follows.
    case 2: return 0;
    default:
        reportWarningMessage("KPL::domSetTilingPatternFetch", "Unexpected stage!");
        return VmValue(E_rangecheck);
    }
}

}  // namespace

// Finds a step large enough for one cell to fill the page, by measuring the page in pattern units.
// With a 612 by 792 page, no further device scaling and a matrix that scales by 2, the page is 306
// by 396 units and both steps become 396, which is 792 on the page.
void domGetOneCellPatternStep(VmContext* ctx, float out[2], const CTransformMatrix<double>& matrix) {
    GsState* gs = gsCurrent(ctx);
    const PageDeviceRecord* pd = gs->pd;
    // Used as the page size when the graphics state has no page device.
    double width = 14400, height = 14400;
    CTransformMatrix<double> c = deviceTransform(ctx);
    if (pd) {
        width = pd->pageSize[0];
        height = pd->pageSize[1];
        const float* d = pd->defaultMatrix;
        CTransformMatrix<double> inverse(d[0], d[1], d[2], d[3], d[4], d[5]);
        // Takes the page's default matrix out of the device matrix, so that c leads to the units
        // in which pageSize is given. If it can't be inverted, c remains the full device matrix.
        if (inverse.invert()) c = CTransformMatrix<double>::product(c, inverse);
    }
    CTransformMatrix<double> b = CTransformMatrix<double>::product(
        CTransformMatrix<double>(matrix.xx, matrix.xy, matrix.yx, matrix.yy, 0, 0), c);
    // Only lengths matter here, so translations are dropped.
    b.dx = b.dy = 0;
    double step = std::max(width, height);
    // A matrix that can't be inverted leaves the larger page side as the step.
    if (b.invert()) {
        const PointTmpl<double> p = b.transformVector(PointTmpl<double>(width, height));
        step = std::max(std::fabs(p.x), std::fabs(p.y));
    }
    out[0] = out[1] = float(step);
}

// Checks the brush and pushes the step; the pattern itself is set later, when the interpreter runs
// tilingStep. A caller that gets VM_PUSHED must therefore return it and not expect the pattern to
// be current yet.
int domSetTilingPatternBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool asText) {
    auto tiling = objectCast<IDOMTilingPatternBrush>(brush);
    if (!tiling) return E_typecheck;
    CDOMBrushBox cell;
    if (const int e = domGuard(ctx, E_typecheck, [&] { cell = tiling->getCellBox(); return 0; })) return e;
    // A cell with all four edges at zero has nothing to paint. It is answered before the graphics
    // state is saved and before a frame exists, so nothing has to be undone.
    if (cell.left == 0 && cell.top == 0 && cell.bottom == 0 && cell.right == 0) return VM_NOTHANDLED;
    if (const int e = domGSaveRequired(ctx)) return e;
    int error = 0;
    auto* r = static_cast<TilingStep*>(domPushStep(ctx, tilingStep, tilingCleanup, sizeof(TilingStep), &error));
    if (!r) return error;
    // The reference moves from the smart pointer into the record, and tilingCleanup releases it.
    // No other fields need a start value for the stage, as the record arrives zeroed and so at
    // stage 0.
    r->brush = tiling.detach();
    r->savedPatternDLLimit = ctx->patternDLLimit;
    r->asText = asText;
    return VM_PUSHED;
}

// A tiled brush is turned into its equivalent tiling brush and goes the staged way; an untiled one
// becomes a pattern with a single visible cell, set at once through the named procedure.
int domSetVisualBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    auto visualBrush = objectCast<IDOMVisualBrush>(brush);
    if (!visualBrush) return E_typecheck;
    int32_t tileMode = 0;
    if (const int e = domGuard(ctx, E_typecheck, [&] { tileMode = visualBrush->getTileMode(); return 0; })) return e;
    if (tileMode != eDOMTileNone) {
        IKPLClassFactory* factory = domJobGetClassFactory(ctx);
        if (!factory) return E_undefined;
        shared_ptr<IDOMTilingPatternBrush> tiling;
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                tiling = visualBrush->getEquivalentTilingBrush(factory);
                return 0;
            }))
            return e;
        if (!tiling) return E_typecheck;
        return domSetTilingPatternBrush(ctx, tiling, false);
    }
    if (const int e = domGSaveRequired(ctx)) return e;
    RectTmpl<double> box, port;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            box = visualBrush->getViewbox();
            port = visualBrush->getViewport();
            return 0;
        }))
        return e;
    // An empty viewbox would divide by zero below, and an empty viewport would give a scale of
    // zero.
    if (box.width == 0 || box.height == 0 || port.width == 0 || port.height == 0) return VM_NOTHANDLED;
    // Maps the viewbox onto the viewport. With a box at x = 10, width 100, and a port at x = 20,
    // width 200, sx is 2 and tx is 20 - 2 * 10 = 0, so 10 lands on 20 and 110 on 220.
    const float sx = float(port.width) / float(box.width), sy = float(port.height) / float(box.height);
    const float tx = float(port.x) - sx * float(box.x), ty = float(port.y) - sy * float(box.y);
    CTransformMatrix<double> m(sx, 0, 0, sy, tx, ty);
    shared_ptr<IDOMNode> visual;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            // The brush transform applies after the viewbox mapping, because the viewport is given
            // in the brush's own space.
            m.postMultiply(visualBrush->getBrushTransform());
            visual = visualBrush->getVisual();
            return 0;
        }))
        return e;
    const double mm[6] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
    if (const int e = domPushMatrix(ctx, mm)) return e;
    float steps[2];
    domGetOneCellPatternStep(ctx, steps, m);
    // The cell is the viewbox as edges, not as a size, since the matrix already carries it to the
    // viewport. The steps are twice the page's extent in pattern units.
    const float rest[6] = {float(box.x), float(box.y), float(box.x + box.width), float(box.y + box.height),
                           2 * steps[0], 2 * steps[1]};
    if (const int e = domPushReals(ctx, rest, 6)) return e;
    if (const int e = domPushHostObject(ctx, visual.get())) return e;
    return execName(ctx, "setdomvisualbrushpattern");
}

// Without tiling the image is wrapped in a filled path node, which then serves as the visual of a
// one-cell pattern. The factory is needed on both ways, so its absence is reported before the tile
// mode is looked at.
int domSetImageBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    auto image = objectCast<IDOMImageBrush>(brush);
    if (!image) return E_typecheck;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) return E_rangecheck;
    int32_t tileMode = 0;
    CDOMBrushMatrix m;
    RectTmpl<double> port;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            tileMode = image->getTileMode();
            m = image->getBrushTransform();
            port = image->getViewport();
            return 0;
        }))
        return e;
    if (tileMode != eDOMTileNone) {
        shared_ptr<IDOMTilingPatternBrush> tiling;
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                tiling = image->getEquivalentTilingBrush(factory);
                return 0;
            }))
            return e;
        if (!tiling) return E_typecheck;
        return domSetTilingPatternBrush(ctx, tiling, false);
    }
    // One cell whose step carries any second cell off the page.
    const double mm[6] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
    if (const int e = domPushMatrix(ctx, mm)) return e;
    float steps[2];
    domGetOneCellPatternStep(ctx, steps, m);
    // The cell is the viewport itself; unlike the visual brush, no viewbox mapping goes into the
    // matrix here.
    const float rest[6] = {float(port.x), float(port.y), float(port.x + port.width), float(port.y + port.height),
                           steps[0], steps[1]};
    if (const int e = domPushReals(ctx, rest, 6)) return e;
    shared_ptr<IDOMPathNode> node;
    if (const int e = domGuard(ctx, E_VMerror, [&] {
            // The changes below are made to a copy, so the brush in the DOM keeps its transform
            // and tile mode.
            shared_ptr<IDOMImageBrush> copy = cloneAs<IDOMImageBrush>(brush, factory);
            // The transform now travels as the pattern matrix.
            copy->setBrushTransform(CDOMBrushMatrix());
            copy->setTileMode(eDOMTileNone);
            if (auto* masked = dynamic_cast<IDOMMaskedBrush*>(copy.get())) {
                auto sub = cloneAs<IDOMBrush>(masked->getSubBrush(), factory);
                if (auto* placed = dynamic_cast<IDOMTransformableBrush*>(sub.get())) {
                    // The sub-brush will also be drawn under the pattern matrix m, so m has to be
                    // taken out of its own transform. With own scaling by 6 and m by 2 it becomes
                    // 3, and 3 times 2 gives 6 again.
                    const CDOMBrushMatrix own = placed->getBrushTransform();
                    CDOMBrushMatrix inverse = m;
                    // Equal matrices give the identity directly, without rounding and even where m
                    // has no inverse.
                    if (own == m) placed->setBrushTransform(CDOMBrushMatrix());
                    else if (inverse.invert()) placed->setBrushTransform(CDOMBrushMatrix::product(own, inverse));
                }
                masked->setSubBrush(sub);
            }
            node = IDOMPathNode::createFilled(factory, IDOMPathGeometry::createFromRect(factory, port, true, {}), copy,
                                              {}, nullptr, 1, kDOMBlendModeNormal, 0);
            return node ? 0 : int(E_VMerror);
        }))
        return e;
    if (const int e = domPushHostObject(ctx, node.get())) return e;
    return execName(ctx, "setdomvisualbrushpattern");
}

// Replaces a linear gradient with an equivalent pattern brush and sends that through the general
// domSetBrush. A null brush and one of another kind both end as E_undefined, because dynamic_cast
// gives null for either.
int domSetPatternGradientBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    auto* gradient = dynamic_cast<IDOMLinearGradientBrush*>(brush.get());
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!gradient || !factory) return E_undefined;
    shared_ptr<IDOMTransformableBrush> pattern;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            pattern = gradient->getEquivalentPatternBrush(
                factory, outputRoadFlags(ctx, DOM_PAINT_PDFOUT | DOM_PAINT_PSOUT) || domStopsShareAnInkSpace(*gradient));
            return 0;
        }))
        return e;
    if (!pattern) return E_typecheck;
    const double none[4] = {0, 0, -1, -1};
    return domSetBrush(ctx, pattern, false, none);
}

}  // namespace KPL
