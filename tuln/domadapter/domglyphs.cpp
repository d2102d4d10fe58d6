// Glyph runs: the checks and the graphics-state set-up shared by both font
// roads, the painting step (opacity mask, transparency, brush, overprint,
// font, show, restore) and text showing with its placements and style
// simulations.
#include <cmath>
#include <cstring>

#include "devices.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "dompath.h"
#include "domtext.h"
#include "fontlibrary.h"
#include "graphics.h"
#include "kplerror.h"
#include "pvalue.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// The frame owns the counted references and the list until glyphsCleanup gives them up. stage
// names the stage to run next, and the numbers do not follow the running order, which is 0, 2, 7,
// 8, 1, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 17, 16, 18, 19. textSection, glyphGroup and
// brushGroup record what this run has opened itself and still has to close.
struct GlyphsStep {
    int32_t stage;
    IDOMBrush* opacityMask;  // counted
    IDOMBrush* fill;         // counted
    IDOMFont* font;          // counted
    IDOMGlyphs* run;         // counted
    DOMGlyphDataVector* list;  // owned
    double bounds[4];
    DomDefineFontProc define;
    DomLayoutProc layout;
    uint8_t charPath;
    uint8_t invisible;
    uint8_t marked;
    uint8_t textSection;
    uint8_t glyphGroup;
    uint8_t brushGroup;
    int32_t token;
    VmValue savedMode;  // counted
    float savedDm[6];
};

// Gives up one reference and nulls the caller's own pointer, so a second call on the same field
// does nothing.
template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

// Reason 2 leaves the frame data untouched; any other reason gives it up. Each field is reset once
// it is handled, so a repeated call finds nothing left to release. A char-path run gets its device
// matrix back here because it took no graphics-state save, and the mark is ended here so that a
// run that stops half-way closes it too.
int glyphsCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<GlyphsStep>(f);
    VmContext* ctx = f->ctx;
    if (r->charPath) {
        r->charPath = 0;
        gsSetDeviceMatrix(ctx, r->savedDm);
    }
    if (vmIsHeap(r->savedMode)) objRelease(ctx, r->savedMode);
    r->savedMode = VM_NULL;
    releaseRef(r->fill);
    releaseRef(r->font);
    releaseRef(r->run);
    releaseRef(r->opacityMask);
    if (r->marked) {
        r->marked = 0;
        domEndMarkedNode(ctx);
    }
    delete r->list;
    r->list = nullptr;
    return 1;
}

// An unhandled request counts as success, since a device need not know the control. VM_PUSHED is
// not accepted: callers return it, so that the pushed work runs before the next stage.
bool okSend(int e) { return e == 0 || e == VM_NOTHANDLED; }

// A named request to the PDF writer (control 12 with the name).
int namedRequest(VmContext* ctx, const char* name) {
    VmValue n = nameFromCString(ctx, name);
    if (vmIsCode(n)) return int(n);
    return devControl(ctx, 12, &n, sizeof n);
}

// Looks through masked brushes to the brush inside: a masked brush around an image brush gives
// true, one around a solid brush gives false. A null brush, or a masked brush with nothing inside,
// gives false.
bool brushIsPatterned(const IDOMBrush* brush) {
    if (!brush) return false;
    switch (brush->getBrushType()) {
    case eDOMImageBrush:
    case eDOMVisualBrush:
    case eDOMTilingPatternBrush: return true;
    case eDOMMaskedBrush: {
        auto* masked = dynamic_cast<const IDOMMaskedBrush*>(brush);
        const shared_ptr<IDOMBrush> inner = masked ? masked->getBrush() : nullptr;
        return inner && brushIsPatterned(inner.get());
    }
    default: return false;
    }
}

float brushOpacity(const IDOMBrush* brush) { return brush ? brush->getOpacity() : 1.0f; }

// Tests for inequality with 1, not for a smaller value. A null brush, a brush that is not solid
// and a solid brush without a colour all give false.
bool solidAlphaBelowOne(const IDOMBrush* brush) {
    auto* solid = dynamic_cast<const IDOMSolidColorBrush*>(brush);
    if (!solid) return false;
    const shared_ptr<IDOMColor> c = solid->getColor();
    return c && c->getAlpha() != 1.0f;
}

