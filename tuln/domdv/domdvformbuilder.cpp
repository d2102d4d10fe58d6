// Form captures: the form builder from the companion's open to its close,
// the key of a capture (the form XObject and the graphics-state hash), what
// a finished capture leaves in the form cache, and the placing of a cached
// form when the interpreter asks (control 37) or calls back.
#include <cstring>
#include <string>
#include <vector>

#include "domdv.h"
#include "domdvdevice.h"
#include "domdvform.h"
#include "domdvprivate.h"
#include "domdvstate.h"
#include "formdlrecord.h"
#include "forms.h"
#include "graphics.h"
#include "kplerror.h"
#include "kplhash.h"
#include "orvojob.h"
#include "pdfcontent.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmpdfscan.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvform";
const char* const kDevicePlace = "tuln\\domdv\\domdvdevice";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }
[[noreturn]] void failWith(int line, const char* message) { domdvFailWith(KPL_ERR_GENERAL, kPlace, line, message); }

// Forms that are no PDF object (PostScript execform) are keyed by the
// interpreter's form id under a generation no PDF object has.
constexpr int32_t kFormIdGeneration = 0x10000;

// The keys of a form XObject that are not private entries.
const char* const kStandardFormKeys[] = {"Type",  "Subtype", "FormType",     "BBox",   "Matrix", "Resources",
                                         "Group", "StructParent", "StructParents", "OC", "Name",   "Length",
                                         "Filter", "DecodeParms", "F", "FFilter", "FDecodeParms", "DL"};

bool isStandardFormKey(const char* key) {
    for (const char* k : kStandardFormKeys)
        if (std::strcmp(k, key) == 0) return true;
    return false;
}

DomDvMatrix inverseOf(const DomDvMatrix& m) {
    DomDvMatrix inverse = m;
    // A singular matrix maps nothing back: the identity stands in.
    if (m.xx * m.yy - m.xy * m.yx == 0 || !inverse.invert()) return DomDvMatrix();
    return inverse;
}

bool isIdentity(const DomDvMatrix& m) {
    return m.xx == 1 && m.xy == 0 && m.yx == 0 && m.yy == 1 && m.dx == 0 && m.dy == 0;
}

FormDisplayListRecord* recordOf(void* list) {
    FormDisplayListRecord* r = formDisplayListRecord(list);
    if (!r) fail(KPL_ERR_UNDEFINED, __LINE__);
    return r;
}

// --- The graphics-state hash --------------------------------------------------------------------

void hashFloat(float v, uint64_t* h) { hashValue64(v, h); }

// An interpreter value by content, bounded in depth (colour operands,
// spaces, functions): equal contents hash equal within the job.
void hashInterpreterValue(VmValue v, int depth, uint64_t* h) {
    const VmValue l = vmLiteral(v);
    if (depth > 6) {
        hashValue64(uint32_t(0), h);
    } else if (vmIsInt(l)) {
        hashValue64(uint32_t(1), h);
        hashValue64(vmIntOf(l), h);
    } else if (vmIsType(l, VT_REAL)) {
        hashValue64(uint32_t(2), h);
        hashValue64(vmRealOf(l)->i, h);
    } else if (vmIsType(l, VT_STRING)) {
        const VmString* s = vmStr(l);
        hashValue64(uint32_t(4), h);
        hashValue64(s->h.length, h);
        if (s->h.length > 0) hashData64(s->chars, uint32_t(s->h.length), h);
    } else if (vmIsType(l, VT_ARRAY)) {
        const int32_t n = vmObj(l)->length;
        hashValue64(uint32_t(5), h);
        hashValue64(n, h);
        for (int32_t i = 0; i < n; ++i) hashInterpreterValue(objArrayGet(vmArr(l), i), depth + 1, h);
    } else if (vmIsType(l, VT_PDFSTREAM) && pdfStreamOf(l)->objNum > 0) {
        hashValue64(uint32_t(11), h);
        hashValue64(pdfStreamOf(l)->objNum, h);
        hashValue64(pdfStreamOf(l)->gen, h);
    } else {
        // Names, specials and other objects by identity: they live as long
        // as the content that uses them.
        hashValue64(uint32_t(3), h);
        hashValue64(l, h);
    }
}

bool isPatternColour(VmContext* ctx, const PdfColour& c) {
    VmValue space = c.space;
    if (vmIsType(space, VT_ARRAY) && vmObj(space)->length > 0) space = objArrayGet(vmArr(space), 0);
    return vmIsName(vmLiteral(space)) && vmLiteral(space) == nameSystem(ctx, SN_Pattern);
}

}  // namespace

