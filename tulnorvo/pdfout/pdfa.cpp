// PDF/A and PDF/UA preparation of the writer: the document-level clean-up
// and identification at the first document, the page checks and annotation
// fixes before each page, and the clean-up of the catalog table at finish.
#include <set>
#include <vector>

#include "doc.h"
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "kplerror.h"
#include "page.h"
#include "pdfoutput.h"
#include "pdfstandardscommon.h"
#include "renderertransform.h"
#include "tulnpage.h"

namespace TulnOrvo {

namespace {

// Shapes a document into PDF/A (or PDF/UA) in three stages that share the writer's options,
// `m_info.pdfaPart` and `m_form`. Document preparation comes first: it edits the catalog, the form
// and the optional content, and leaves the cloned form in `m_form` for the page stage. The page
// stage then decides for an annotation whether it stays with repaired appearances, vanishes, or is
// drawn into the page content. The last stage works on the packed object table, removing actions,
// external stream data and catalog entries the target does not take. Broken preconditions and
// input that cannot be converted end in a thrown error.
constexpr const char* kPlace = "tulnorvo\\pdfout\\pdfa";
// How deep the walks of this file go through actions and containers.
constexpr uint32_t kMaxDepth = 1000;

// The callers pass `__LINE__` themselves, so the error carries the line of the failed check and
// not the line of this helper.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
[[noreturn]] void failWith(int code, int line, const char* message) {
    KPL::throwKPLErrorWithMessage(code, kPlace, line, message);
}

// A stream passes this cast as well as a plain dictionary; `strip` relies on that and tells the
// two apart by `getType()`.
KPL::shared_ptr<IPDFDictionary> asDictionary(const KPL::shared_ptr<IPDFObject>& object) {
    return KPL::dynamicCast<IPDFDictionary>(object);
}

bool nameIs(const KPL::shared_ptr<IPDFObject>& object, std::string_view text) {
    auto name = KPL::dynamicCast<IPDFName>(object);
    return name && std::string_view(name->getStringRef()) == text;
}

}  // namespace

// Call it before the first page is prepared: `fixAppearances` looks widgets up in the `m_form` set
// here. Part 1 takes the strictest path, while parts 2 and 3 keep optional content and may do
// without output intents.
void CPDFOutputWriter::prepareForPdfA(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata) {
    if (!metadata) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!metadata->objectStore) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFDictionary> catalog = asDictionary(metadata->objectStore->getRoot());
    if (!catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFDictionary> names = asDictionary(metadata->objectStore->resolve(catalog->get("Names")));
    const uint32_t p = m_info.pdfaPart;

    // Even when embedded files are retained, file specifications are normalised for parts 2 and 3
    // only, and associated files are kept for part 3 alone. The JavaScript name tree goes on both
    // branches.
    if (m_options.retainEmbeddedFiles) {
        if (metadata->embeddedFiles && (p == 2 || p == 3)) metadata->embeddedFiles->normaliseFileSpecs();
        if (p == 3) keepAssociatedFiles(metadata, metadata->objectStore, catalog);
        if (names) names->remove("JavaScript");
    } else {
        // The file's embedded files are not written, nor the tree naming them.
        removeEmbeddedFiles(metadata, metadata->objectStore, catalog);
        if (names) {
            names->remove("EmbeddedFiles");
            names->remove("JavaScript");
        }
    }
    // Stays false for part 1 and for a part 2 or 3 document without optional content; the block
    // below then drops `OCProperties`. The catalog's `AA` goes either way.
    bool keepOptionalContent = false;
    if (p == 2 || p == 3) {
        if (names) names->remove("AlternatePresentations");
        if (metadata->optionalContent) {
            // The copy shares the caller's optional content: the changes go to a clone.
            metadata->optionalContent = metadata->optionalContent->clone();
            if (!metadata->optionalContent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            normaliseOptionalContentConfigurations(metadata->optionalContent);
            catalog->remove("AA");
            keepOptionalContent = true;
        }
    }
    if (!keepOptionalContent) {
        catalog->remove("OCProperties");
        catalog->remove("AA");
        metadata->optionalContent.reset();
    }
    if (p != 1) {
        catalog->remove("Requirements");
        catalog->remove("Perms");
        catalog->remove("NeedsRendering");
    }
    if (metadata->form) {
        // The copy shares the caller's form: the changes go to a clone.
        metadata->form = metadata->form->clone();
        if (!metadata->form) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The fields must show the appearances written in the file, so a viewer is not asked to
        // build new ones.
        metadata->form->setNeedAppearances(false);
        if (p == 2 || p == 3) metadata->form->setXFAPackets({});
        removeFormFieldActions(metadata->form);
    }
    // Taken after the cloning, so the page stage looks widgets up in the changed form and not in
    // the caller's. It is null when the document has no form.
    m_form = metadata->form;
    metadata->objectStores.clear();
    // The entries above were removed straight from the catalog dictionary, so the store has to be
    // told that its root changed.
    metadata->objectStore->markRootDirty();

    // Parts 2 and 3 may go out with no output intent when the options ask for it.
    // `prepareForPdfAPage` makes up for it by naming a blending space on the pages that need one.
    if ((p == 2 || p == 3) && m_intents.empty() && m_options.noOutputIntents) return;
    KPL::shared_ptr<IPDFArray> intents;
    // Part 1 always takes the other branch, even when intents were supplied: it gets the default
    // intent built from the target colour space, which must then be set.
    if (p != 1 && !m_intents.empty()) {
        KPL::shared_ptr<KPL::IDOMICCProfile> profile = findStandardOutputIntent()->getDestOutputProfile();
        if (!profile)
            failWith(KPL::KPL_ERR_PDFA_INCOMPATIBLE, __LINE__, "Provided Output Intent does not specify a profile");
        for (const auto& intent : m_intents) {
            if (!intent) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Null OutputIntent encountered");
            KPL::shared_ptr<KPL::IDOMICCProfile> own = intent->getDestOutputProfile();
            // Profiles are compared by identity, so two separate objects with equal contents count
            // as different. An intent without a profile of its own passes.
            if (own && own != profile)
                failWith(KPL::KPL_ERR_PDFA_INCOMPATIBLE, __LINE__,
                         "For PDF/A-2/3/ua output, all output intents must specify the same profile");
        }
        intents = makeOutputIntentsArray(m_intents, metadata->objectStore);
    } else {
        if (!m_options.targetColorSpace) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        intents = IPDFArray::create(0, false);
        intents->append(makeDefaultOutputIntents(m_options.targetColorSpace, "GTS_PDFA1", metadata->objectStore));
    }
    catalog->put("OutputIntents", intents);
}

// Expects the cloned form: the actions are removed from the fields in place, which would otherwise
// reach the caller's document.
void CPDFOutputWriter::removeFormFieldActions(const KPL::shared_ptr<IForm>& form) {
    if (!form) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The form model's loading already broke cycles of Kids; the depth bound guards the stack.
    struct Walk {
        static void fields(const KPL::CKPLVector<KPL::shared_ptr<IFormField>, 1>& list, uint32_t depth) {
            // The check runs before the loop, so an empty list counts too: a field at depth 1000
            // enters its kids at 1001 and fails even if it has none. Fields at depths 0 to 999
            // pass.
            if (depth > kMaxDepth)
                failWith(KPL::KPL_ERR_INVALID_PDF_OBJECT, __LINE__, "PDF objects nested too deeply");
            for (const auto& field : list) {
                if (!field) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                // A field without the private interface keeps what it has, but its kids are still
                // walked.
                if (auto* priv = dynamic_cast<IFormFieldPrivate*>(field.get())) priv->removeActions();
                fields(field->getKids(), depth + 1);
            }
        }
    };
    Walk::fields(form->getFields(), 0);
}

void CPDFOutputWriter::writePdfAIdentification() {
    if (!m_xmp) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const uint32_t p = m_info.pdfaPart;
    // The conformance letter sits in bits 8 to 15 of the version value. With 0x75 there the letter
    // is 'u' and the level written is "U"; with 0x55 it is 'U', which selects the PDF/UA branch;
    // other letters give level "B".
    const char letter = char((uint32_t(m_options.version) >> 8) & 0xFF);
    if (p == 0) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Called when not PDF/A");
    if (letter == 'U') {
        // PDF/UA output also identifies itself as PDF/A-2 level A, whatever `p` holds, as long as
        // it is not 0.
        m_xmp->setPDFAIdentification("2", "A");
        m_xmp->setPDFUAIdentification();
    } else {
        // Metadata taken over from the source may already claim PDF/UA; the claim must not survive
        // into output that was not made for it.
        m_xmp->removePDFUAIdentification();
        m_xmp->setPDFAIdentification(KPL::KPLSysString(std::to_string(p)), letter == 'u' ? "U" : "B");
    }
    m_xmp->removeMediaManagement();
}

// Runs once the document stage has set `m_form`. The order inside matters: annotations are settled
// first, so the transforms further down meet only those that stay, along with the content of the
// flattened ones.
void CPDFOutputWriter::prepareForPdfAPage(const KPL::shared_ptr<IPage>& page) {
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Page sizes come in 1/96 inch and the limits are in points, 1/72 inch: 816 by 1056 becomes
    // 612 by 792. The accepted range of 3 to 14400 points is 4 to 19200 page units.
    const float width = float(page->getWidth() * 72.0 / 96.0);
    const float height = float(page->getHeight() * 72.0 / 96.0);
    if (width < 3.0f || height < 3.0f)
        failWith(KPL::KPL_ERR_PDFA_INCOMPATIBLE, __LINE__, "Page size too small for PDF/A output");
    if (width > 14400.0f || height > 14400.0f)
        failWith(KPL::KPL_ERR_PDFA_INCOMPATIBLE, __LINE__, "Page size too large for PDF/A output");
    const bool later = m_info.pdfaPart == 2 || m_info.pdfaPart == 3;
    constexpr uint32_t kInvisible = 1, kHidden = 2, kPrint = 4, kNoZoom = 8, kNoRotate = 16, kNoView = 32,
                       kToggleNoView = 256;
    for (const auto& annotation : page->getAnnotations()) {
        if (!annotation) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        uint32_t flags = annotation->getFlags();
        // These annotations are not shown on screen, so they go without being flattened; drawing
        // them into the page would make hidden content visible.
        if (flags & (kInvisible | kHidden | kNoView)) {
            page->removeAnnotation(annotation);
            continue;
        }
        // A text annotation with flags 0 ends up with 4 + 8 + 16 = 28. For parts 2 and 3, flags
        // 260 (256 + 4) become 4.
        flags |= kPrint;
        if (annotation->getType() == IAnnotation::eATText) flags |= kNoZoom | kNoRotate;
        if (later) flags &= ~kToggleNoView;
        annotation->setFlags(flags);
        // The order counts: `fixAppearances` changes the annotation and so runs last, only when
        // type and colours pass. When it returns false it has left the appearances alone, so the
        // flattening below still finds the original drawing.
        if (annotationTypeAllowed(annotation->getType(), later) && annotationColoursAllowed(annotation) &&
            fixAppearances(annotation))
            continue;
        // Taken off the page before it is drawn, so the same mark does not appear both as
        // annotation and as content.
        page->removeAnnotation(annotation);
        flattenAnnotation(annotation, page);
    }
    if (KPL::shared_ptr<IPDFObjectStore> store = page->getObjectStore()) {
        if (KPL::shared_ptr<IPDFObject> rootObject = store->getRoot()) {
            auto dictionary = asDictionary(rootObject);
            if (!dictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // The root is marked dirty only when something was removed, so an untouched page
            // dictionary is not reported as changed.
            if (dictionary->get("AA") || dictionary->get("PresSteps")) {
                dictionary->remove("AA");
                dictionary->remove("PresSteps");
                store->markRootDirty();
            }
            if (m_options.retainEmbeddedFiles) collectAssociatedFiles(store, dictionary->get("AF"));
        }
    }
    if (later) {
        if (!m_markedContentXmp.transform)
            failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Unexpected null marked content XMP processor");
        // The processor needs the object store of the page at hand, so it is set anew before the
        // page is transformed.
        m_markedContentXmp.implementation->pageStore = page->getObjectStore();
        m_markedContentXmp.transform->transformPage(page, true, true);
        if (!m_alternateImages.transform)
            failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Unexpected null alternate image processor");
        m_alternateImages.transform->transformPage(page, true, true);
        // The annotations' appearances are converted here only: the step before
        // painting sees the content alone.
        if (!m_colour.transform || !m_colour.implementation || !m_scanner.implementation)
            fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        CPdfStandardColourTransformImplementation::Colourants colourants;
        // All colourants in the scanner's table are marked used and handed to the colour
        // conversion, which must know them before it transforms the page.
        for (auto& [name, info] : m_scanner.implementation->table()) {
            info.used = true;
            colourants.emplace(name, info.colorant);
        }
        m_colour.implementation->setColourants(std::move(colourants));
        m_colour.transform->transformPage(page, true, true);
    }
    // The same condition under which `prepareForPdfA` returned early. It comes after the colour
    // conversion, so the transparency test sees the converted page.
    if (later && m_intents.empty() && m_options.noOutputIntents) givePageGroupWithoutIntents(page);
    removePageEmbeddedFiles(page);
}

void CPDFOutputWriter::givePageGroupWithoutIntents(const KPL::shared_ptr<IPage>& page) {
    // Without an output intent, transparency blends in the page group's space,
    // which must then be named: the target colour space.
    const KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
    if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // A group that already names its colour space is left as it is; one without a colour space is
    // replaced below if the page turns out to need it.
    if (const auto group = content->getPageGroup(); group && group->getColorSpace()) return;
    const KPL::shared_ptr<IRendererTransform> renderer = IRendererTransform::create(m_root, m_abort);
    if (!renderer) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The renderer is only asked whether it would have transparency to render; nothing is rendered
    // here. Pages without transparency keep their groups unchanged.
    renderer->setRenderTransparency(true);
    bool needed = renderer->needsRendering(content);
    for (const auto& annotation : page->getAnnotations()) {
        if (needed) break;
        if (!annotation) continue;
        // Transparency can sit in an annotation's appearance alone, so the appearances are tested
        // too, until the first hit.
        for (const auto& appearance : annotation->getAppearances())
            if (appearance && renderer->needsRendering(appearance->getContent())) {
                needed = true;
                break;
            }
    }
    if (!needed) return;
    if (!m_options.targetColorSpace) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    content->setPageGroup(KPL::IDOMTransparencyGroup::create(m_root.get(), KPL::CTransformMatrix<double>(), nullptr,
                                                             1.0f, nullptr, 1, m_options.targetColorSpace, false,
                                                             false));
}

// `later` means part 2 or 3, which take five more types than part 1. A type not listed is refused,
// and the caller then draws it into the page.
bool CPDFOutputWriter::annotationTypeAllowed(int32_t type, bool later) {
    switch (type) {
    case IAnnotation::eATCircle: case IAnnotation::eATFreeText: case IAnnotation::eATHighlight:
    case IAnnotation::eATInk: case IAnnotation::eATLine: case IAnnotation::eATLink: case IAnnotation::eATPopup:
    case IAnnotation::eATPrinterMark: case IAnnotation::eATSquare: case IAnnotation::eATSquiggly:
    case IAnnotation::eATStamp: case IAnnotation::eATStrikeOut: case IAnnotation::eATText:
    case IAnnotation::eATTrapNet: case IAnnotation::eATUnderline: case IAnnotation::eATWidget: return true;
    case IAnnotation::eATCaret: case IAnnotation::eATFileAttachment: case IAnnotation::eATPolygon:
    case IAnnotation::eATPolyLine: case IAnnotation::eATWatermark: return later;
    default: return false;
    }
}

// Matters for part 1 only, where annotation colours need a three-component target space. With a
// four-component target, or none, an annotation with a colour or interior colour is refused and
// ends up as page content.
bool CPDFOutputWriter::annotationColoursAllowed(const KPL::shared_ptr<IAnnotation>& annotation) {
    if (!annotation) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_info.pdfaPart == 2 || m_info.pdfaPart == 3) return true;
    if (m_options.targetColorSpace && m_options.targetColorSpace->getNumComponents() == 3) return true;
    if (annotation->getColor()) return false;
    if (auto line = KPL::dynamicCast<ILineAnnotation>(annotation)) return !line->getInteriorColor();
    if (auto shape = KPL::dynamicCast<IShapeAnnotation>(annotation)) return !shape->getInteriorColor();
    return true;
}

namespace {

// A line-like rectangle is not degenerate: 0 by 10 passes, while 0 by 0 and -1 by 5 do not.
// `flattenAnnotation` is stricter and draws nothing for 0 by 10.
bool degenerate(const KPL::RectTmpl<double>& r) { return r.width < 0 || r.height < 0 || (r.width == 0 && r.height == 0); }

// An empty `state` finds the appearance that carries no state name. The first match wins; with no
// match the result is null and the caller chooses the substitute.
KPL::shared_ptr<IAnnotationAppearance> normalForState(const KPL::shared_ptr<IAnnotation>& annotation,
                                                      std::string_view state) {
    for (const auto& appearance : annotation->getAppearances())
        if (appearance && appearance->getType() == IAnnotationAppearance::eAppearanceNormal &&
            std::string_view(appearance->getStateName()) == state)
            return appearance;
    return nullptr;
}

KPL::shared_ptr<KPL::IDOMForm> emptyForm(KPL::IKPLClassFactory* factory, const KPL::RectTmpl<double>& rect) {
    KPL::shared_ptr<KPL::IDOMForm> form = KPL::IDOMForm::create(factory, {}, rect, nullptr);
    if (!form) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return form;
}

}  // namespace

// True means the annotation may stay on the page, false that the caller should flatten it. Only
// `keepNormalAppearanceStates` returns false.
bool CPDFOutputWriter::fixAppearances(const KPL::shared_ptr<IAnnotation>& annotation) {
    auto widget = KPL::dynamicCast<IWidgetAnnotation>(annotation);
    if (!widget) return makeSingleNormalAppearance(annotation);
    IFormField::eFieldType type;
    uint32_t flags = 0;
    // A field's type and flags may be set on a parent field, so a widget known to the form is
    // asked through it. A widget outside the form has only its own values, with flags 0 when it
    // has none.
    if (m_form && m_form->containsWidget(widget)) {
        type = m_form->getInheritedFieldType(widget);
        flags = m_form->getInheritedFieldFlags(widget);
    } else {
        type = widget->getFieldType();
        if (!widget->getFieldFlags(flags)) flags = 0;
    }
    // A button with bit 0x10000 set is reduced to the one appearance of its current state; other
    // buttons keep the whole set of named states, so they can still switch.
    if (type == IFormField::eFieldTypeButton)
        return (flags & 0x10000) ? makeSingleStateAppearance(annotation) : keepNormalAppearanceStates(annotation);
    return makeSingleNormalAppearance(annotation);
}

// Accepts at least two normal appearances, all with state names, one of them the current state.
// With "Yes" and "Off" and no state set, the state becomes "Off" and both stay; with "Yes" alone
// the count is 1 and the result is false.
bool CPDFOutputWriter::keepNormalAppearanceStates(const KPL::shared_ptr<IAnnotation>& annotation) {
    if (!annotation) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if ((m_info.pdfaPart == 2 || m_info.pdfaPart == 3) && degenerate(annotation->getRect())) {
        annotation->clearAppearances();
        return true;
    }
    KPL::KPLSysString state = annotation->getAppearanceState();
    if (state.empty()) state = "Off";
    uint32_t count = 0;
    bool matched = false;
    // Holds the normal appearances across `clearAppearances` below, which empties the annotation.
    // Appearances of other types are not collected and so disappear.
    std::vector<KPL::shared_ptr<IAnnotationAppearance>> kept;
    for (const auto& appearance : annotation->getAppearances()) {
        if (!appearance || appearance->getType() != IAnnotationAppearance::eAppearanceNormal) continue;
        ++count;
        if (appearance->getStateName().empty()) return false;
        if (appearance->getStateName() == state) matched = true;
        kept.push_back(appearance);
    }
    if (count < 2 || !matched) return false;
    // Changes start only here, after the last way to return false, because the caller flattens
    // from the annotation's own state and appearances.
    annotation->setAppearanceState(std::string_view(state));
    annotation->clearAppearances();
    for (const auto& appearance : kept) annotation->setAppearance(appearance);
    return true;
}

bool CPDFOutputWriter::makeSingleNormalAppearance(const KPL::shared_ptr<IAnnotation>& annotation) {
    if (!annotation) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::RectTmpl<double> rect = annotation->getRect();
    const int32_t type = annotation->getType();
    // These annotations do without an appearance: popups and links in any part, and degenerate
    // rectangles in parts 2 and 3.
    if (((m_info.pdfaPart == 2 || m_info.pdfaPart == 3) && degenerate(rect)) || type == IAnnotation::eATPopup ||
        type == IAnnotation::eATLink) {
        annotation->clearAppearances();
        return true;
    }
    // The lookup has to come before the state is cleared below, since the state picks the drawing
    // that survives. Without a match the annotation gets an empty form over its rectangle.
    KPL::shared_ptr<IAnnotationAppearance> source =
        normalForState(annotation, std::string_view(annotation->getAppearanceState()));
    KPL::shared_ptr<KPL::IDOMForm> form = source ? source->getContent() : emptyForm(m_root.get(), rect);
    KPL::shared_ptr<IAnnotationAppearance> single =
        IAnnotationAppearance::create(m_root, form, IAnnotationAppearance::eAppearanceNormal, "");
    annotation->setAppearanceState("");
    annotation->clearAppearances();
    annotation->setAppearance(single);
    return true;
}

// Unlike `makeSingleNormalAppearance`, this keeps the state and files the one remaining appearance
// under its name.
bool CPDFOutputWriter::makeSingleStateAppearance(const KPL::shared_ptr<IAnnotation>& annotation) {
    if (!annotation) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::KPLSysString state = annotation->getAppearanceState();
    if (state.empty()) {
        state = "Off";
        annotation->setAppearanceState("Off");
    }
    const KPL::RectTmpl<double> rect = annotation->getRect();
    if ((m_info.pdfaPart == 2 || m_info.pdfaPart == 3) && degenerate(rect)) {
        annotation->clearAppearances();
        return true;
    }
    KPL::shared_ptr<IAnnotationAppearance> chosen = normalForState(annotation, std::string_view(state));
    if (!chosen) {
        // The appearance without a state name is the second choice and an empty form the last. A
        // button with no state and one unnamed drawing gets state "Off" and that drawing as its
        // "Off" appearance.
        KPL::shared_ptr<IAnnotationAppearance> plain = normalForState(annotation, "");
        KPL::shared_ptr<KPL::IDOMForm> form = plain ? plain->getContent() : emptyForm(m_root.get(), rect);
        chosen = IAnnotationAppearance::create(m_root, form, IAnnotationAppearance::eAppearanceNormal,
                                               std::string_view(state));
    }
    annotation->clearAppearances();
    annotation->setAppearance(chosen);
    return true;
}

void CPDFOutputWriter::flattenAnnotation(const KPL::shared_ptr<IAnnotation>& annotation,
                                         const KPL::shared_ptr<IPage>& page) {
    if (!annotation || !page) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::RectTmpl<double> rect = annotation->getRect();
    // With nothing to draw or no area to draw it in, the annotation simply disappears, as the
    // caller has already removed it.
    if (annotation->getAppearances().empty() || rect.width <= 0 || rect.height <= 0) return;
    KPL::shared_ptr<IAnnotationAppearance> appearance;
    try {
        appearance = annotation->getAppearance(IAnnotationAppearance::eAppearanceNormal,
                                               std::string_view(annotation->getAppearanceState()));
    } catch (const KPL::CKPLError& e) {
        // A missing appearance for the current state counts as nothing to draw; other errors still
        // reach the caller.
        if (e.getErrorCode() == KPL::KPL_ERR_APPEARANCE_NOT_FOUND) return;
        throw;
    }
    if (!appearance) return;
    // Appended last, the drawing sits above everything else on the page.
    page->edit()->appendChild(appearance->getContentInRect(rect));
}

// Works on the packed table, so it belongs after the pages are written. Version 1.4 output loses
// `OCProperties` but keeps `OutputIntents`; 1.3 loses both; from 1.5 on both stay.
void CPDFOutputWriter::finishCatalog() {
    const KPL::shared_ptr<KPL::CPDFMetadataStorage> table = m_packer.getStorage();
    if (!table) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (m_info.major == 1 && m_info.minor < 5) {
        if (table->getCatalog() && table->getCatalog()->get("OCProperties")) table->setCatalogEntry("OCProperties", nullptr);
        if (m_info.minor < 4 && table->getCatalog() && table->getCatalog()->get("OutputIntents"))
            table->setCatalogEntry("OutputIntents", nullptr);
    }
    if (m_info.pdfaPart) finishPdfA(table);
    if (m_info.pdfxPart) cleanCatalogTableForPdfX(table);
    // Widgets that are on no page go first, so the steps after it deal with the placed ones.
    if (m_info.pdfaPart || m_info.pdfxPart) removeUnplacedWidgets(table);
    if (m_info.pdfaPart) printPlacedWidgets(table, m_root.get(), m_info.pdfaPart == 2 || m_info.pdfaPart == 3);
    if (m_info.pdfaPart || m_info.pdfxPart) removeUnembeddedFormFonts(table);
    if (m_info.pdfaPart == 1 || m_info.pdfxPart == 1) removeFormTransparency(table, m_root.get());
}

void CPDFOutputWriter::finishPdfA(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) {
    if (!table) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // `strip` does not follow references, so indirect objects are reached by going through the
    // table's modified ids one by one.
    for (const PDFReferenceId& id : table->getModified())
        if (KPL::shared_ptr<IPDFObject> object = table->lookupIndirectObject(IPDFReference::create(id)))
            stripExternalStreams(object, table);
    for (const PDFReferenceId& page : table->getPageOrder()) {
        KPL::shared_ptr<IPDFArray> annots = table->getPageAnnotsArray(page);
        if (!annots) continue;
        for (uint32_t i = 0; i < annots->getSize(); ++i) {
            PDFReferenceId reference{-1, -1};
            KPL::shared_ptr<IPDFDictionary> annotation = table->getPageAnnotation(page, i, reference);
            if (!annotation) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            annotation->remove("AA");
            // A widget loses its action whatever its kind; on other annotations the test further
            // down decides.
            if (nameIs(annotation->get("Subtype"), "Widget")) annotation->remove("A");
            // A file attachment's /FS dictionary is an object of its own, not always among the
            // packed ones: its embedded file goes as theirs do.
            if (KPL::shared_ptr<IPDFObject> spec = table->resolveIndirectObject(annotation->get("FS")))
                stripExternalStreams(spec, table);
            if (auto action = asDictionary(table->resolveIndirectObject(annotation->get("A"))))
                if (!isActionAllowedForPdfA(action, table)) annotation->remove("A");
        }
    }
    int32_t depth = 0;
    std::set<PDFReferenceId> seen;
    for (KPL::shared_ptr<IPDFReference> item = table->nextOutlineItem(nullptr, depth); item;
         item = table->nextOutlineItem(item, depth)) {
        // An outline whose links lead back to an earlier item would never end; the first repeated
        // item stops the walk.
        if (!seen.insert(item->getReference()).second) break;
        auto dictionary = asDictionary(table->lookupIndirectObject(item));
        if (!dictionary) continue;
        if (auto action = asDictionary(table->resolveIndirectObject(dictionary->get("A"))))
            if (!isActionAllowedForPdfA(action, table)) dictionary->remove("A");
    }
    KPL::shared_ptr<IPDFDictionary> catalog = table->getCatalog();
    if (!catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Only an action dictionary is tested. `OpenAction` may also be a destination array, which
    // fails the cast and stays.
    if (auto action = asDictionary(table->resolveIndirectObject(catalog->get("OpenAction"))))
        if (!isActionAllowedForPdfA(action, table)) table->setFixedEntry(nullptr);
    // A version in the catalog can override the one in the file header, so it is removed and the
    // header alone counts.
    if (catalog->get("Version")) table->setCatalogEntry("Version", nullptr);
}

namespace {

// One action of a chain; `path` holds the actions the chain passed through.
bool actionAllowed(const CPDFOutputWriter& writer, const KPL::shared_ptr<IPDFDictionary>& action,
                   const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table, std::vector<const IPDFObject*>& path) {
    // A chain that returns to an action on it, or one too long, would loop a viewer too.
    if (path.size() >= kMaxDepth) return false;
    // Only actions on the current path count as a loop. In A, B, A the second A is refused, but
    // two entries of a `Next` array may both lead to the same action, because the path is popped
    // on the way back.
    for (const IPDFObject* met : path)
        if (met == action.get()) return false;
    auto name = KPL::dynamicCast<IPDFName>(table->resolveIndirectObject(action->get("S")));
    if (!name) return false;
    const std::string_view s(name->getStringRef());
    bool allowed = false;
    if (s == "GoTo" || s == "GoToR" || s == "Thread" || s == "URI" || s == "SubmitForm" || s == "ImportForm") {
        allowed = true;
    } else if (s == "Named") {
        auto n = KPL::dynamicCast<IPDFName>(table->resolveIndirectObject(action->get("N")));
        if (n) {
            const std::string_view v(n->getStringRef());
            // Only the four page-turning names pass; a missing or different name leaves `allowed`
            // false.
            allowed = v == "NextPage" || v == "PrevPage" || v == "FirstPage" || v == "LastPage";
        }
    } else if (s == "GoToE") {
        allowed = writer.pdfaPart() == 2 || writer.pdfaPart() == 3;
    }
    // One refused action refuses the whole chain: a `URI` action whose `Next` runs a script
    // returns false, and the caller then removes the `URI` action with it.
    if (!allowed) return false;
    KPL::shared_ptr<IPDFObject> next = table->resolveIndirectObject(action->get("Next"));
    if (!next) return true;
    path.push_back(action.get());
    bool result = true;
    if (auto array = KPL::dynamicCast<IPDFArray>(next)) {
        // Stops at the first refused element. An empty array allows the action; an element that is
        // not a dictionary refuses it.
        for (uint32_t i = 0; result && i < array->getSize(); ++i) {
            auto element = asDictionary(table->resolveIndirectObject(array->get(i)));
            result = element && actionAllowed(writer, element, table, path);
        }
    } else if (auto dictionary = asDictionary(next)) {
        result = actionAllowed(writer, dictionary, table, path);
    } else {
        result = false;
    }
    path.pop_back();
    return result;
}

}  // namespace

bool CPDFOutputWriter::isActionAllowedForPdfA(const KPL::shared_ptr<IPDFDictionary>& action,
                                              const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) const {
    if (!action || !table) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    std::vector<const IPDFObject*> path;
    return actionAllowed(*this, action, table, path);
}

namespace {

void strip(const KPL::shared_ptr<IPDFObject>& object, bool retainEmbeddedFiles,
           std::vector<const IPDFObject*>& path) {
    // The outermost container has an empty path, so 1000 nested containers pass and the next one
    // fails. Here a loop is an error, where `actionAllowed` merely answers false.
    if (path.size() >= kMaxDepth) failWith(KPL::KPL_ERR_INVALID_PDF_OBJECT, __LINE__, "PDF objects nested too deeply");
    for (const IPDFObject* open : path)
        if (open == object.get()) failWith(KPL::KPL_ERR_INVALID_PDF_OBJECT, __LINE__, "A PDF container holds itself");
    if (auto dictionary = asDictionary(object)) {
        // In a stream these three keys point to data in an outside file and its filters. A plain
        // dictionary keeps its `F`, which has other meanings there, such as the file name of a
        // file specification.
        if (object->getType() == ePDFStream) {
            dictionary->remove("F");
            dictionary->remove("FFilter");
            dictionary->remove("FDecodeParms");
        }
        // Without its `EF` entry the file specification still names the file but no longer leads
        // to embedded data.
        if (!retainEmbeddedFiles && nameIs(dictionary->get("Type"), "Filespec")) dictionary->remove("EF");
        path.push_back(object.get());
        for (uint32_t slot = 0; slot < dictionary->getLength(); ++slot) {
            KPL::shared_ptr<IPDFObject> value = dictionary->getValue(slot);  // null for an empty slot
            if (!value) continue;
            const EPDFObjectType type = value->getType();
            if (type == ePDFDictionary || type == ePDFStream || type == ePDFArray)
                strip(value, retainEmbeddedFiles, path);
        }
        path.pop_back();
    } else if (auto array = KPL::dynamicCast<IPDFArray>(object)) {
        path.push_back(object.get());
        for (uint32_t i = 0; i < array->getSize(); ++i) {
            // The element type is checked first, so numbers, names and references are passed over
            // and only containers held directly in the array are entered.
            const EPDFObjectType type = array->getElementType(i);
            if (type == ePDFDictionary || type == ePDFStream || type == ePDFArray)
                strip(array->get(i), retainEmbeddedFiles, path);
        }
        path.pop_back();
    }
}

}  // namespace

// Give it the resolved object: a reference is neither dictionary nor array and would pass through
// unchanged. The changes are made in place.
void CPDFOutputWriter::stripExternalStreams(const KPL::shared_ptr<IPDFObject>& object,
                                            const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) {
    if (!object || !table) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    std::vector<const IPDFObject*> path;
    strip(object, m_options.retainEmbeddedFiles, path);
}

}  // namespace TulnOrvo
