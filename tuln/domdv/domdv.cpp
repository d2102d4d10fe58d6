// The "domdv" output device: a base device that draws nothing itself; every
// procedure forwards to the current builder, and the control procedure
// answers the codes the interpreter sends down the chain. SDK errors become
// interpreter errors here: the panic passes, an abort is interrupt, any
// other error undefined.
#include "domdv.h"

#include <cstring>
#include <new>
#include <utility>

#include "colourops.h"
#include "domdvdevice.h"
#include "domdvfonttype3.h"
#include "domdvfonts.h"
#include "domdvform.h"
#include "domdvpattern.h"
#include "domdvprivate.h"
#include "fontprivate.h"
#include "fonts.h"
#include "forms.h"
#include "domdvinstance.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfcontent.h"
#include "pdfforms.h"
#include "pdfobjectaccessor.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdv";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

DomDvPrivate* privOf(DeviceNode* node) { return node ? static_cast<DomDvPrivate*>(node->priv) : nullptr; }
CDomDvInstance* builderOf(DeviceNode* node) {
    DomDvPrivate* p = privOf(node);
    return p ? p->builder.get() : nullptr;
}

template <class F>
int guarded(F&& work) {
    return domdvGuarded(work);
}

int domdvSetColour(VmContext* ctx, int, DeviceNode* node) {
    return guarded([&] {
        CDomDvInstance* b = builderOf(node);
        // Colours count while a PDF document is being interpreted.
        if (b && gsPdfDocumentOpen && gsPdfDocumentOpen(ctx)) b->setColour(gsCurrent(ctx));
        return 0;
    });
}

int answerZero(VmContext*, int, DeviceNode*) { return 0; }
int onSetShape(VmContext*, ShapeObj*, DeviceNode*) { return 0; }
int onGlyphMasks(VmContext*, const void*, int, DeviceNode*) { return 0; }

int domdvSetColourSpace(VmContext*, int, VmValue space, DeviceNode* node) {
    return guarded([&] {
        if (CDomDvInstance* b = builderOf(node)) b->setPattern(space);
        return 0;
    });
}

int domdvSetPath(VmContext*, PathObj* path, int rule, DeviceNode* node) {
    return guarded([&] {
        if (CDomDvInstance* b = builderOf(node)) b->setPath(path, rule);
        return 0;
    });
}

int domdvFill(VmContext*, DeviceNode* node) {
    return guarded([&] {
        DomDvPrivate* p = privOf(node);
        if (p && p->builder && !p->paintSuspended) p->builder->fill();
        return 0;
    });
}

int domdvStroke(VmContext*, DeviceNode* node) {
    return guarded([&] {
        DomDvPrivate* p = privOf(node);
        if (p && p->builder && !p->paintSuspended) p->builder->stroke();
        return 0;
    });
}

int domdvClip(VmContext*, int mode, DeviceNode* node) {
    return guarded([&] {
        CDomDvInstance* b = builderOf(node);
        switch (mode) {
        case 0:
            if (b) b->clip();
            break;
        case 1:
            if (b) b->restoreGState(false, true);
            break;
        case 2:
        case 3:
        case 4: break;
        default: fail(KPL_ERR_UNDEFINED, __LINE__);
        }
        return 0;
    });
}

int domdvImageBegin(VmContext*, ImageRecord* image, DeviceNode* node) {
    return guarded([&] {
        if (CDomDvInstance* b = builderOf(node)) b->beginImage(image);
        return 0;
    });
}

int domdvImageData(VmContext*, ImageRecord* image, DeviceNode* node) {
    return guarded([&] {
        if (CDomDvInstance* b = builderOf(node)) b->addImageData(image);
        return 0;
    });
}

int domdvImageEnd(VmContext*, DeviceNode* node) {
    return guarded([&] {
        if (CDomDvInstance* b = builderOf(node)) b->endImage();
        return 0;
    });
}