shared_ptr<CDomFormDvInstance> CDomDevice::getCapture() const { return objectCast<CDomFormDvInstance>(m_capture); }

shared_ptr<CDomFormDvInstance> CDomDevice::exchangeCapture(const shared_ptr<CDomFormDvInstance>& capture) {
    shared_ptr<IRCObject> previous = std::move(m_capture);
    m_capture = capture;
    return objectCast<CDomFormDvInstance>(previous);
}

int32_t CDomDevice::getContextClass() const {
    // A soft mask in force is placed with the content: two captures' masks
    // are not interchangeable.
    int32_t c = m_softMask ? 2 : 0;
    const PdfContentState* cs = m_ctx ? pdfCurrentState(m_ctx) : nullptr;
    if (!cs) return c;
    if (isPatternColour(m_ctx, cs->gs.fill) || isPatternColour(m_ctx, cs->gs.stroke)) c |= 1;
    if (cs->transparencyFlags & 0x10) c |= 2;
    return c;
}

uint64_t CDomDevice::hashGraphicsState(const float* formMatrix, bool uncoloured) {
    VmContext* ctx = getContext();
    const GsState* gs = gsCurrent(ctx);
    if (!gs) domdvFail(KPL_ERR_UNDEFINED, kDevicePlace, __LINE__);
    // One lookup3 pass over a zero-filled record; values of variable size
    // (interpreter objects by content, dashes) enter as running hashes.
    struct Record {
        // The colours: the interpreter's current one as the device paints
        // it, the content's fill and stroke by content.
        uint64_t colour, fillColour, strokeColour;
        // The line parameters.
        float halfWidth;
        int32_t cap, join;
        float miterLimit;
        uint64_t dash;
        // Overprint, its mode and stroke adjustment; the compositing in force.
        uint32_t paintFlags;
        int32_t blendMode, blackPointCompensation;
        float fillOpacity, strokeOpacity;
        uint8_t alphaIsShape, textKnockout, fillOverprint, strokeOverprint, overprintMode, textRender, uncoloured, spare;
        uint64_t softMask;
        int32_t softMaskNumber;
        // Black generation, undercolour removal and the transfers, by
        // content: the interpreter holds them as procedures, which no DOM
        // function is made of.
        uint64_t blackGeneration, undercolourRemoval, transfer[4];
        float flatness, smoothness;
        uint64_t intent, contentIntent;
        // The text state and the font (by identity; none is 0).
        float charSpacing, wordSpacing, hScale, leading, rise, fontSize;
        uint64_t font;
        // Where the form lands, when that changes how it paints.
        float matrix[6];
    } r;
    std::memset(&r, 0, sizeof r);
    try {
        r.colour = hashColour(&gs->colour);
    } catch (const IKPLError& e) {
        if (isPanic(e) || e.getErrorCode() == KPL_ERR_JOB_ABORTED) throw;
        hashInterpreterValue(gs->colour.space, 0, &r.colour);
        for (float v : gs->colour.components) hashFloat(v, &r.colour);
    }
    r.halfWidth = gs->sp.halfWidth;
    r.cap = int32_t(gsCap(gs));
    r.join = int32_t(gsJoin(gs));
    r.miterLimit = gs->sp.miterLimit;
    if (const DashBlock* d = gs->dash; d && d->count > 0) {
        hashValue64(d->count, &r.dash);
        hashFloat(d->offset, &r.dash);
        hashData64(d->lengths, uint32_t(d->count) * uint32_t(sizeof(float)), &r.dash);
    }
    r.paintFlags = gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE | PF_STROKEADJUST);
    r.blendMode = m_blendMode;
    r.blackPointCompensation = m_blackPointCompensation;
    r.fillOpacity = m_fillOpacity;
    r.strokeOpacity = m_strokeOpacity;
    r.alphaIsShape = m_alphaIsShape;
    r.textKnockout = m_textKnockout;
    r.softMask = reinterpret_cast<uintptr_t>(m_softMask.get());
    hashInterpreterValue(gs->blackGen, 0, &r.blackGeneration);
    hashInterpreterValue(gs->ucr, 0, &r.undercolourRemoval);
    for (int i = 0; i < 4; ++i) hashInterpreterValue(gs->transfer[i], 0, &r.transfer[i]);
    r.flatness = gs->sp.flatness;
    r.smoothness = gs->sp.smoothness;
    hashInterpreterValue(gs->intent, 0, &r.intent);
    if (const PdfContentState* cs = pdfCurrentState(ctx)) {
        const PdfGsBlock& g = cs->gs;
        hashInterpreterValue(g.fill.space, 0, &r.fillColour);
        hashInterpreterValue(g.fill.values, 0, &r.fillColour);
        hashInterpreterValue(g.stroke.space, 0, &r.strokeColour);
        hashInterpreterValue(g.stroke.values, 0, &r.strokeColour);
        r.fillOverprint = g.fillOverprint;
        r.strokeOverprint = g.strokeOverprint;
        r.overprintMode = g.overprintMode;
        r.textRender = g.textRender;
        r.charSpacing = g.charSpacing;
        r.wordSpacing = g.wordSpacing;
        r.hScale = g.hScale;
        r.leading = g.leading;
        r.rise = g.rise;
        r.fontSize = g.fontSize;
        hashInterpreterValue(g.font, 0, &r.font);
        hashInterpreterValue(g.intent, 0, &r.contentIntent);
        r.softMaskNumber = g.softMaskNumber;
    }
    // A pattern colour the form inherits, or a soft mask in force, lies in
    // the enclosing content's space: where the form lands changes how it
    // paints. The matrix is the one the form's content runs under (the one a
    // capture starts with), made as the interpreter makes it.
    if ((getContextClass() & 1) || m_softMask) {
        if (formMatrix)
            gsMatrixMultiply(r.matrix, formMatrix, gs->sp.dm);
        else
            std::memcpy(r.matrix, gs->sp.dm, sizeof r.matrix);
    }
    r.uncoloured = uncoloured ? 1 : 0;
    uint32_t c = 0, b = 0;
    hashLittle2(&r, sizeof r, &c, &b);
    const uint64_t h = uint64_t(b) << 32 | c;
    return h ? h : 1;
}