// Stage 7: the run's opacity in the wanted state and, where it needs one, the
// run's own group.
int glyphsTransparency(VmContext* ctx, GlyphsStep* r) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    // For this kind of output the wanted state stays as it was and no group is opened.
    if (s->paintFlags & DOM_PAINT_PSOUT) return 0;
    float opacity = 1;
    int32_t blend = kDOMBlendModeNormal;
    bool shape = false;
    bool group = false;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            opacity = r->run->getOpacity();
            blend = r->run->getBlendMode();
            PValue v;
            shape = r->run->getProperty("AlphaIsShape", v) && v.getTag() == PValue::kInt && v.getInt() != 0;
            // Rendering needs a group as soon as the run has an opacity or a mask. Otherwise the
            // alpha in the wanted state is enough, unless the brush brings transparency of its
            // own. With run opacity 0.5 and an opaque solid fill no group is opened and fillAlpha
            // 0.5 does the work; with a brush opacity of 0.8 a group keeps the two apart. Under a
            // mask, a patterned fill asks for a group as well.
            if (s->paintFlags & DOM_PAINT_RENDER) {
                group = opacity != 1.0f || r->opacityMask;
            } else if (opacity != 1.0f && r->fill) {
                group = brushOpacity(r->fill) != 1.0f || solidAlphaBelowOne(r->fill);
            } else if (r->opacityMask && r->fill) {
                group = brushOpacity(r->fill) != 1.0f || solidAlphaBelowOne(r->fill) || brushIsPatterned(r->fill);
            }
            return 0;
        }))
        return e;
    s->wanted.flags = 0x3;
    s->wanted.blendMode = domConvertBlendMode(blend);
    s->wanted.fillAlpha = opacity;
    s->wanted.strokeAlpha = opacity;
    s->wanted.alphaIsShape = shape ? 1 : 0;
    if (const int e = domSendTransparencyState(ctx, false, false); !okSend(e)) return e;
    if (!group) return 0;
    // Set before the call, because VM_PUSHED leaves the function at once and stage 15 must still
    // know that there is a group to end.
    r->glyphGroup = 1;
    const DomGroupRecord record{-1, -1, 0};
    return domBeginTransparencyGroup(ctx, &record, r->bounds, 0);
}

// Takes the current mode off the operand stack into savedMode. Here VM_NOTHANDLED is the result
// that leads on to the value; 0 and VM_PUSHED become E_undefinedresult. The slot is dropped by
// moving top, so the stack's reference passes to savedMode, which stage 12 or glyphsCleanup
// releases.
int saveTextRenderMode(VmContext* ctx, GlyphsStep* r) {
    const int e = namedRequest(ctx, "dist_currenttextrendermode");
    if (e != VM_NOTHANDLED) return e == 0 || e == VM_PUSHED ? E_undefinedresult : e;
    if (ctx->top < ctx->base) return E_stackunderflow;
    r->savedMode = ctx->top[0];
    ctx->top--;
    return 0;
}