int domdvSetFont(VmContext*, int, DeviceNode* node) {
    return guarded([&] {
        if (CDomDvInstance* b = builderOf(node)) b->setFont();
        return 0;
    });
}

int domdvShowGlyphs(VmContext*, GlyphRun* run, DeviceNode* node) {
    return guarded([&] {
        CDomDvInstance* b = builderOf(node);
        return b && b->showGlyphs(run) ? VM_NOTHANDLED : 0;
    });
}

int domdvOpen(VmContext* ctx, DeviceNode* node) {
    DomDvPrivate* p = domdvAttachPrivate(ctx, node);
    if (!p) return E_VMerror;
    return guarded([&] {
        p->device = CDomDevice::create(ctx);
        return 0;
    });
}

int domdvClose(VmContext*, DeviceNode* node) {
    DomDvPrivate* p = privOf(node);
    if (!p) return 0;
    // A form capture still in progress says the job ended inside a form.
    const bool capturing = p->device && p->device->exchangeCapture(nullptr);
    // The interpreter frees the block after close.
    p->~DomDvPrivate();
    return capturing ? E_undefined : 0;
}

int domdvBeginPage(VmContext* ctx, DeviceNode* node) {
    return guarded([&] {
        DomDvPrivate* p = privOf(node);
        if (!p || !p->device) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<CDomDvInstance> b = CDomDvInstance::createPageInstance(p->device);
        p->builder = b;
        b->setColour(gsCurrent(ctx));
        return 0;
    });
}

int domdvEndPage(VmContext* ctx, DomDvPrivate* p) {
    if (!p->builder) return 0;
    shared_ptr<IDOMFixedPage> page = objectCast<IDOMFixedPage>(p->builder->getRootNode());
    if (!page) return E_undefined;
    p->builder->finishPage();
    OrvoDomPage* exchange = orvoDomPageOf(ctx);
    if (!exchange) return E_undefined;
    exchange->page = std::move(page);
    p->builder.reset();
    return 0;
}

template <class T>
T* blockAs(void* block, size_t size) {
    return block && size >= sizeof(T) ? static_cast<T*>(block) : nullptr;
}

int domdvControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    return guarded([&]() -> int {
        DomDvPrivate* p = privOf(node);
        CDomDvInstance* b = p ? p->builder.get() : nullptr;
        CDomDevice* device = p ? p->device.get() : nullptr;
        switch (code) {
        case 2: return p ? domdvEndPage(ctx, p) : 0;
        case 4: {
            // What the graphics reset paints never reaches the page.
            if (p) p->paintSuspended = 1;
            const int r = devInitGraphics(ctx);
            if (p) p->paintSuspended = 0;
            return r;
        }
        case 8:   // the page description comes with the page device
        case 9:
        case 12:
        case 14: return 0;
        case 34:
            if (!block || size != 4) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (b) b->restoreGState(*static_cast<int32_t*>(block) != 0);
            return 0;
        case 35:
            if (b) b->saveGState();
            return 0;
        case 36: {
            OrvoDomPage* exchange = orvoDomPageOf(ctx);
            if (!exchange) return E_undefined;
            if (!block || size < sizeof(OrvoDomPage::Security)) fail(KPL_ERR_UNDEFINED, __LINE__);
            exchange->encrypted = 1;
            std::memcpy(&exchange->security, block, sizeof(OrvoDomPage::Security));
            const VmValue handler = VmValue(exchange->security.subFilter);
            if (vmIsName(handler)) exchange->securityHandler.assign(nameText(handler), nameLength(handler));
            return 0;
        }
        case 38: {
            OrvoDomPage* exchange = orvoDomPageOf(ctx);
            if (!exchange) return E_undefined;
            exchange->decryptionFailed = 1;
            return 0;
        }
        case 39:
            if (!block || size < sizeof(VmValue) || !device || !b) fail(KPL_ERR_UNDEFINED, __LINE__);
            device->resetCompositing();
            b->beginAnnotationAppearance(*static_cast<VmValue*>(block));
            return 0;
        case 40:
            if (!b) fail(KPL_ERR_UNDEFINED, __LINE__);
            b->endAnnotationAppearance();
            return 0;
        case 64:
            if (b) b->setGroupColourSpace(static_cast<const ColourRecord*>(block));
            return 0;
        case 65:
            if (!b) return 0;
            b->setSoftMaskBackdrop();
            return VM_NOTHANDLED;
        case 66:
            // A pattern's matrix, registered as the interpreter makes the pattern.
            if (device) {
                auto* pattern = blockAs<PatternRecord>(block, size);
                device->registerPatternMatrix(pattern && pattern->head.h.type == VT_PATTERN ? pattern : nullptr);
            }
            return 0;
        case 67:
            if (!block || size != 8) return E_rangecheck;
            if (!b) fail(KPL_ERR_UNDEFINED, __LINE__);
            b->setGroupXObjectReference(static_cast<int32_t*>(block)[0], static_cast<int32_t*>(block)[1]);
            return 0;
        case 0x10601:
        case 0x10A00:
            if (auto* v = blockAs<int32_t>(block, size)) *v = 1;
            return 0;
        case 0x10902: {
            // Marked-content events: BMC and BDC open, EMC closes; a point (MP, DP)
            // opens and closes at once.
            struct Event {
                int64_t kind;
                VmValue tag;
                VmValue properties;
            };
            if (!b) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (block && size == sizeof(Event)) {
                const auto* e = static_cast<const Event*>(block);
                const bool point = e->kind == SN_MP || e->kind == SN_DP;
                if (point || e->kind == SN_BMC || e->kind == SN_BDC) {
                    DomDvMarkedContentRecord record;
                    record.op = int32_t(e->kind);
                    record.tag = e->tag;
                    // BMC and MP carry none.
                    record.properties = e->kind == SN_BDC || e->kind == SN_DP ? e->properties : VM_NULL;
                    b->beginMarkedContent(record);
                }
                if (e->kind == SN_EMC) b->endMarkedContent();
            }
            return node->next ? devForwardControl(ctx, code, block, size, node->next) : 0;
        }
        case 0x29:
            // A Type 3 font the reader offers: its glyphs are captured once each,
            // between pages too. Not taken (10 takes it), the reader runs none.
            if (!device || !blockAs<VmValue>(block, size)) fail(KPL_ERR_UNDEFINED, __LINE__);
            {
                // A font whose glyphs were captured already is not run again.
                const VmValue font = *static_cast<VmValue*>(block);
                const bool known = device->registerType3Font(b, font);
                if (known)
                    if (CDomDvType3Font* t3 = findType3Font(*device, fontRecOf(font))) t3->giveCapturedWidths(fontRecOf(font));
                return known ? 0 : VM_NOTHANDLED;
            }
        case 0x30: {
            // A glyph capture: the capture device goes on top of the chain for the glyph's procedure.
            struct Begin {
                VmValue font;
                VmValue name;
            };
            auto* g = blockAs<Begin>(block, size);
            if (!g || !device) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (!vmIsName(g->name)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            const DeviceDescriptor* capturing = devFindDescriptor(ctx, "@type3capture");
            if (!capturing || capturing == &kDevBad || devPush(ctx, capturing) != 0) fail(KPL_ERR_UNDEFINED, __LINE__);
            // The glyph paints in its own colours, not in those a form around the text hands down.
            if (PdfContentState* cs = pdfCurrentState(ctx))
                for (PdfColour* c : {&cs->gs.fill, &cs->gs.stroke}) c->record.family &= ~PDFC_INHERITED;
            DeviceNode* top = devHead(ctx);
            auto* capture = top && top->desc && top->desc->control == domdvclass.control
                                ? dynamic_cast<CDomType3GlyphDvInstance*>(builderOf(top))
                                : nullptr;
            try {
                if (!capture) fail(KPL_ERR_UNDEFINED, __LINE__);
                capture->beginGlyphCapture(g->font, nameText(g->name));
            } catch (const IKPLError&) {
                // The device goes again, with nothing captured.
                if (capture) capture->abandon();
                devPop(ctx);
                throw;
            }
            return VM_NOTHANDLED;
        }
        case 0x31: {
            struct Metrics {
                int32_t kind;
                float wx, llx, lly, urx, ury;
            };
            auto* m = blockAs<Metrics>(block, size);
            if (!m || !b) fail(KPL_ERR_UNDEFINED, __LINE__);
            auto* capture = dynamic_cast<CDomType3GlyphDvInstance*>(b);
            if (!capture) return 0;
            capture->setGlyphMetrics(m->kind, m->wx, m->llx, m->lly, m->urx, m->ury);
            return VM_NOTHANDLED;
        }
        case 0x32: {
            // A block says the glyph was abandoned (its procedure failed): its
            // capture keeps nothing, and when a device the procedure pushed is
            // still on top, the state's restore takes both away.
            auto* capture = dynamic_cast<CDomType3GlyphDvInstance*>(b);
            if (block) {
                if (!capture) return VM_NOTHANDLED;
                capture->abandon();
            }
            // Only a capture goes: the base device stays whatever the end says.
            if (!capture || devHead(ctx) != node || devPop(ctx) != 0) fail(KPL_ERR_UNDEFINED, __LINE__);
            return VM_NOTHANDLED;
        }
        case 52:
            if (!b) fail(KPL_ERR_UNDEFINED, __LINE__);
            return b->beginInvisibleText() ? VM_NOTHANDLED : 0;
        case 53:
            if (!b) fail(KPL_ERR_UNDEFINED, __LINE__);
            b->endInvisibleText();
            return 0;
        case 55: {
            // The glyph a substitute remapped a CID to: an integer, then the answer.
            struct Query {
                VmValue cid;
                uint32_t glyph;
            };
            if (!b) fail(KPL_ERR_UNDEFINED, __LINE__);
            auto* q = blockAs<Query>(block, size);
            if (!q) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            if (!vmIsInt(q->cid)) return 0;
            q->glyph = b->getGlyphIdForCid(vmIntOf(q->cid));
            return VM_NOTHANDLED;
        }
        case 56:
            if (b) b->beginBuildcharType3Glyph();
            return 0;
        case 57:
            if (b) b->endBuildcharType3Glyph();
            return 0;
        case 54: {
            if (!device) return 0;
            auto* index = blockAs<int32_t>(block, size);
            if (!index) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            shared_ptr<IDOMColorSpace> s = device->getRegisteredProfileSpace(*index);
            if (!s) return 0;
            float lo = 0, hi = 1;
            *index = s->getNumComponents() == 3 && s->getComponentRange(0, lo, hi) && (lo != 0 || hi != 1);
            return VM_NOTHANDLED;
        }
        case 0x10602: {
            if (!device) return E_configurationerror;
            auto* r = blockAs<DomDvProfileBlock>(block, size);
            if (!r || r->length <= 0) fail(KPL_ERR_UNDEFINED, __LINE__);
            r->index = device->registerICCProfile(r->bytes, r->length);
            return 0;
        }
        case 0x10604:
            if (device && block && size >= sizeof(VmValue)) device->setBlackPointCompensation(*static_cast<VmValue*>(block));
            return 0;
        case 0x10803:
            if (b) b->expectExpandedSamples();
            return 0;
        case 0x10981:
            if (auto* w = blockAs<uint32_t[3]>(block, size)) {
                (*w)[0] |= 1;
                (*w)[2] |= 6;
            }
            return 0;
        case 0x1098A: {
            // A font's ToUnicode value, registered by the PDF font loader before the font is used.
            struct Registration {
                uint32_t flags;  // bit 0: a predefined UCS2 resource; bit 1: not a Type 0 font
                uint64_t identity;
                VmValue value;
            };
            if (!device) return 0;
            auto* r = blockAs<Registration>(block, size);
            if (!r) return E_undefined;
            if (!vmIsInt(r->identity) && !vmIsName(r->identity)) fail(KPL_ERR_UNDEFINED, __LINE__);
            device->registerToUnicode(r->identity, r->value, (r->flags & 1) != 0, (r->flags & 2) != 0);
            return 0;
        }
        case 0x1098B: {
            // A simple font's Encoding, registered by the PDF font loader before the font is used.
            struct Registration {
                uint64_t identity;
                VmValue value;
            };
            if (!device) return 0;
            auto* r = blockAs<Registration>(block, size);
            if (!r) return E_undefined;
            if (!vmIsInt(r->identity) && !vmIsName(r->identity)) fail(KPL_ERR_UNDEFINED, __LINE__);
            device->registerEncoding(r->identity, r->value);
            return 0;
        }
        case 0x1098C: return 0;
        case 0x10903: {
            // Operator events: BT and ET open and close the text entry; the
            // reader offers an XObject before Do runs it: an image is made
            // here and skipped there.
            auto* e = blockAs<DomDvXObjectNotice>(block, size);
            if (!e) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (b && e->kind == SN_BT) b->beginText();
            else if (b && e->kind == SN_ET) b->endText();
            else if (e->kind == SN_Do && b && !p->paintSuspended && b->passThroughXObject(e))
                return VM_NOTHANDLED;
            return node->next ? devForwardControl(ctx, code, block, size, node->next) : 0;
        }
        case 0x1400B:
            // The soft mask of an image XObject reaching the reader: the image
            // pass-through declined it, so the reader paints it under its mask.
            return VM_NOTHANDLED;
        case 0x14006:
            // The reader paints an image under its soft mask (1), and is done with it (0).
            if (auto* on = blockAs<int32_t>(block, size); b && on) {
                if (*on) b->beginImageSoftMask();
                else b->endImageSoftMask();
            }
            return 0;
        case 0x14007:
            if (b) b->expectMatteColour();
            return 0;
        case 0x14001:
            if (!device) return 0;
            if (!block || size < sizeof(DomDvTransparencyRecord)) fail(KPL_ERR_UNDEFINED, __LINE__);
            // An uncoloured glyph paints in the colour of its text: it keeps the page's compositing.
            if (isUncolouredGlyphBuilder(b)) return 0;
            device->setCompositing(static_cast<const DomDvTransparencyRecord*>(block));
            return 0;
        case 0x14003:
            if (b) {
                auto* d = blockAs<DomDvGroupDescription>(block, size);
                if (!d) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
                b->beginTransparencyGroup(d);
            }
            return 0;
        case 0x14004: {
            auto* n = blockAs<int32_t>(block, size);
            if (!n || *n < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (b) b->endTransparencyGroup(*n);
            return 0;
        }
        case 0x140A1: {
            if (!b) return 0;
            auto* function = blockAs<VmValue>(block, size);
            if (!function) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            b->setSoftMaskTransfer(*function);
            return 0;
        }
        case 37: {
            // Should this form be captured? Not when the builder has placed it from the cache.
            if (!device) return 0;
            if (!b)
                domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__,
                              "Asked if we should cache a form when we have no capturing instance in progress");
            auto* form = blockAs<FormRecord*>(block, size);
            if (!form || !*form || (*form)->h.type != VT_FORM) return E_typecheck;
            return b->useCachedForm((*form)->dict) ? VM_NOTHANDLED : 0;
        }
        case 0x10001: {
            auto* capture = dynamic_cast<CDomFormDvInstance*>(b);
            auto* form = blockAs<FormRecord*>(block, size);
            if (!capture || !form || !*form || (*form)->h.type != VT_FORM) fail(KPL_ERR_UNDEFINED, __LINE__);
            capture->setFormKey(*form);
            return 0;
        }
        case 0x10002: {
            auto* capture = dynamic_cast<CDomFormDvInstance*>(b);
            if (!capture || !block || size < sizeof(void*)) fail(KPL_ERR_UNDEFINED, __LINE__);
            *static_cast<void**>(block) = capture->getFormRecord();
            return 0;
        }
        case 0x10003: {
            auto* cell = dynamic_cast<CDomPatternDvInstance*>(b);
            auto* pattern = blockAs<PatternRecord*>(block, size);
            if (!cell || !pattern || !*pattern || (*pattern)->head.h.type != VT_PATTERN) fail(KPL_ERR_UNDEFINED, __LINE__);
            cell->setTilingPattern(*pattern);
            return 0;
        }
        case 0x1000F: {
            auto* capture = dynamic_cast<CDomFormDvInstance*>(b);
            auto* id = blockAs<int32_t>(block, size);
            if (!capture || !id) fail(KPL_ERR_UNDEFINED, __LINE__);
            *id = capture->getFormId();
            return 0;
        }
        case 0x21003: {
            auto* f = blockAs<DomDvCachedFormBlock>(block, size);
            if (!f || !b || !device) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (!device->isFormCached(f->objectNumber, f->generation, f->hash)) return E_undefined;
            b->paintCachedForm(f->objectNumber, f->generation, f->hash);
            return VM_NOTHANDLED;
        }
        case 0x21005: {
            // The provider DOM fonts are made with: a wrapped class factory.
            if (!device) return 0;
            if (size != sizeof(VmValue)) return E_rangecheck;
            if (!block) return E_undefined;
            const VmValue v = *static_cast<VmValue*>(block);
            if (!vmIsType(v, VT_HOST1)) return E_typecheck;
            IRCObject* held = reinterpret_cast<const OrvoHostObject*>(vmObj(v))->object;
            if (!held) return E_undefined;
            // The job's PDF object accessor (the base-35 lookup sends one bound to no file): the device
            // reads PDF objects through it; its DOM fonts keep the device's own factory.
            if (auto* accessor = dynamic_cast<IPdfObjectAccessor*>(held)) {
                device->setObjectAccessor(shared_ptr<IPdfObjectAccessor>(accessor));
                return 0;
            }
            auto* provider = dynamic_cast<IKPLClassFactory*>(held);
            if (!provider) fail(KPL_ERR_UNDEFINED, __LINE__);
            device->setFontProvider(shared_ptr<IKPLClassFactory>(provider));
            return 0;
        }
        case 0x21004: {
            // The DOM font of the current interpreter font, one reference for the asker.
            if (!b || !device) return 0;
            GsState* gs = gsCurrent(ctx);
            FontRec* f = gs ? fontRecOf(gs->font) : nullptr;
            if (!f) return E_invalidfont;
            if (size != sizeof(void*)) return E_rangecheck;
            if (!block) return E_undefined;
            CDomDvFontCache& cache = CDomDvFontCache::of(*device);
            IDOMFont* dom = nullptr;
            if (f->fontType == 3) {
                // The DOM font that holds the glyphs captured as the reader made the font.
                CDomDvType3Font* t3 = findType3Font(*device, f);
                dom = t3 ? t3->getDOMType3Font().get() : nullptr;
            } else {
                CDomDvFont* font = cache.fontFor(ctx, device->getFontFactory(), f);
                dom = font ? font->font.get() : nullptr;
            }
            if (dom) dom->addRef();
            *static_cast<IDOMFont**>(block) = dom;
            return 0;
        }
        case 0x21001:
        case 0x21002:
            if (device) {
                if (size != 8) return E_rangecheck;
                if (!block) return E_undefined;
                *static_cast<void**>(block) = code == 0x21001 ? static_cast<void*>(device) : static_cast<void*>(b);
            }
            return 0;
        default: return node->next ? devForwardControl(ctx, code, block, size, node->next) : 0;
        }
    });
}