// --- The form builder ------------------------------------------------------------------------------

shared_ptr<CDomFormDvInstance> CDomFormDvInstance::create(const shared_ptr<CDomDevice>& device,
                                                          const shared_ptr<CDomDvInstance>& enclosing, bool unlinked) {
    if (!device) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CDomFormDvInstance> b = makeObject<CDomFormDvInstance>();
    try {
        b->init(device, enclosing, unlinked);
    } catch (...) {
        b->unlink();
        throw;
    }
    return b;
}

CDomFormDvInstance::~CDomFormDvInstance() {
    if (m_record && m_ctx) objRelease(m_ctx, vmVal(m_record));
}

void CDomFormDvInstance::unlink() {
    if (!m_linked) return;
    m_linked = false;
    m_device->exchangeCapture(m_enclosingCapture);
    m_enclosingCapture.reset();
}

void CDomFormDvInstance::init(const shared_ptr<CDomDevice>& device, const shared_ptr<CDomDvInstance>& enclosing,
                              bool unlinked) {
    bindToDevice(device);
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_baseMatrix = convertMatrix(gs->sp.dm);
    m_inverseBaseMatrix = inverseOf(m_baseMatrix);
    m_enclosing = enclosing;
    m_unlinked = unlinked;
    // Inside an uncoloured cell the form's marks take the pattern's colour too.
    m_ignoresColour = enclosing && enclosing->ignoresColour();
    // Captures inside captures, as deep as the device allows.
    shared_ptr<CDomFormDvInstance> outer = device->getCapture();
    m_depth = outer ? outer->m_depth + 1 : 1;
    if (m_depth > CDomDevice::kMaxNesting) fail(KPL_ERR_INVALID_PDF_OBJECT, __LINE__);
    if (!unlinked) {
        m_enclosingCapture = device->exchangeCapture(shared_ptr<CDomFormDvInstance>(this));
        m_linked = true;
        // The capture's space is the one its marks arrive in.
        m_captureMatrix = DomDvMatrix();
    }
    shared_ptr<IDOMForm> form = IDOMForm::create(getFactory(), DomDvMatrix(), RectTmpl<double>(0, 0, -1, -1), nullptr);
    m_form = form;
    m_rootNode = form;
    pushState(CDomDvGState::create(this, gs));
    m_colour = IDOMColor::createWith3Components(getFactory(), device->getDeviceRGB(), 1.0, 0, 0, 0);
    m_fillBrush = m_ignoresColour ? shared_ptr<IDOMBrush>(IDOMNullBrush::create(getFactory()))
                                  : shared_ptr<IDOMBrush>(IDOMSolidColorBrush::create(getFactory(), m_colour, 1.0f));

    // The interpreter's record of the capture: the recorder below hands it over.
    void* record = nullptr;
    const int r = devControl(m_ctx, 0x10002, &record, sizeof record);
    if (r || !record || !formDisplayListRecord(record)) {
        if (record) objRelease(m_ctx, vmVal(record));
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    m_record = record;
    FormDisplayListRecord* rec = recordOf(record);
    rec->objNum = rec->gen = 0;
    rec->gsHash = 0;
    rec->callback = paintCachedFormCallback;

    m_gsHash = device->hashGraphicsState(nullptr, m_ignoresColour);
    m_contextClass = device->getContextClass();
    m_paintSuppressed = false;

    // A soft mask in force belongs to the enclosing content's space.
    if (shared_ptr<IDOMBrush> mask = device->getSoftMask()) {
        if (!enclosing)
            failWith(__LINE__,
                     "Internal Error: Enclosing context for a form missing even though a soft mask is already present");
        const DomDvMatrix m = enclosing->getCurrentMatrix();
        if (!isIdentity(m)) {
            m_adjustedSoftMask = mask;
            m_softMaskMatrix = m;
            if (enclosing->getAdjustedSoftMask() == mask)
                m_softMaskMatrix = DomDvMatrix::product(m_softMaskMatrix, enclosing->getSoftMaskMatrix());
        }
    }
}

shared_ptr<IDOMForm> CDomFormDvInstance::getForm() const {
    if (!m_form) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_form;
}

void* CDomFormDvInstance::getFormRecord() {
    if (!m_record) fail(KPL_ERR_UNDEFINED, __LINE__);
    objAddRef(vmVal(m_record));
    return m_record;
}

void CDomFormDvInstance::setFormKey(const FormRecord* formRecord) {
    if (!formRecord) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_record) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMForm> form = getForm();
    const float* m = formRecord->matrix;
    const float* box = formRecord->bbox;
    form->setTransform(DomDvMatrix(m[0], m[1], m[2], m[3], m[4], m[5]));
    form->setBoundingBox(RectTmpl<double>(box[0], box[1], double(box[2]) - box[0], double(box[3]) - box[1]));
    m_formId = formRecord->id;

    m_stream = findPaintProcStream(m_ctx, formRecord->dict);
    if (m_stream) {
        const VmPdfStream* s = pdfStreamOf(m_stream);
        m_objectNumber = s->objNum;
        m_generation = s->gen;
        // The form's marked content belongs to the elements of its own keys.
        setFormStructureDetails(formRecord->dict);
    } else if (m_formId > 0) {
        m_objectNumber = m_formId;
        m_generation = kFormIdGeneration;
    }
    if (m_objectNumber <= 0 || m_generation < 0)
        failWith(__LINE__, "Internal Error: Form object number and generation not available");
    if (!m_gsHash) failWith(__LINE__, "Internal Error: Bad state when updating form hash");
    FormDisplayListRecord* rec = recordOf(m_record);
    rec->objNum = m_objectNumber;
    rec->gen = m_generation;
    rec->gsHash = m_gsHash;
}