// A resumable state machine. Each stage stores its successor before it calls anything, so when a
// call returns VM_PUSHED the frame is left and later resumes behind that call instead of repeating
// it. A stage that ends without a return loops straight on to the next one. The adapter state is
// fetched again on each pass rather than kept in the frame.
VmValue glyphsStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<GlyphsStep>(f);
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0:
            r->stage = 2;
            if (r->opacityMask)
                if (const int e = domSetOpacityMask(ctx, r->bounds, shared_ptr<IDOMBrush>(r->opacityMask)))
                    return VmValue(e);
            break;
        case 2: {
            r->stage = 7;
            if (const int e = domSetComplexGstateParamsForNode(ctx, shared_ptr<IDOMNode>(r->run))) return VmValue(e);
            if (const int e = domSendTransparencyState(ctx, false, false); !okSend(e)) return VmValue(e);
            break;
        }
        case 7:
            r->stage = 8;
            if (const int e = glyphsTransparency(ctx, r)) return VmValue(e);
            break;
        case 8: {
            r->stage = 1;
            if (!r->fill) break;
            shared_ptr<IDOMBrush> fill(r->fill);
            bool group = false;
            int32_t blend = kDOMBlendModeNormal;
            if (const int e = domGuard(ctx, E_typecheck, [&] { blend = r->run->getBlendMode(); return 0; }))
                return VmValue(e);
            const int e = domApplyBrushTransparency(ctx, fill, r->bounds, blend, &group);
            if (group) r->brushGroup = 1;
            // The call may have put another brush in place of the fill. The frame then swaps its
            // reference, so that stage 1 sets the new brush; this happens before the result is
            // looked at, because VM_PUSHED also leaves through the return below.
            if (fill.get() != r->fill) {
                releaseRef(r->fill);
                r->fill = fill.detach();
            }
            if (e == VM_NOTHANDLED) {
                r->stage = 18;
                break;
            }
            if (e) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 3;
            if (r->charPath) break;
            const int e = domSetBrush(ctx, shared_ptr<IDOMBrush>(r->fill), true, r->bounds);
            // Nothing can be painted with this brush, but stages 7 and 8 may have opened groups.
            // Going on at stage 14 skips the font and the text and still ends those groups before
            // the restore.
            if (e == VM_NOTHANDLED) {
                r->stage = 14;
                break;
            }
            if (e) return VmValue(e);
            break;
        }
        case 3: {
            r->stage = 4;
            bool op = false, mode = false;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    op = r->run->getOverprint();
                    mode = r->run->getOverprintMode();
                    return 0;
                }))
                return VmValue(e);
            if (const int e = domSetOverprint(ctx, op, mode)) return VmValue(e);
            break;
        }
        case 4:
            r->stage = 5;
            if (const int e = domSendTransparencyState(ctx, false, false); !okSend(e)) return VmValue(e);
            break;
        case 5: {
            // Char-path and invisible runs enter here. The moveto supplies the current point that
            // the show operators and charpath need; domShowText moves on from it by the layout's
            // start offset.
            r->stage = 6;
            double x = 0, y = 0;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    x = r->run->getOriginX();
                    y = r->run->getOriginY();
                    return 0;
                }))
                return VmValue(e);
            if (const int e = pathMoveTo(ctx, float(x), float(y))) return VmValue(e);
            break;
        }
        case 6: {
            r->stage = 9;
            double em = 0;
            uint32_t face = 0;
            bool sideways = false;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    em = r->run->getFontRenderingEmSize();
                    face = uint32_t(r->run->getFontIndex());
                    sideways = r->run->getIsSideways() != 0;
                    return 0;
                }))
                return VmValue(e);
            // The define callback belongs to the font road that started the run. It may push a
            // frame of its own, as cidDefineFont does, and the text is then shown only after that
            // frame has finished.
            if (const int e = domDefineAndSetFont(ctx, r->font, em, face, sideways, r->define)) return VmValue(e);
            break;
        }
        case 9: {
            r->stage = 10;
            if (const int e = devControl(ctx, 0x14009, nullptr, 0); !okSend(e)) return VmValue(e);
            const bool overprint = (gsCurrent(ctx)->sp.paintFlags & PF_OVERPRINT) != 0;
            // The bit is shared adapter state, so a run that finds it set leaves it alone.
            // textSection notes that this run set it, and stage 13 clears it only in that case.
            if ((s->wanted.flags != 0 || overprint) && !(s->wanted.reserved & 1)) {
                // An open text section: bit 0 of the spare byte.
                s->wanted.reserved |= 1;
                r->textSection = 1;
            }
            break;
        }
        case 10:
            r->stage = 11;
            if (r->invisible) {
                // Both calls fit in one stage because neither returns VM_PUSHED: they turn it into
                // E_undefinedresult. In PDF, text render mode 3 neither fills nor strokes the
                // glyphs.
                if (const int e = saveTextRenderMode(ctx, r)) return VmValue(e);
                if (const int e = domSetTextRenderMode(ctx, vmInt(3))) return VmValue(e);
            }
            break;
        case 11:
            r->stage = 12;
            if (const int e = domShowText(ctx, r->run, r->list, r->layout, r->charPath, r->invisible))
                return VmValue(e);
            break;
        case 12:
            r->stage = 13;
            if (r->invisible && r->savedMode != VM_NULL) {
                // The reference moves to a local and the field is cleared first, so glyphsCleanup
                // cannot release it again if the call fails. domSetTextRenderMode adds a reference
                // for the stack slot, which leaves this one to be released here.
                const VmValue mode = r->savedMode;
                r->savedMode = VM_NULL;
                const int e = domSetTextRenderMode(ctx, mode);
                if (vmIsHeap(mode)) objRelease(ctx, mode);
                if (e) return VmValue(e);
            }
            break;
        case 13:
            r->stage = 14;
            if (r->textSection) {
                r->textSection = 0;
                // The state is sent again after the bit is cleared, so that what follows the text
                // no longer goes out as part of the section.
                s->wanted.reserved &= ~1;
                if (const int e = domSendTransparencyState(ctx, false, false); !okSend(e)) return VmValue(e);
            }
            if (const int e = devControl(ctx, 0x1400c, nullptr, 0); !okSend(e)) return VmValue(e);
            break;
        case 14:
            r->stage = 15;
            // The brush's group was opened inside the run's group, so it has to end first; stage
            // 15 then ends the outer one. The flag is cleared before the call, so a group is not
            // ended twice.
            if (r->brushGroup) {
                r->brushGroup = 0;
                if (const int e = domEndTransparencyGroup(ctx, false)) return VmValue(e);
            }
            break;
        case 15:
            r->stage = 17;
            if (r->glyphGroup) {
                r->glyphGroup = 0;
                if (const int e = domEndTransparencyGroup(ctx, false)) return VmValue(e);
            }
            break;
        case 17:
            r->stage = 16;
            if ((s->paintFlags & DOM_PAINT_PDFOUT) && !r->charPath && !s->knockoutInEffect) {
                float opacity = 1;
                int32_t blend = kDOMBlendModeNormal;
                if (const int e = domGuard(ctx, E_typecheck, [&] {
                        opacity = r->run->getOpacity();
                        blend = r->run->getBlendMode();
                        return 0;
                    }))
                    return VmValue(e);
                if (blend != kDOMBlendModeNormal || s->wanted.fillAlpha < 1.0f || s->wanted.softMask > 0 ||
                    brushIsPatterned(r->fill))
                    if (const int e = devControl(ctx, 0x20018, nullptr, 0); !okSend(e)) return VmValue(e);
                (void)opacity;
            }
            break;
        case 16: {
            r->stage = 18;
            // If a pattern is still the current colour, the colour space is set to DeviceGray by
            // running setcolorspace before the restore in stage 18. Char-path runs are left out
            // because they work in the caller's graphics state, whose colour must stay.
            const VmValue pattern = gsCurrent(ctx)->colour.pattern;
            if (!r->charPath && pattern != 0 && pattern != VM_NULL) {
                if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(E_stackoverflow);
                vmPush(ctx, nameSystem(ctx, SN_DeviceGray));
                vmPush(ctx, nameSystem(ctx, SN_setcolorspace) | VM_EXECBIT);
                if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            }
            break;
        }
        case 18:
            r->stage = 19;
            // Only runs that saved the graphics state have a valid token. A char-path run gets its
            // matrix back in glyphsCleanup.
            if (!r->charPath)
                if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 19: return 0;
        default: domUnknownStage("domPaintGlyphsFetch", __LINE__);
        }
    }
}