DeviceDescriptor makeDomDv() {
    DeviceDescriptor d{};
    d.name = "domdvclass";
    d.flags = 0x80012 | DEV_SHOW_REQUESTS;
    d.setColour = domdvSetColour;
    d.setOverprint = answerZero;
    d.setPath = domdvSetPath;
    d.setShape = onSetShape;
    d.fill = domdvFill;
    d.stroke = domdvStroke;
    d.clip = domdvClip;
    d.glyphMasks = onGlyphMasks;
    d.imageBegin = domdvImageBegin;
    d.imageEnd = domdvImageEnd;
    d.imageData = domdvImageData;
    d.open = domdvOpen;
    d.close = domdvClose;
    d.beginPage = domdvBeginPage;
    d.setFont = domdvSetFont;
    d.showGlyphs = domdvShowGlyphs;
    d.setColourSpace = domdvSetColourSpace;
    d.control = domdvControl;
    return d;
}

}  // namespace

const DeviceDescriptor domdvclass = makeDomDv();

const DeviceDescriptor& domdvSharedDescriptor() {
    static const DeviceDescriptor d = makeDomDv();
    return d;
}

DomDvPrivate* domdvAttachPrivate(VmContext* ctx, DeviceNode* node) {
    void* block = memAllocZero(ctx, sizeof(DomDvPrivate));
    if (!block) return nullptr;
    auto* p = new (block) DomDvPrivate();
    node->priv = p;
    return p;
}