void CDomFormDvInstance::finishPage() {
    while (m_states.size() > 1) {
        const int32_t kind = topState()->getKind();
        if (kind != eDomDvGState && kind != eDomDvClipState && kind != eDomDvMarkedContentState &&
            kind != eDomDvTextState)
            fail(KPL_ERR_UNDEFINED, __LINE__);
        popState();
    }
    if (!m_states.empty()) {
        // The last entry finishes into the form itself.
        shared_ptr<IDomDvState> last = std::move(m_states.back());
        m_states.pop_back();
        last->finishInto(getForm());
    }
    unlink();
    if (!m_gsHash || m_objectNumber <= 0 || m_generation < 0)
        failWith(__LINE__, "Internal Error: Form object number, generation, and/or graphics state hash not available");
    shared_ptr<IDOMForm> form = getForm();
    CDomDevice& device = *getDevice();
    if (device.isFormCached(m_objectNumber, m_generation, m_gsHash)) {
        // The form was captured under this state already (a PostScript form
        // the interpreter records again): the earlier capture stands.
        m_form = device.getCachedForm(m_objectNumber, m_generation, m_gsHash);
        return;
    }
    device.cacheForm(m_objectNumber, m_generation, m_gsHash, m_contextClass, form);
    shared_ptr<IDOMForm> cached = device.getCachedForm(m_objectNumber, m_generation, m_gsHash);
    if (cached != form) {
        // An equal earlier capture: the new one goes.
        m_form = cached;
        return;
    }
    setFormStructureProperties(form);
    if (!m_stream) return;
    // Entries of the form dictionary the DOM keeps as the form's private ones.
    IPdfObjectAccessor& acc = device.getObjectAccessor();
    const OrvoDomPage* page = orvoDomPageOf(m_ctx);
    const uint64_t store = page ? page->sourceID : 0;
    const VmValue dict = pdfStreamOf(m_stream)->dict;
    const bool hasGroup = dictGetSysName(m_ctx, vmDictOf(dict), SN_Group) != VM_EMPTY;
    shared_ptr<IPDFDictionary> extras;
    std::vector<std::string> gtsKeys;
    for (uint32_t i = 0;; ++i) {
        // The reader may resolve entries in place: the storage is read afresh.
        const VmDictStorage* st = vmDictOf(dict)->storage;
        if (!st || i >= st->capacity) break;
        const VmValue k = st->keys[i];
        if (!vmIsName(k)) continue;
        const char* key = nameText(k);
        if (isStandardFormKey(key)) continue;
        shared_ptr<IPDFObject> value = acc.readObject(st->values[i], store, false, false);
        if (!value) continue;
        if (!extras) extras = IPDFDictionary::create(getFactory(), 4);
        extras->put(std::string_view(key), value);
        if (std::strncmp(key, "GTS_", 4) == 0) gtsKeys.emplace_back(key);
    }
    if (extras) form->setPDFObject(extras);
    if (!hasGroup) return;
    shared_ptr<IDOMNode> first = form->getFirstChild();
    if (first && first->getNodeType() == eDOMTransparencyGroupNode && !first->getNextSibling())
        first->setProperty("OrvoReusedGroup", PValue(true));
    // A form with a transparency group loses its "GTS_" entries.
    for (const std::string& k : gtsKeys) extras->remove(std::string_view(k));
}