bool isIdentity(const CTransformMatrix<double>& m) { return m.isIdentity(); }

// Step 12 of the set-up: the run's bounds widened by two device pixels, as a clip.
int clipRotatedRun(VmContext* ctx, const double b[4]) {
    GsState* gs = gsCurrent(ctx);
    float ux = 0, uy = 0;
    // If the matrix has no inverse the run simply goes without this clip.
    if (!gsMatrixIDTransform(gs->sp.dm, 2, 2, &ux, &uy)) return 0;
    if (const int e = domGSaveRequired(ctx)) return e;
    // The length of the vector does not depend on the rotation. At a uniform scale of 4 the device
    // vector (2, 2) of length 2.83 becomes about 0.71 user units, so bounds from x 10 with width
    // 20 are clipped from about 9.29 to 30.71.
    const double pad = std::hypot(double(ux), double(uy));
    const float x0 = float(b[0] - pad), y0 = float(b[1] - pad);
    const float x1 = float(b[0] + b[2] + pad), y1 = float(b[1] + b[3] + pad);
    // The path is emptied first so that the rectangle alone makes the clip, and again at the end
    // because clipping does not use the path up.
    if (const int e = gsNewPath(ctx)) return e;
    int e = pathMoveTo(ctx, x0, y0);
    if (!e) e = pathLineTo(ctx, x1, y0);
    if (!e) e = pathLineTo(ctx, x1, y1);
    if (!e) e = pathLineTo(ctx, x0, y1);
    if (!e) e = pathClosePath(ctx);
    if (!e) e = domClipCurrentPath(ctx, eDOMFillNonZero);
    if (e) return e;
    return gsNewPath(ctx);
}

}  // namespace

