// PDF/X preparation of the writer: the document information and XMP
// identification, the document-level clean-up and output intents, and the
// clean-up of the catalog table at finish.
#include <set>

#include "doc.h"
#include "kplerror.h"
#include "page.h"
#include "pdfoutput.h"
#include "pdfstandardscommon.h"
#include "tulnpage.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\pdfout\\pdfx";
// Deepest nesting of form fields that cleanFormFieldKids accepts. The top Fields array is depth 0,
// so a Kids array at depth 1000 still passes and one at 1001 raises an error.
constexpr uint32_t kMaxDepth = 1000;

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
[[noreturn]] void failWith(int code, int line, const char* message) {
    KPL::throwKPLErrorWithMessage(code, kPlace, line, message);
}

using Box = KPL::RectTmpl<double>;

// A box is unset when either extent is negative. Zero width or height still counts as set, which
// matters to the callers that test touching boxes.
bool isSet(const Box& b) { return b.width >= 0 && b.height >= 0; }

// The common part of two set boxes; disjoint boxes give an unset one.
Box meet(const Box& r, const Box& s) {
    // The inner edges win: the larger left and top, the smaller right and bottom. Spans 0 to 100
    // and 150 to 200 give left 150 and right 100, a width of -50, which isSet rejects.
    const double left = s.x > r.x ? s.x : r.x;
    const double top = s.y > r.y ? s.y : r.y;
    const double right = s.x + s.width < r.x + r.width ? s.x + s.width : r.x + r.width;
    const double bottom = s.y + s.height < r.y + r.height ? s.y + s.height : r.y + r.height;
    return Box(left, top, right - left, bottom - top);
}

bool same(const Box& a, const Box& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Replaces the box by its common part with the limit, noting a change.
void limit(Box& box, const Box& by, bool& changed) {
    // An unset limit restricts nothing, and an unset box stays unset. In both cases the changed
    // flag keeps its value.
    if (!isSet(box) || !isSet(by)) return;
    Box cut = meet(box, by);
    // The negative extents left by disjoint boxes depend on the gap between them, so one fixed
    // empty value is stored instead.
    if (!isSet(cut)) cut = Box::emptyRect();
    if (!same(cut, box)) changed = true;
    box = cut;
}

// Boxes that merely share an edge meet as well, because their common part has zero width or height
// and so is set.
bool meets(const Box& rect, const Box& box) { return isSet(rect) && isSet(box) && isSet(meet(rect, box)); }

}  // namespace