void CDomFormDvInstance::setColourFromRecord(const ColourRecord* record) {
    if (!m_ignoresColour) CDomDvInstance::setColourFromRecord(record);
}

void CDomFormDvInstance::setPattern(VmValue object) {
    if (!m_ignoresColour) CDomDvInstance::setPattern(object);
}

void CDomFormDvInstance::setFormStructureProperties(const shared_ptr<IDOMForm>& form) {
    if (!form) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_structParent >= 0) {
        form->setProperty("StructParent", PValue(m_structParent));
    } else if (m_structParents >= 0) {
        form->setProperty("StructParents", PValue(m_structParents));
        // A form that is one element's content names it.
        if (m_structureElements.size() == 1 && m_structureElements[0])
            form->setStructureReference(m_structureElements[0]->getReference());
    }
    if (!m_stream) return;
    const OrvoDomPage* page = orvoDomPageOf(m_ctx);
    if (!page) fail(KPL_ERR_UNDEFINED, __LINE__);
    const PDFFarReferenceId id{page->sourceID, page->sourceID, m_objectNumber, m_generation};
    form->setProperty("ObjectRef", PValue(shared_ptr<IRCObject>(IPDFFarReference::create(id))));
}

// --- Asking for and placing cached forms ------------------------------------------------------------------

bool CDomDvInstance::useCachedForm(VmValue form) {
    if (!form) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device || !m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue stream = findPaintProcStream(m_ctx, form);
    if (!stream) return false;
    const VmPdfStream* s = pdfStreamOf(stream);
    if (s->objNum <= 0 || s->gen < 0) return false;
    // The form's matrix as execform applies it to the content.
    const VmObject* attached = vmDictOf(form)->storage ? vmDictOf(form)->storage->attached : nullptr;
    const float* matrix = attached && attached->type == VT_FORM ? reinterpret_cast<const FormRecord*>(attached)->matrix
                                                                : nullptr;
    const uint64_t hash = m_device->hashGraphicsState(matrix, ignoresColour());
    if (!m_device->isFormCached(s->objNum, s->gen, hash)) return false;
    paintCachedForm(s->objNum, s->gen, hash);
    return true;
}

int paintCachedFormCallback(VmContext* ctx, void* record, void*, void*, void*, DeviceNode* node) {
    return domdvGuarded([&] {
        if (!ctx || !record || !node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const FormDisplayListRecord* r = recordOf(record);
        if (r->objNum <= 0 || r->gsHash == 0) fail(KPL_ERR_UNDEFINED, __LINE__);
        DomDvCachedFormBlock block{r->objNum, r->gen, r->gsHash};
        const int result = devControl(ctx, 0x21003, &block, sizeof block);
        if (result != 0 && result != VM_NOTHANDLED)
            failWith(__LINE__, "Invalid result when attempting to paint a cached form");
        return result;
    });
}

}  // namespace TulnOrvo