// Pushes the name with its executable bit and runs it. The operands must already lie on the stack
// below it. A failed name lookup returns before anything is pushed.
int domExecName(VmContext* ctx, const char* name) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    const VmValue n = nameFromCString(ctx, name);
    if (vmIsCode(n)) return int(n);
    vmPush(ctx, n | VM_EXECBIT);
    return opExec(ctx, nullptr);
}

// Chooses the font road. OpenType fonts with glyph names go to domPaintGlyphsSimple, those without
// to domPaintGlyphsCID; Type 3 fonts take the simple road without asking the font library. Any
// other type is a typecheck error.
int domPaintGlyphs(VmContext* ctx, const shared_ptr<IDOMGlyphs>& run) {
    if (!run) {
        reportWarningMessage("KPL::domPaintGlyphs", "No glyphs?...");
        return E_typecheck;
    }
    if (const int e = domSetInformalGstateParamsForNode(ctx, shared_ptr<IDOMNode>(run)); !okSend(e)) {
        reportWarningMessage("KPL::domPaintGlyphs", "Could not set informal gstate params!");
        return e;
    }
    int32_t type = 0;
    bool simple = false;
    const int e = domGuard(ctx, E_typecheck, [&] {
        // A text path has no use for a fill here, so no rendering intent is set for it. An error
        // from the call leaves the lambda as its result and ends the function below.
        if (!run->isTextPath())
            if (const shared_ptr<IDOMBrush> fill = run->getFill())
                if (const int ie = domSetRenderingIntentForNode(ctx, run.get(), fill); !okSend(ie)) return ie;
        const shared_ptr<IDOMFont> font = run->getFont();
        type = font->getFontType();
        if (type != eDOMFontOpenType) return 0;
        IKPLClassFactory* factory = domJobGetClassFactory(ctx);
        if (!factory) {
            reportWarningMessage("KPL::domPaintGlyphs", "Could not get class factory!");
            return int(E_undefined);
        }
        const shared_ptr<IFontLibrary> library = IFontLibrary::create(factory);
        if (!library) {
            reportWarningMessage("KPL::domPaintGlyphs", "Could not get the font library!");
            return int(E_undefined);
        }
        simple = library->hasGlyphNames(font, uint32_t(run->getFontIndex()));
        return 0;
    });
    if (e) return e;
    if (type == eDOMFontOpenType) return simple ? domPaintGlyphsSimple(ctx, run.get()) : domPaintGlyphsCID(ctx, run.get());
    if (type == eDOMFontType3) return domPaintGlyphsSimple(ctx, run.get());
    reportWarningMessage("KPL::domPaintGlyphs", "Unsupported font type!");
    return E_typecheck;
}