// Always overwrites the version key, but fills in Title and Trapped only where the document has no
// usable value. Any property that cannot be written or removed ends the job with an error.
void CPDFOutputWriter::writePdfXInfo() {
    if (!m_docInfo) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    auto set = [&](const char* key, const char* text) {
        KPL::KPLString wide;
        if (!KPL::convertUTF8SysStringToKPLString(KPL::KPLSysString(text), wide) ||
            !m_docInfo->setProperty(1, key, KPL::PValue(wide)))
            fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    };
    set("GTS_PDFXVersion", m_info.pdfxPart == 1 ? "PDF/X-1a:2003" : "PDF/X-4");
    KPL::PValue value;
    // A missing title, one that is not a string and an empty one are all treated alike.
    if (!m_docInfo->getProperty(1, "Title", value) || value.getTag() != KPL::PValue::kString ||
        value.getString().empty())
        set("Title", "Untitled");
    bool trapped = false;
    if (m_docInfo->getProperty(1, "Trapped", value) && value.getTag() == KPL::PValue::kString) {
        const KPL::KPLSysString text = KPL::toUTF8SysString(value.getString());
        // The comparison is exact: "Unknown" or "true" does not count and is replaced by "False"
        // below.
        trapped = text == "True" || text == "False";
    }
    if (!trapped) set("Trapped", "False");
    for (const char* key : {"ViewArea", "ViewClip", "PrintArea", "PrintClip"})
        if (!m_docInfo->removeProperty(2, key)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

void CPDFOutputWriter::updateXmpForPdfX() {
    if (!m_xmp) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Part 4 is identified in the XMP as well as in the document information. For the other part
    // the XMP identification is taken out, leaving the GTS_PDFXVersion property set by
    // writePdfXInfo.
    if (m_info.pdfxPart == 4) {
        m_xmp->setPDFXVersion("PDF/X-4");
        m_xmp->ensureMediaManagementIds();
    } else {
        m_xmp->removePDFXIdentification();
    }
}

// Edits the given metadata in place. It needs an object store whose root is a dictionary; optional
// content and form are replaced by clones before they are changed.
void CPDFOutputWriter::prepareForPdfX(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata) {
    if (!metadata) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!metadata->objectStore) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFDictionary> catalog = KPL::dynamicCast<IPDFDictionary>(metadata->objectStore->getRoot());
    if (!catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const auto names = KPL::dynamicCast<IPDFDictionary>(metadata->objectStore->resolve(catalog->get("Names")));
    if (!m_options.retainEmbeddedFiles) {
        removeEmbeddedFiles(metadata, metadata->objectStore, catalog);
        if (names) names->remove("EmbeddedFiles");
    }
    if (names) names->remove("JavaScript");
    // Optional content goes from both places that hold it, the catalog dictionary and the metadata
    // member, so that the two agree.
    if (m_info.pdfxPart == 1) {
        catalog->remove("OCProperties");
        metadata->optionalContent.reset();
    } else if (metadata->optionalContent) {
        // The copy shares the caller's optional content: the changes go to a clone.
        metadata->optionalContent = metadata->optionalContent->clone();
        if (!metadata->optionalContent) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        normaliseOptionalContentConfigurations(metadata->optionalContent);
    }
    catalog->remove("AA");
    catalog->remove("OpenAction");
    if (metadata->form) {
        // The copy shares the caller's form: the changes go to a clone.
        metadata->form = metadata->form->clone();
        if (!metadata->form) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        removeFormFieldActions(metadata->form);
    }
    metadata->objectStores.clear();
    KPL::shared_ptr<IPDFArray> intents;
    if (!m_intents.empty()) {
        // Checked before the array is built: with intents supplied, the chosen one must bring a
        // profile. With none supplied, the default intent is built from the target colour space,
        // which must then exist.
        if (!findStandardOutputIntent()->getDestOutputProfile())
            failWith(KPL::KPL_ERR_PDFX_INCOMPATIBLE, __LINE__, "Provided Output Intent does not specify a profile");
        intents = makeOutputIntentsArray(m_intents, metadata->objectStore);
    } else {
        if (!m_options.targetColorSpace) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        intents = IPDFArray::create(0, false);
        intents->append(makeDefaultOutputIntents(m_options.targetColorSpace, "GTS_PDFX", metadata->objectStore));
    }
    catalog->put("OutputIntents", intents);
    // The catalog was edited directly through its dictionary, so the store has to be told that its
    // root changed.
    metadata->objectStore->markRootDirty();
}

// The order matters: the boxes are settled first, because the annotations are then kept or removed
// by the final bleed and trim boxes.
void CPDFOutputWriter::preparePageForPdfX(const KPL::shared_ptr<IPage>& page) {
    if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
    if (!content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    Box bleed = content->getBleedBox(), art = content->getContentBox(), trim = content->getTrimBox(),
        crop = content->getCropBox();
    const Box media(0, 0, page->getWidth(), page->getHeight());
    bool changed = false;
    // These three cases leave the page with no art box: with both set the trim box wins, with
    // neither the page's crop box becomes the trim box, and a lone art box is moved into the trim
    // box.
    if (isSet(trim) && isSet(art)) {
        art = Box::emptyRect();
        changed = true;
    } else if (!isSet(trim) && !isSet(art)) {
        trim = page->getCropBox();
        changed = true;
    }
    if (!isSet(trim) && isSet(art)) {
        trim = art;
        art = Box::emptyRect();
        changed = true;
    }
    // Outer boxes are cut before they serve as limits, so set boxes end up nested: trim in bleed,
    // bleed in crop, crop in media. With media 600 by 800, crop (0, 0, 500, 700), bleed (10, 10,
    // 580, 780) and trim (5, 5, 500, 700), bleed becomes (10, 10, 490, 690); trim is cut to (5, 5,
    // 495, 695) by crop and then to (10, 10, 490, 690) by bleed.
    limit(crop, media, changed);
    limit(trim, media, changed);
    limit(bleed, media, changed);
    limit(trim, crop, changed);
    limit(bleed, crop, changed);
    limit(trim, bleed, changed);
    // A page whose boxes already comply is not opened for editing here.
    if (changed) {
        KPL::shared_ptr<KPL::IDOMFixedPage> edited = page->edit();
        edited->setCropBox(crop);
        edited->setBleedBox(bleed);
        edited->setTrimBox(trim);
        edited->setContentBox(art);
        // The page's record was made before: it takes the boxes again when the page is packed.
        page->invalidateMetadata();
    }

    // The area annotations must stay out of: the bleed box, or the trim box when the page has no
    // bleed box.
    const Box printed = isSet(bleed) ? bleed : trim;
    for (const auto& annotation : page->getAnnotations()) {
        if (!annotation) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        bool remove = false;
        switch (annotation->getType()) {
        case IAnnotation::eATCircle: case IAnnotation::eATFileAttachment: case IAnnotation::eATFreeText:
        case IAnnotation::eATHighlight: case IAnnotation::eATInk: case IAnnotation::eATLine:
        case IAnnotation::eATLink: case IAnnotation::eATMovie: case IAnnotation::eATPopup:
        case IAnnotation::eATSound: case IAnnotation::eATSquare: case IAnnotation::eATSquiggly:
        case IAnnotation::eATStamp: case IAnnotation::eATStrikeOut: case IAnnotation::eATText:
        case IAnnotation::eATUnderline: case IAnnotation::eATWidget:
            // These kinds survive only when they lie wholly outside the printed area; one that
            // just touches its edge is removed.
            remove = meets(annotation->getRect(), printed);
            break;
        // Printer's marks are measured against the trim box instead, so they may stand in the
        // bleed margin.
        case IAnnotation::eATPrinterMark: remove = meets(annotation->getRect(), trim); break;
        // A kind not listed above is removed wherever it lies.
        default: remove = true; break;
        }
        if (remove) page->removeAnnotation(annotation);
    }
    // The annotations' images: their XMP and the alternate for printing.
    if (m_info.pdfxPart == 4) {
        if (!m_alternateImages.transform)
            failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Unexpected null alternate image processor");
        m_alternateImages.transform->transformPage(page, false, true);
    }

    auto* impl = dynamic_cast<CPage*>(page.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CPageLevelMetadata> metadata = impl->getWritablePageLevelMetadata();
    if (metadata && metadata->objectStore) {
        if (KPL::shared_ptr<IPDFObject> rootObject = metadata->objectStore->getRoot()) {
            auto dictionary = KPL::dynamicCast<IPDFDictionary>(rootObject);
            if (!dictionary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // The store is marked only when an entry was really removed, so an untouched page root
            // is not flagged as changed.
            if (dictionary->get("AA")) {
                dictionary->remove("AA");
                metadata->objectStore->markRootDirty();
            }
        }
    }
    removePageEmbeddedFiles(page);
}

void CPDFOutputWriter::cleanCatalogTableForPdfX(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) {
    if (!table) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (const PDFReferenceId& page : table->getPageOrder()) {
        KPL::shared_ptr<IPDFArray> annots = table->getPageAnnotsArray(page);
        if (!annots) continue;
        for (uint32_t i = 0; i < annots->getSize(); ++i) {
            PDFReferenceId reference{-1, -1};
            KPL::shared_ptr<IPDFDictionary> annotation = table->getPageAnnotation(page, i, reference);
            if (!annotation) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // Only the actions go; the annotation itself and its other entries, such as a
            // destination, stay.
            annotation->remove("AA");
            annotation->remove("A");
        }
    }
    int32_t depth = 0;
    std::set<PDFReferenceId> seen;
    // The walk starts from null and each call continues from the item before, with depth carried
    // along between calls.
    for (KPL::shared_ptr<IPDFReference> item = table->nextOutlineItem(nullptr, depth); item;
         item = table->nextOutlineItem(item, depth)) {
        // A repeated item means the outline links form a loop, so the walk ends here instead of
        // running forever.
        if (!seen.insert(item->getReference()).second) break;
        if (auto dictionary = KPL::dynamicCast<IPDFDictionary>(table->lookupIndirectObject(item)))
            dictionary->remove("A");
    }
    table->setFixedEntry(nullptr);
    KPL::shared_ptr<IPDFDictionary> catalog = table->getCatalog();
    if (!catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (auto form = KPL::dynamicCast<IPDFDictionary>(table->resolveIndirectObject(catalog->get("AcroForm"))))
        if (auto fields = KPL::dynamicCast<IPDFArray>(table->resolveIndirectObject(form->get("Fields")))) {
            std::set<const IPDFObject*> cleaned;
            cleanFormFieldKids(fields, table, cleaned, 0);
        }
    if (catalog->get("Version")) table->setCatalogEntry("Version", nullptr);
}

// Strips the actions from every field reachable through Kids, depth first. The cleaned set is
// shared by the whole recursion and tells fields apart by object address.
void CPDFOutputWriter::cleanFormFieldKids(const KPL::shared_ptr<IPDFArray>& array,
                                          const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table,
                                          std::set<const IPDFObject*>& cleaned, uint32_t depth) {
    if (!array || !table) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (depth > kMaxDepth) failWith(KPL::KPL_ERR_INVALID_PDF_OBJECT, __LINE__, "PDF objects nested too deeply");
    // The index advances only at the end of the body. Erasing entry 1 of three moves the third
    // into slot 1, which must then be read at the same index.
    for (uint32_t i = 0; i < array->getSize();) {
        KPL::shared_ptr<IPDFObject> entry = array->get(i);
        if (!entry) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (auto reference = KPL::dynamicCast<IPDFReference>(entry)) {
            entry = table->lookupIndirectObject(reference);
            // A reference to an object the table does not hold is dropped from the array, whereas
            // a null entry in the array itself is an error.
            if (!entry) {
                array->erase(i);
                continue;
            }
        }
        auto field = KPL::dynamicCast<IPDFDictionary>(entry);
        if (!field)
            failWith(KPL::KPL_ERR_PDFX_INCOMPATIBLE, __LINE__,
                     "Form field that is not a dictionary found when cleaning AcroForms");
        // A field met again (its own kid, or shared) was cleaned already. A
        // widget kid taken off its page leaves the tree afterwards, with the
        // widgets of the other standards (removeUnplacedWidgets).
        if (cleaned.insert(field.get()).second) {
            field->remove("A");
            field->remove("AA");
            if (auto kids = KPL::dynamicCast<IPDFArray>(table->resolveIndirectObject(field->get("Kids"))))
                cleanFormFieldKids(kids, table, cleaned, depth + 1);
        }
        ++i;
    }
}

}  // namespace TulnOrvo