DeviceDescriptor domdvCompanionDescriptor(const char* name, int (*open)(VmContext*, DeviceNode*),
                                          int (*close)(VmContext*, DeviceNode*)) {
    DeviceDescriptor d = domdvSharedDescriptor();
    d.name = name;
    d.open = open;
    d.close = close;
    d.beginPage = nullptr;
    return d;
}

int domdvRegisterPassThroughs(VmContext* ctx) {
    // The display-list devices the DOM capture devices displace, found before
    // anything is registered: they stay reachable under their old names.
    const DeviceDescriptor* patterns = devFindDescriptor(ctx, "@patterndisplaylist");
    const DeviceDescriptor* forms = devFindDescriptor(ctx, "@formdisplaylist");
    if (!patterns || patterns == &kDevBad || !forms || forms == &kDevBad) return E_undefined;
    const struct {
        const char* name;
        const DeviceDescriptor* descriptor;
    } table[] = {
        {"@transparencyfront", &kDevDomPassThrough},
        {"@transparencyfront2", &kDevDomPassThrough},
        {"@transparency", &kDevDomPassThrough},
        {"@patterndisplaylist", &domdvPatternDescriptor()},
        {"@oldpatterndisplaylist", patterns},
        {"@formdisplaylist", &domdvFormDescriptor()},
        {"@oldformdisplaylist", forms},
        {"@frontcie2base", &kDevDomPassThrough2Base},
        {"@cie2base", &kDevDomPassThrough2Base},
        {"@csd2base", &kDevDomPassThrough2Base},
        {"@ind2base", &kDevDomPassThrough2Base},
        // This interpreter also puts a converter in front of Indexed images.
        {"@frontind2base", &kDevDomPassThrough2Base},
        {"@pdf_optional_content", &kDevDomPassThrough},
        {"@type3capture", &domdvType3GlyphDescriptor()},
    };
    for (const auto& entry : table)
        if (devRegisterDescriptor(ctx, entry.name, entry.descriptor) != 0) return E_undefined;
    return 0;
}

int domdvInstall(VmContext* ctx) {
    try {
        return devSetBase(ctx, &domdvclass);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return e.getErrorCode() == KPL_ERR_JOB_ABORTED ? E_interrupt : E_undefined;
    }
}

CDomDvInstance* domdvCurrentBuilder(VmContext* ctx) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n->desc && n->desc->control == domdvclass.control) return builderOf(n);
    return nullptr;
}

}  // namespace TulnOrvo