// Takes over the list whatever the outcome: the early returns and undo delete it, and once the
// frame is pushed glyphsCleanup does. Callers must not touch it after the call. VM_PUSHED means
// that the painting is still to come, 0 that there was nothing to paint.
int domPaintGlyphsCore(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, DomDefineFontProc define,
                       DomLayoutProc layout) {
    if (!run || !list || !define || !layout) {
        delete list;
        reportWarningMessage("domPaintGlyphsCore", "Bad arguments...");
        return E_typecheck;
    }
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) {
        delete list;
        return E_undefined;
    }
    const bool render = (s->paintFlags & DOM_PAINT_RENDER) != 0;
    const bool pdf = (s->paintFlags & DOM_PAINT_PDFOUT) != 0;
    shared_ptr<IDOMFont> font;
    shared_ptr<IDOMBrush> fill, mask;
    shared_ptr<IDOMPathGeometry> clip;
    CTransformMatrix<double> transform;
    RectTmpl<double> bounds;
    bool marked = false, invisible = false, charPath = false, nothing = false;
    int32_t styles = 0;
    double em = 0;
    const int read = domGuard(ctx, E_typecheck, [&] {
        font = run->getFont();
        marked = domNodeHasDeviceMarkFlag(run);
        invisible = run->isInvisible();
        // An invisible run matters only to PDF output. A visible run with opacity 0 is skipped,
        // except under knockout, where even a fully transparent object replaces what lies beneath
        // it.
        if (invisible ? !pdf : (run->getOpacity() == 0.0f && !s->knockoutInEffect)) return nothing = true, 0;
        charPath = run->isTextPath();
        transform = run->getTransform();
        if (!charPath) {
            fill = run->getFill();
            clip = run->getClip();
            if (!fill) return nothing = true, 0;
        }
        em = run->getFontRenderingEmSize();
        mask = run->getOpacityMask();
        bounds = run->getBounds(false, false);
        styles = run->getStyleSimulations();
        return 0;
    });
    if (read) {
        delete list;
        return E_typecheck;
    }
    const double det = transform.xx * transform.yy - transform.xy * transform.yx;
    // These cases are successes that paint nothing. They leave before the save, the mark and the
    // matrix change, so only the list has to be freed.
    if (nothing || gsCurrent(ctx)->sp.invDet == 0.0f || det == 0 || em == 0) {
        delete list;
        return 0;
    }
    bool rotatedClip = false;
    if (render && !charPath && font->getFontType() != eDOMFontType3) {
        const float* dm = gsCurrent(ctx)->sp.dm;
        const double a = transform.xx * dm[0] + transform.xy * dm[2];
        const double b = transform.xx * dm[1] + transform.xy * dm[3];
        const double c = transform.yx * dm[0] + transform.yy * dm[2];
        const double d = transform.yx * dm[1] + transform.yy * dm[3];
        // The products above are the linear part of the node matrix times the device matrix.
        // Upright runs (b and c zero) and quarter turns (a and d zero) need no extra clip; a turn
        // of 45 degrees does. The comparison is exact, so a quarter turn with a tiny rounding
        // residue counts as rotated.
        rotatedClip = !(b == 0 && c == 0) && !(a == 0 && d == 0);
    }
    int32_t token = 0;
    float savedDm[6];
    std::memcpy(savedDm, gsCurrent(ctx)->sp.dm, sizeof savedDm);
    // Takes back what has been done up to the push of the frame. It must not run after that,
    // because the frame then owns the list and the mark and they would be given up twice.
    auto undo = [&](int e) {
        if (charPath) gsSetDeviceMatrix(ctx, savedDm);
        else domGRestore(ctx, token);
        if (marked) domEndMarkedNode(ctx);
        delete list;
        return e;
    };
    if (!charPath) {
        if (const int e = domGSave(ctx, &token)) {
            delete list;
            return e;
        }
        // Styles 2 and 3 are the bold simulations. The change comes after the save, so the restore
        // takes it back.
        if (styles & 2) gsCurrent(ctx)->sp.paintFlags &= ~uint32_t(PF_STROKEADJUST);
    }
    if (marked)
        if (const int e = domBeginMarkedNode(ctx); !okSend(e)) {
            // No mark was begun, so undo must not end one.
            marked = false;
            return undo(e);
        }
    if (!isIdentity(transform)) {
        if (const int e = domSetNodeMatrix(ctx, transform)) return undo(e);
        // A singular matrix paints nothing; a char-path run takes its device matrix back.
        if (gsCurrent(ctx)->sp.invDet == 0.0f) return undo(0);
    }
    if (clip) {
        int32_t rule = eDOMFillNonZero;
        if (const int e = domGuard(ctx, E_typecheck, [&] { rule = clip->getFillRule(); return 0; })) return undo(e);
        // The clip is built after the node matrix is set, and so in the run's own coordinates. No
        // frame exists yet that could resume here, so VM_PUSHED from these calls is turned into an
        // error.
        int e = gsNewPath(ctx);
        if (!e) e = domAppendPathGeometryToGS(ctx, clip, true);
        if (!e) e = domClipCurrentPath(ctx, rule);
        if (e) return undo(e == VM_PUSHED ? E_undefinedresult : e);
    }
    const double b4[4] = {bounds.x, bounds.y, bounds.width, bounds.height};
    if (rotatedClip)
        if (const int e = clipRotatedRun(ctx, b4)) return undo(e);
    // A char-path run keeps the current path, because its outlines are to be added to what the
    // caller has already built.
    if (!charPath)
        if (const int e = gsNewPath(ctx)) return undo(e);
    int error = 0;
    auto* r = static_cast<GlyphsStep*>(domPushStep(ctx, glyphsStep, glyphsCleanup, sizeof(GlyphsStep), &error));
    if (!r) return undo(error);
    r->opacityMask = mask.detach();
    r->fill = fill.detach();
    r->font = font.detach();
    r->run = shared_ptr<IDOMGlyphs>(run).detach();
    r->list = list;
    std::memcpy(r->bounds, b4, sizeof b4);
    r->define = define;
    r->layout = layout;
    r->charPath = charPath;
    r->invisible = invisible;
    r->marked = marked;
    r->token = token;
    r->savedMode = VM_NULL;
    std::memcpy(r->savedDm, savedDm, sizeof savedDm);
    // Char-path and invisible runs skip the mask, transparency, brush and overprint stages and
    // start at the moveto.
    r->stage = charPath || invisible ? 5 : 0;
    // From here on glyphsCleanup gives up the references, so an error is returned without undo.
    if (const int e = domResetTransparencyState(ctx, false); !okSend(e)) return e;
    return VM_PUSHED;
}

// Adds a reference for the stack slot and keeps none of its own, so the caller's reference stays
// the caller's. VM_NOTHANDLED is the success result of this request.
int domSetTextRenderMode(VmContext* ctx, VmValue mode) {
    if (mode == VM_NULL || mode == VM_EMPTY || mode == 0) return E_typecheck;
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    if (vmIsHeap(mode)) objAddRef(mode);
    vmPush(ctx, mode);
    const int e = namedRequest(ctx, "dist_settextrendermode");
    if (e == VM_NOTHANDLED) return 0;
    // Nobody took the mode: it is still on the stack.
    if (ctx->top >= ctx->base && ctx->top[0] == mode) vmPop(ctx, 1);
    return e == 0 || e == VM_PUSHED ? E_undefinedresult : e;
}

// Bold simulation is always laid out with explicit displacements; italic alone (style 1) needs
// them only if a glyph has an offset or an adjusted advance.
bool domRunIsPositioned(int32_t styles, const DOMGlyphDataVector& list) {
    if (styles == 2 || styles == 3) return true;
    for (uint32_t i = 0; i < list.size(); ++i) {
        const IDOMGlyph::Data& g = list[i];
        if (g.uOffset != 0 || g.vOffset != 0 || g.isAdjusted) return true;
    }
    return false;
}

// Each pair is the way from one glyph's drawn position to the next. With s = 10, glyph A (advance
// 0.6, uOffset 0.1) and glyph B (advance 0.5, uOffset 0.2, vOffset 0.1), start moves by (1, 0),
// the first pair is (7, -1) and the last is (3, 1), which ends at x 11 on the baseline. A positive
// vOffset lowers y. start is added to, not set, except for an empty list, which zeroes it.
bool domLayoutGlyphPositions(const DOMGlyphDataVector& list, double s, double start[2], CKPLVector<float>* xy) {
    xy->clear();
    const uint32_t n = list.size();
    if (n == 0) {
        start[0] = start[1] = 0;
        return true;
    }
    xy->resize(size_t(n) * 2);
    float* d = xy->data();
    start[0] += s * list[0].uOffset;
    start[1] += -s * list[0].vOffset;
    d[0] = float(s * list[0].advance - s * list[0].uOffset);
    d[1] = float(s * list[0].vOffset);
    for (uint32_t i = 1; i < n; ++i) {
        const IDOMGlyph::Data& g = list[i];
        d[2 * (i - 1)] = float(double(d[2 * (i - 1)]) + s * g.uOffset);
        d[2 * (i - 1) + 1] = float(double(d[2 * (i - 1) + 1]) - s * g.vOffset);
        d[2 * i] = float(s * g.advance - s * g.uOffset);
        d[2 * i + 1] = float(s * g.vOffset);
    }
    return true;
}

// The layout callback gives the string, the displacements and the start offset; this function owns
// the string until it is pushed. The operator is then chosen by charPath, positioned and the style
// simulations.
int domShowText(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, DomLayoutProc layout, bool charPath,
                bool invisible) {
    VmValue string = VM_NULL;
    CKPLVector<float> xy;
    double start[2] = {0, 0};
    bool positioned = false;
    if (!layout || !layout(ctx, run, list, &string, &xy, start, &positioned)) {
        if (vmIsHeap(string)) objRelease(ctx, string);
        reportWarningMessage("domShowText", "Could not layout text!");
        return E_rangecheck;
    }
    auto drop = [&](int e) {
        if (vmIsHeap(string)) objRelease(ctx, string);
        return e;
    };
    if (positioned) {
        if (xy.size() == 0) return drop(0);
        if (const int e = pathRMoveTo(ctx, float(start[0]), float(start[1]))) return drop(e);
    }
    int32_t styles = 0;
    bool sideways = false;
    double em = 0;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            // Outlines and invisible text get no style simulation, so they take the plain
            // operators.
            if (!charPath && !invisible) styles = run->getStyleSimulations();
            sideways = run->getIsSideways() != 0;
            em = run->getFontRenderingEmSize();
            return 0;
        }))
        return drop(e);
    // The longest form needs seven slots: string, array, em size, three booleans and the operator
    // name.
    if (ctx->top + 8 > ctx->limit && !vmGrowOperandStack(ctx, 8)) return drop(E_stackoverflow);
    vmPush(ctx, string);
    string = VM_NULL;
    if (charPath) {
        // With false, charpath yields the outlines for filling or clipping, not for stroking.
        vmPush(ctx, VM_FALSE);
        return domExecName(ctx, "charpath");
    }
    const bool bold = styles == 2 || styles == 3, italic = styles == 1 || styles == 3;
    auto pushStyles = [&]() -> int {
        // The simulation procedures expect the em size, bold, italic and sideways in this order
        // above the string and, if there is one, the array.
        if (const int e = domPushReal(ctx, em)) return e;
        vmPush(ctx, bold ? VM_TRUE : VM_FALSE);
        vmPush(ctx, italic ? VM_TRUE : VM_FALSE);
        vmPush(ctx, sideways ? VM_TRUE : VM_FALSE);
        return 0;
    };
    if (!positioned) {
        if (styles == 0) return domExecName(ctx, "show");
        if (const int e = pushStyles()) return e;
        return domExecName(ctx, "domfauxshow");
    }
    const VmValue array = domMakeRealArray(ctx, int(xy.size()), xy.data());
    if (array == VM_NULL || vmIsCode(array)) {
        // Takes the string pushed above off the stack again.
        vmPop(ctx, 1);
        reportWarningMessage("domShowText", "Could not allocate xyArray!");
        return E_VMerror;
    }
    vmPush(ctx, array);
    if (styles == 0) return domExecName(ctx, "xyshow");
    if (const int e = pushStyles()) return e;
    return domExecName(ctx, "domfauxxyshow");
}

}  // namespace KPL
