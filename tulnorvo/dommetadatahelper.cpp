// The DOM metadata helper: PDF annotation dictionaries to DOM annotations.
#include "dommetadatahelper.h"

#include <cstdio>
#include <cstring>

#include "domclassids.h"
#include "domcolorspace.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplstring.h"

namespace KPL {

using TulnOrvo::ePDFArray;
using TulnOrvo::ePDFBoolean;
using TulnOrvo::ePDFDictionary;
using TulnOrvo::ePDFInteger;
using TulnOrvo::ePDFName;
using TulnOrvo::ePDFReal;
using TulnOrvo::ePDFReference;
using TulnOrvo::ePDFStream;
using TulnOrvo::ePDFString;
using TulnOrvo::IPDFArray;
using TulnOrvo::IPDFBoolean;
using TulnOrvo::IPDFDictionary;
using TulnOrvo::IPDFInteger;
using TulnOrvo::IPDFName;
using TulnOrvo::IPDFObject;
using TulnOrvo::IPDFReference;
using TulnOrvo::IPDFStream;
using TulnOrvo::IPDFString;
using TulnOrvo::PDFReferenceId;

namespace {

// Turns the annotation dictionaries of a PDF page into DOM annotations, and PDF actions and
// destinations into DOM targets. After init, addDOMPageAnnotations picks a creator by subtype; the
// creator makes the annotation and its record, the common and markup parts add to that record, and
// the annotation is then initialised from it. Popups and replies are linked in a second pass, when
// the whole list has been read. Coordinates go from points with y upwards to DOM units with y
// downwards, 72 points being 96 units. Walks through nested actions and named destinations share
// the set m_walking and a depth limit.
constexpr double kDOMUnitsPerPoint = 96.0 / 72.0;
constexpr const char* kAdd = "KPL::CDOMMetadataHelper::addDOMPageAnnotations";
constexpr const char* kAction = "KPL::CDOMMetadataHelper::createIDOMTargetFromAction";

// A stream counts as a dictionary too, so the entries of sound and embedded file streams can be
// read through the same helpers.
bool isDictionary(const shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream);
}
// Does not follow references: an indirect number is refused here, so a caller that wants to accept
// one must resolve it first.
bool number(const shared_ptr<IPDFObject>& o, double& out) {
    return o && (o->getType() == ePDFInteger || o->getType() == ePDFReal) && o->getDouble(out);
}
// The bytes of a string or a name.
bool textOf(const shared_ptr<IPDFObject>& o, std::string& out) {
    // Leaves out untouched on failure, which lets callers pass a record field and keep its start
    // value. Like the number helpers it does not resolve references.
    if (!o || (o->getType() != ePDFString && o->getType() != ePDFName)) return false;
    KPLSysString s;
    if (!o->getString(s)) return false;
    out.assign(s.data(), s.size());
    return true;
}
// A failed conversion gives an empty string, not the part converted so far.
std::u16string wide(std::string_view utf8) {
    KPLString w;
    if (!convertUTF8SysStringToKPLString(utf8, w)) w.clear();
    return std::u16string(w.data(), w.size());
}
// The type is checked before the static_cast, and out is written only on success, so many callers
// ignore the result and keep the default already in their record.
bool boolean(const shared_ptr<IPDFObject>& o, bool& out) {
    if (!o || o->getType() != ePDFBoolean) return false;
    out = static_cast<const IPDFBoolean*>(o.get())->getValue();
    return true;
}
bool integer(const shared_ptr<IPDFObject>& o, int32_t& out) {
    if (!o || o->getType() != ePDFInteger) return false;
    out = static_cast<const IPDFInteger*>(o.get())->getValue();
    return true;
}
// In file coordinates y grows upwards, so y plus height is the upper edge; it becomes y = 0 in DOM
// space.
double top(const RectTmpl<double>& box) { return box.y + box.height; }
// A point of the file against the page box: left edge subtracted, flipped against the top edge.
void pointInDOMSpace(double x, double y, const RectTmpl<double>& box, double* out) {
    // For a box with x 10, y 20 and height 700, the point (82, 648) gives (82 - 10) * 4/3 = 96 and
    // (720 - 648) * 4/3 = 96.
    out[0] = (x - box.x) * kDOMUnitsPerPoint;
    out[1] = (top(box) - y) * kDOMUnitsPerPoint;
}
// Code 1 goes on; anything else is the member's failure.
template <class F>
bool guarded(F&& f) {
    // Runs a reader and turns a KPL error into false, so bad file data costs only the part being
    // read. Exceptions of other types pass through.
    try {
        return f();
    } catch (const IKPLError& e) {
        // A panic must not be taken for bad input, so it goes on to the caller.
        if (isPanic(e)) throw;
        return false;
    }
}

// One depth level of a walk over file data; refused when too deep or at an
// object met again, left when the scope goes.
class CWalkStep {
public:
    // The depth test comes first, so a step that is too deep does not enter the object into the
    // set. The insert then fails when an enclosing step already holds the same address.
    CWalkStep(std::set<const void*>& walking, const void* object, int depth)
        : m_walking(walking), m_object(object),
          m_ok(depth <= CDOMMetadataHelper::kMaxDepth && walking.insert(object).second) {}
    ~CWalkStep() {
        // Only the step that made the entry removes it. A refused step would otherwise erase the
        // entry of the enclosing step that still walks the object, and a loop would no longer be
        // noticed.
        if (m_ok) m_walking.erase(m_object);
    }
    bool ok() const { return m_ok; }

private:
    // Held by reference, so nested steps see each other's entries; the set must outlive the step.
    std::set<const void*>& m_walking;
    const void* m_object;
    bool m_ok;
};

template <class T>
shared_ptr<T> make(IKPLClassFactory* factory, const CClassID& id, const CClassParams* record = nullptr) {
    return createInstance<T>(factory, id, record);
}

}  // namespace

// Must succeed before annotations are added, as it fills the creator table. A null storage is
// accepted here, but then references resolve to null and addDOMPageAnnotations returns false.
bool CDOMMetadataHelper::init(IKPLClassFactory* factory, const shared_ptr<CPDFMetadataStorage>& storage,
                              const shared_ptr<IDOMCatalog>& catalog) {
    if (!factory || !catalog) {
        reportWarningMessage("KPL::CDOMMetadataHelper::init", "No Factory || Catalog?");
        return false;
    }
    m_factory = factory;
    m_storage = storage;
    m_catalog = catalog;
    registerAnnotationCreators();
    return true;
}

// Links each Subtype name to the member that builds it. The lookup compares exact bytes, so case
// matters, and a subtype without a row becomes an unsupported annotation. To add a kind, add its
// row here and a creator with the same signature.
void CDOMMetadataHelper::registerAnnotationCreators() {
    const std::pair<const char*, Creator> rows[] = {
        {"Caret", &CDOMMetadataHelper::createAnnotationCaret},
        {"Circle", &CDOMMetadataHelper::createAnnotationCircle},
        {"FileAttachment", &CDOMMetadataHelper::createAnnotationFileAttachment},
        {"FreeText", &CDOMMetadataHelper::createAnnotationFreeText},
        {"Highlight", &CDOMMetadataHelper::createAnnotationHighlight},
        {"Ink", &CDOMMetadataHelper::createAnnotationInk},
        {"Line", &CDOMMetadataHelper::createAnnotationLine},
        {"Link", &CDOMMetadataHelper::createAnnotationLink},
        {"Movie", &CDOMMetadataHelper::createAnnotationMovie},
        {"Polygon", &CDOMMetadataHelper::createAnnotationPolygon},
        {"PolyLine", &CDOMMetadataHelper::createAnnotationPolyLine},
        {"Popup", &CDOMMetadataHelper::createAnnotationPopup},
        {"PrinterMark", &CDOMMetadataHelper::createAnnotationPrinterMark},
        {"RichMedia", &CDOMMetadataHelper::createAnnotationRichMedia},
        {"Sound", &CDOMMetadataHelper::createAnnotationSound},
        {"Square", &CDOMMetadataHelper::createAnnotationSquare},
        {"Squiggly", &CDOMMetadataHelper::createAnnotationSquiggly},
        {"Stamp", &CDOMMetadataHelper::createAnnotationStamp},
        {"StrikeOut", &CDOMMetadataHelper::createAnnotationStrikeOut},
        {"Text", &CDOMMetadataHelper::createAnnotationText},
        {"TrapNet", &CDOMMetadataHelper::createAnnotationTrapNet},
        {"Underline", &CDOMMetadataHelper::createAnnotationUnderline},
        {"Watermark", &CDOMMetadataHelper::createAnnotationWatermark},
        {"Widget", &CDOMMetadataHelper::createAnnotationWidget},
        {"Redact", &CDOMMetadataHelper::createAnnotationRedaction},
    };
    // Assignment through the key means that a second init writes the same rows again without
    // making duplicates.
    for (const auto& [key, creator] : rows) m_creators[key] = creator;
}

// --- The page ---------------------------------------------------------------

bool CDOMMetadataHelper::addDOMPageAnnotations(const shared_ptr<IDOMFixedPage>& page, bool append, int firstIndex) {
    // Without append, a page that already has a manager is left alone and counts as done. With
    // append, the entries of Annots from firstIndex on are added to that manager. The page must
    // have a PDF reference as its source, since the storage looks up everything by it.
    if (!page || !m_factory) return false;
    shared_ptr<IPDFReference> pageReference = dynamicCast<IPDFReference>(page->getSourceReference());
    if (!pageReference) return false;
    try {
        shared_ptr<IDOMPageAnnotationManager> manager = page->getAnnotationManager();
        // Marks the end of what the manager held before this call, so the linking pass below can
        // leave those annotations as they are. It stays null for a new or empty manager.
        shared_ptr<IDOMAnnotation> lastExisting;
        if (manager) {
            if (!append) return true;
            auto e = manager->getAnnotations();
            shared_ptr<IDOMAnnotation> a;
            while (e->next(&a)) lastExisting = a;
        } else {
            manager = make<IDOMPageAnnotationManager>(m_factory, DOMClassID::CDOMPageAnnotationManager);
            if (!manager) return false;
            manager->setPageReference(pageReference);
        }
        // The storage learns of the manager before any annotation is built; if it refuses, the
        // page gets no new manager.
        if (!m_storage || !m_storage->setPageAnnotationManager(pageReference->getReference(), manager)) return false;
        // Built unbound: nothing of the build goes back into the PDF objects.
        if (append) manager->setPdfStorage(nullptr);

        shared_ptr<IPDFArray> annots = m_storage->getPageAnnotsArray(pageReference->getReference());
        const uint32_t count = annots ? annots->getSize() : 0;
        std::vector<shared_ptr<IDOMAnnotation>> popups;
        // A negative firstIndex counts as 0. With 5 entries and firstIndex 3, entries 3 and 4 are
        // read; a page without Annots has count 0 and skips the loop.
        for (uint32_t i = firstIndex > 0 ? uint32_t(firstIndex) : 0; i < count; ++i) {
            PDFReferenceId entry;  // unset for a direct dictionary
            shared_ptr<IPDFDictionary> dictionary = m_storage->getPageAnnotation(pageReference->getReference(), i, entry);
            // An entry without a dictionary is passed over, and the ones after it are still read.
            if (!dictionary) continue;
            // A malformed entry costs that annotation only.
            try {
                // The name is read through a reference if need be. Without a Subtype the name is
                // empty and the entry takes the unsupported path below.
                shared_ptr<IPDFName> subtype = getName(dictionary->get("Subtype"));
                std::string name = subtype ? std::string(subtype->getStringRef().data(), subtype->getStringRef().size())
                                           : std::string();
                shared_ptr<IDOMAnnotation> annotation;
                Record record;
                auto creator = subtype ? m_creators.find(name) : m_creators.end();
                if (creator != m_creators.end()) {
                    // A creator that returns false drops this entry only. Some creators have
                    // already reported a warning by then, others refuse quietly.
                    if (!(this->*creator->second)(annotation, record, dictionary, pageReference, page)) continue;
                } else {
                    // Unknown kinds are kept as annotations with their subtype name, so they still
                    // go through the common part and into the manager.
                    annotation = make<IDOMAnnotation>(m_factory, DOMClassID::CDOMAnnotationUnsupported);
                    if (!annotation) continue;
                    auto r = std::make_unique<IDOMAnnotationUnsupported::Data>();
                    r->subtypeName = name;
                    record = std::move(r);
                }
                CDOMAnnotationVault* vault = annotationVault(annotation.get());
                // The steps below write through the annotation, its record and its vault, so all
                // three must be there.
                if (!annotation || !record || !vault) continue;
                // The linking pass compares these references with the Popup and IRT entries of
                // other annotations, so the reference has to be set before that pass.
                vault->setPdfReference(IPDFReference::create(entry));
                // Common part, markup part and init run in this order because init takes the
                // record as finished. A failure in one of them skips the entry before the manager
                // sees it.
                if (!fillAnnotationCommonPart(pageReference, dictionary, annotation, record.get())) {
                    reportWarningMessage(kAdd, "Invalid annotation (common part)");
                    continue;
                }
                // Only annotations that report themselves as markup have a record of the markup
                // type, which the call checks again with a cast.
                if (annotation->isMarkup() && !fillAnnotationMarkupPart(dictionary, record.get(), vault)) {
                    reportWarningMessage(kAdd, "Invalid markup annotation");
                    continue;
                }
                if (!annotation->init(*record)) {
                    reportWarningMessage(kAdd, "Cannot initialize annotation");
                    continue;
                }
                // Popups are set aside instead of being appended. They reach the document only
                // through a markup annotation whose Popup entry names them; one that nobody names
                // is dropped.
                if (annotation->getAnnotationType() == eDOMAnnotPopup)
                    popups.push_back(annotation);
                else if (!manager->appendAnnotation(annotation))
                    reportWarningMessage(kAdd, "Cannot add annotation to manager");
            } catch (const IKPLError& e) {
                // An aborted job must not be taken for one malformed entry, so it leaves the loop.
                // The handler at the end of the method then returns false for it, while a panic
                // goes on to the caller.
                if (isPanic(e) || e.getErrorCode() == KPL_ERR_JOB_ABORTED) throw;
                reportWarningMessage(kAdd, "Cannot initialize annotation");
            }
        }

        // Popups and replies, wherever they stand in Annots.
        auto e = manager->getAnnotations();
        // The second pass starts only after the loop over Annots, because a markup entry may name
        // a popup or a reply target that stands later in the array.
        shared_ptr<IDOMAnnotation> a;
        // With A and B held before and C new, lastExisting is B: A is skipped, B sets past and is
        // skipped as well, and C is the first one linked. Without a lastExisting, linking starts
        // at once.
        bool past = !lastExisting;
        while (e->next(&a)) {
            if (!past) {
                past = a.get() == lastExisting.get();
                continue;
            }
            auto markup = dynamicCast<IDOMAnnotationMarkup>(a);
            CDOMAnnotationVault* vault = annotationVault(a.get());
            // Only markup annotations can own a popup or be a reply; the rest need no linking.
            if (!markup || !vault) continue;
            if (shared_ptr<IPDFReference> popupReference = vault->getPopupPdfReference()) {
                for (const shared_ptr<IDOMAnnotation>& found : popups) {
                    shared_ptr<IPDFReference> r = annotationVault(found.get())->getPdfReference();
                    // A popup without a reference can't be named by a parent, so it is passed over
                    // here.
                    if (!r || !(r->getReference() == popupReference->getReference())) continue;
                    // A new popup is made from the data of the one found, so two annotations that
                    // name the same popup each get an object with its own parent.
                    auto copy = make<IDOMAnnotationPopup>(m_factory, DOMClassID::CDOMAnnotationPopup, found->getData());
                    if (!copy) continue;
                    annotationVault(copy.get())->setPdfReference(popupReference);
                    vault->setVaultPopup(copy);
                    // The vault receives the popup as a shared pointer, while the popup receives
                    // its parent as a plain one.
                    copy->setParent(markup.get());
                }
            }
            // The result is not needed: a reply whose target is missing or refused stays in the
            // manager without the link.
            if (shared_ptr<IPDFReference> irt = vault->getInReplyToPdfReference()) resolveInReplyTo(manager, markup, irt);
        }
        // The storage is bound only now, when the links are made, so the changes of the build do
        // not go through it. The page gets the manager last, after the build has come to its end.
        manager->setPdfStorage(m_storage.get());
        page->setAnnotationManager(manager);
        return true;
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
}

bool CDOMMetadataHelper::resolveInReplyTo(const shared_ptr<IDOMPageAnnotationManager>& manager,
                                          const shared_ptr<IDOMAnnotationMarkup>& reply,
                                          const shared_ptr<IPDFReference>& inReplyTo) {
    // Finds the markup annotation that an IRT reference names among all those in the manager,
    // older ones included, and links the reply to it. False means that no link was made.
    CDOMAnnotationVault* replyVault = annotationVault(reply.get());
    if (!manager || !replyVault || !inReplyTo) return false;
    auto e = manager->getAnnotations();
    shared_ptr<IDOMAnnotation> a;
    while (e->next(&a)) {
        auto markup = dynamicCast<IDOMAnnotationMarkup>(a);
        CDOMAnnotationVault* vault = annotationVault(a.get());
        shared_ptr<IPDFReference> r = vault ? vault->getPdfReference() : nullptr;
        if (markup && r && r->getReference() == inReplyTo->getReference()) {
            // Replies hold their targets: a chain back to the reply would never be freed.
            shared_ptr<IDOMAnnotationMarkup> t = markup;
            // Follows the chain upwards from the proposed target. If B already replies to A and A
            // is now to reply to B, the walk goes from B to A, meets the reply itself and refuses.
            // A reply to itself is caught in the first round.
            for (int depth = 0; t && depth <= kMaxDepth; ++depth, t = t->getInReplyTo())
                if (t.get() == reply.get()) return false;
            // The loop ended by depth and not at the end of the chain, so it can't be told whether
            // the chain comes back; such a link is refused.
            if (t) return false;
            replyVault->setVaultInReplyTo(markup);
            return true;
        }
    }
    // No markup annotation here has that reference, for instance because its entry was dropped or
    // is of another kind.
    return false;
}

RectTmpl<double> CDOMMetadataHelper::pageBoxOf(const shared_ptr<IPDFReference>& page,
                                               const shared_ptr<IDOMFixedPage>& fixedPage) const {
    // The negative height marks a box that could not be had.
    RectTmpl<double> box = m_storage && page ? m_storage->getPageBox(page->getReference())
                                             : RectTmpl<double>{0, 0, -1, -1};
    // The fixed page measures in DOM units and the box in points, so its size is divided first: a
    // height of 1056 becomes 792, and the readers multiply it back. Without a page the negative
    // box is returned as it is.
    if (box.height < 0 && fixedPage)
        box = RectTmpl<double>(0, 0, fixedPage->getWidth() / kDOMUnitsPerPoint, fixedPage->getHeight() / kDOMUnitsPerPoint);
    return box;
}

// --- Readers ----------------------------------------------------------------

shared_ptr<IPDFObject> CDOMMetadataHelper::resolve(const shared_ptr<IPDFObject>& value) const {
    // Direct values and null come back unchanged, so callers can pass the result of get() without
    // a test. A reference with no storage to look it up gives null.
    if (!value || value->getType() != ePDFReference) return value;
    return m_storage ? m_storage->resolveIndirectObject(value) : nullptr;
}
shared_ptr<IPDFArray> CDOMMetadataHelper::getArray(const shared_ptr<IPDFObject>& value) const {
    // The typed getters share one pattern: resolve, check the type, then cast. Missing and
    // mistyped entries both come back as null, so callers can't tell them apart.
    shared_ptr<IPDFObject> o = resolve(value);
    return o && o->getType() == ePDFArray ? dynamicCast<IPDFArray>(o) : nullptr;
}
shared_ptr<IPDFDictionary> CDOMMetadataHelper::getDictionary(const shared_ptr<IPDFObject>& value) const {
    shared_ptr<IPDFObject> o = resolve(value);
    // Streams pass as well, since isDictionary accepts them.
    return isDictionary(o) ? dynamicCast<IPDFDictionary>(o) : nullptr;
}
shared_ptr<IPDFName> CDOMMetadataHelper::getName(const shared_ptr<IPDFObject>& value) const {
    shared_ptr<IPDFObject> o = resolve(value);
    // Strict about the type: a string is not taken as a name, nor a name as a string in getString.
    return o && o->getType() == ePDFName ? dynamicCast<IPDFName>(o) : nullptr;
}
shared_ptr<IPDFString> CDOMMetadataHelper::getString(const shared_ptr<IPDFObject>& value) const {
    shared_ptr<IPDFObject> o = resolve(value);
    return o && o->getType() == ePDFString ? dynamicCast<IPDFString>(o) : nullptr;
}

std::u16string CDOMMetadataHelper::getTextString(const IPDFString& string) {
    try {
        // Asks for the text as UTF-8 first. If that throws, the raw bytes are tried as UTF-8, and
        // if these can't be converted either, the result is empty and not an error.
        KPLSysString utf8 = string.getUTF8Text();
        return wide(std::string_view(utf8.data(), utf8.size()));
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        const KPLSysString& raw = string.getStringRef();
        return wide(std::string_view(raw.data(), raw.size()));
    }
}

// Reads a rectangle given by two opposite corners in either order. With the page box 0 0 612 792,
// the array [108 720 36 648] gives left 36, right 108, bottom 648 and upper 720, which become x
// 48, y 96, width 96 and height 96.
bool CDOMMetadataHelper::readRect(RectTmpl<double>& out, const shared_ptr<IPDFArray>& array,
                                  const RectTmpl<double>& pageBox) {
    double v[4];
    if (!readNumbers(v, 4, array)) return false;
    const double left = std::min(v[0], v[2]), right = std::max(v[0], v[2]);
    const double bottom = std::min(v[1], v[3]), upper = std::max(v[1], v[3]);
    out.x = (left - pageBox.x) * kDOMUnitsPerPoint;
    // The upper edge of the file becomes the DOM y, because the DOM rectangle starts at its top
    // left corner.
    out.y = (top(pageBox) - upper) * kDOMUnitsPerPoint;
    out.width = (right - left) * kDOMUnitsPerPoint;
    out.height = (upper - bottom) * kDOMUnitsPerPoint;
    return true;
}

// The number of elements picks the colour space: 1 is gray, 3 is RGB, 4 is CMYK, and 2 or more
// than 4 are refused. On failure out keeps its value, so most callers ignore the result and treat
// the colour as absent.
bool CDOMMetadataHelper::createColorFromArray(shared_ptr<IDOMColor>& out, const shared_ptr<IPDFArray>& array) const {
    if (!array) return false;
    const uint32_t n = array->getSize();
    shared_ptr<IDOMColorSpace> space;
    // An empty array takes the RGB path too; the loop below then sets nothing and all components
    // stay 0.
    if (n == 0 || n == 3)
        space = IDOMColorSpaceDeviceRGB::create(m_factory);
    else if (n == 1)
        space = IDOMColorSpaceDeviceGray::create(m_factory);
    else if (n == 4)
        space = IDOMColorSpaceDeviceCMYK::create(m_factory);
    else
        return false;
    // Making the colour may throw; the guard turns that into a refused colour.
    return guarded([&] {
        // A component that is no number stays at zero, the space's start.
        double c[32] = {};
        for (uint32_t i = 0; i < n; ++i) {
            double d = 0;
            // The value goes through float on purpose of precision: 0.1 is kept as the nearest
            // float, about 0.1000000015.
            if (number(array->get(i), d)) c[i] = double(float(d));
        }
        shared_ptr<IDOMColor> color = IDOMColor::createWith32Components(m_factory, space, 1.0, c);
        if (!color) return false;
        out = color;
        return true;
    });
}

// The array must have exactly n elements, each a direct number. Values are collected in a vector
// first, so a bad element in the middle leaves out unchanged.
bool CDOMMetadataHelper::readNumbers(double* out, uint32_t n, const shared_ptr<IPDFArray>& array) {
    if (!out || !array || array->getSize() != n) return false;
    std::vector<double> v(n);
    for (uint32_t i = 0; i < n; ++i)
        if (!number(array->get(i), v[i])) return false;
    std::copy(v.begin(), v.end(), out);
    return true;
}

bool CDOMMetadataHelper::readPoint(double* out, const shared_ptr<IPDFArray>& array) {
    // The two numbers are returned as they stand, without the change to DOM space; the icon
    // alignment needs them like that.
    return readNumbers(out, 2, array);
}

namespace {
bool readGroups(const shared_ptr<IPDFArray>& array, const RectTmpl<double>& box, uint32_t group,
                std::vector<double>& out) {
    // Cleared first and filled only at the end, so out is empty after a failure.
    out.clear();
    if (!array) return false;
    // The division drops a surplus at the end: 10 numbers in groups of 8 make one group, and the
    // last 2 are ignored. Less than one whole group is a failure.
    const uint32_t count = array->getSize() / group;
    if (count == 0) return false;
    std::vector<double> values(size_t(count) * group);
    // Groups only decide how many numbers are taken; the values are converted pair by pair. Both
    // group sizes in use, 2 and 8, are even, so a pair can't cross the end.
    for (uint32_t i = 0; i + 1 < count * group; i += 2) {
        double x, y;
        // One element that is no number spoils the whole list, since skipping it would shift the
        // points after it.
        if (!number(array->get(i), x) || !number(array->get(i + 1), y)) return false;
        pointInDOMSpace(x, y, box, &values[i]);
    }
    out = std::move(values);
    return true;
}
}  // namespace

bool CDOMMetadataHelper::readVertices(const shared_ptr<IPDFArray>& array, const RectTmpl<double>& pageBox,
                                      std::vector<double>& out) {
    return readGroups(array, pageBox, 2, out);
}

bool CDOMMetadataHelper::readQuadPoints(const shared_ptr<IPDFArray>& array, const RectTmpl<double>& pageBox,
                                        std::vector<double>& out) {
    // A quadrilateral is four points, thus 8 numbers. Their order is kept as the file gives it.
    return readGroups(array, pageBox, 8, out);
}

bool CDOMMetadataHelper::readBorderArray(shared_ptr<IDOMAnnotationBorder>& out,
                                         const shared_ptr<IPDFDictionary>& dictionary) const {
    // Reads the array form: two corner radii, the width and, if present, a dash array.
    shared_ptr<IPDFArray> border = getArray(dictionary->get("Border"));
    if (!border) return false;
    out = make<IDOMAnnotationBorder>(m_factory, DOMClassID::CDOMAnnotationBorder);
    // By now out already holds a new border, so after a false result it must not be used. The
    // common part passes a local variable for this reason.
    if (!out || border->getSize() < 3) return false;
    double v[3];
    for (uint32_t i = 0; i < 3; ++i)
        if (!number(border->get(i), v[i])) return false;
    // Radii and width are stored as the file gives them, without the 4/3 scale that coordinates
    // get.
    out->setHorizontalCornerRadius(v[0]);
    out->setVerticalCornerRadius(v[1]);
    out->setWidth(v[2]);
    if (border->getSize() > 3) {
        shared_ptr<IPDFObject> dash = border->get(3);
        auto dashes = dash && dash->getType() == ePDFArray ? dynamicCast<IPDFArray>(dash) : nullptr;
        KPL::CKPLVector<double> values;
        // An empty dash array, or one with other things than numbers, is ignored and the border
        // keeps its start style; the border as a whole is still accepted.
        if (dashes && dashes->getSize() > 0 && dashes->getNumbers(values)) {
            out->setDashArray(uint32_t(values.size()), values.data());
            // 1 is the same value that readBorderStyle gives for the letter D.
            out->setStyle(1);
        }
    }
    return true;
}

bool CDOMMetadataHelper::readBorderStyle(shared_ptr<IDOMAnnotationBorder>& out,
                                         const shared_ptr<IPDFDictionary>& dictionary) const {
    // Reads the dictionary form. Absent W and S entries leave the values a new border starts with.
    shared_ptr<IPDFDictionary> bs = getDictionary(dictionary->get("BS"));
    if (!bs) return false;
    out = make<IDOMAnnotationBorder>(m_factory, DOMClassID::CDOMAnnotationBorder);
    if (!out) return false;
    double w;
    if (number(bs->get("W"), w)) out->setWidth(w);
    shared_ptr<IPDFObject> s = bs->get("S");
    std::string style;
    if (s && s->getType() == ePDFName && textOf(s, style) && style.size() == 1) {
        static constexpr char kStyles[] = "SDBIU";
        // The position in the list is the style: S 0, D 1, B 2, I 3, U 4. The test of *p is needed
        // because strchr also finds the closing zero, so a name made of one zero byte would
        // otherwise give 5.
        if (const char* p = std::strchr(kStyles, style[0]); p && *p) out->setStyle(int32_t(p - kStyles));
    }
    shared_ptr<IPDFObject> d = bs->get("D");
    if (d && d->getType() == ePDFArray) {
        auto dashes = dynamicCast<IPDFArray>(d);
        KPL::CKPLVector<double> values;
        // Here an empty or malformed dash array makes the reader return false, unlike in
        // readBorderArray. The common part then goes on to the Border entry.
        if (dashes->getSize() == 0 || !dashes->getNumbers(values)) return false;
        out->setDashArray(uint32_t(values.size()), values.data());
    }
    return true;
}

bool CDOMMetadataHelper::readBorderEffect(DOMAnnotationBorderEffect& out,
                                          const shared_ptr<IPDFDictionary>& dictionary) const {
    shared_ptr<IPDFDictionary> be = getDictionary(dictionary->get("BE"));
    // False means only that there is no BE dictionary. Unknown styles and a missing intensity keep
    // the values already in out.
    if (!be) return false;
    std::string s;
    shared_ptr<IPDFObject> style = be->get("S");
    if (style && style->getType() == ePDFName && textOf(style, s) && s == "C") out.style = 1;
    double i;
    if (number(be->get("I"), i)) out.intensity = i;
    return true;
}

bool CDOMMetadataHelper::readAppearanceCharacteristics(shared_ptr<IDOMAnnotationWidgetAppearanceCharacteristics>& out,
                                                       const shared_ptr<IPDFDictionary>& dictionary) const {
    // The MK dictionary is optional, and so is each entry in it. The values are gathered in a
    // local record, and out is set only after init has accepted it.
    shared_ptr<IPDFDictionary> mk = getDictionary(dictionary->get("MK"));
    if (!mk) return false;
    auto made = make<IDOMAnnotationWidgetAppearanceCharacteristics>(
        m_factory, DOMClassID::CDOMAnnotationWidgetAppearanceCharacteristics);
    if (!made) return false;
    IDOMAnnotationWidgetAppearanceCharacteristics::Data r;
    // Resolved by hand because integer() does not follow references; a failure keeps the rotation
    // the record starts with.
    integer(resolve(mk->get("R")), r.rotation);
    createColorFromArray(r.borderColor, getArray(mk->get("BC")));
    createColorFromArray(r.backgroundColor, getArray(mk->get("BG")));
    // The order fixes the slots: CA goes to caption 0, RC to 1 and AC to 2.
    const char* captions[] = {"CA", "RC", "AC"};
    for (int i = 0; i < 3; ++i)
        if (shared_ptr<IPDFString> s = getString(mk->get(captions[i]))) r.captions[i] = getTextString(*s);
    if (shared_ptr<IPDFDictionary> fit = getDictionary(mk->get("IF"))) {
        std::string t;
        shared_ptr<IPDFObject> sw = fit->get("SW");
        // Only the first letter decides: B gives 1, S gives 2, N gives 3, and anything else, A
        // included, gives 0. Without a name here the record keeps its own value.
        if (sw && sw->getType() == ePDFName && textOf(sw, t))
            r.iconFit.scaleWhen = t.empty() ? 0 : t[0] == 'B' ? 1 : t[0] == 'N' ? 3 : t[0] == 'S' ? 2 : 0;
        shared_ptr<IPDFObject> s = fit->get("S");
        // Only the name A gives 0. A missing entry, another name or another type gives 1, so this
        // field is always written when there is an IF dictionary.
        r.iconFit.scaleType = s && s->getType() == ePDFName && textOf(s, t) && t == "A" ? 0 : 1;
        double a[2];
        // The alignment is taken only as a whole; with one number or three the record keeps its
        // own pair.
        if (readPoint(a, getArray(fit->get("A")))) r.iconFit.alignment[0] = a[0], r.iconFit.alignment[1] = a[1];
        boolean(fit->get("FB"), r.iconFit.fitBounds);
    }
    integer(resolve(mk->get("TP")), r.textPosition);
    if (!made->init(r)) return false;
    out = made;
    return true;
}

// --- Common and markup parts ------------------------------------------------

bool CDOMMetadataHelper::fillAnnotationCommonPart(const shared_ptr<IPDFReference>& pageReference,
                                                  const shared_ptr<IPDFDictionary>& dictionary,
                                                  const shared_ptr<IDOMAnnotation>& annotation,
                                                  IDOMAnnotation::Data* record) {
    // Fills the entries that each kind of annotation may have. A usable Rect is the only one
    // required; a missing or mistyped entry otherwise leaves the record's default.
    if (!record || !dictionary) return false;
    return guarded([&] {
        // The box comes from the storage alone here, as no fixed page is at hand for the fallback.
        const RectTmpl<double> box = pageBoxOf(pageReference, nullptr);
        if (!readRect(record->rectangle, getArray(dictionary->get("Rect")), box)) {
            reportWarningMessage("KPL::CDOMMetadataHelper::fillAnnotationCommonPart",
                                 "Invalid annotation /Rect dictionary entry");
            return false;
        }
        if (auto s = getString(dictionary->get("Contents"))) record->contents = getTextString(*s);
        if (auto s = getString(dictionary->get("NM"))) record->name = getTextString(*s);
        if (auto s = getString(dictionary->get("M"))) record->modificationDate = getTextString(*s);
        int32_t v;
        // The flags are a bit set, so a negative integer is taken over bit by bit as unsigned.
        if (integer(dictionary->get("F"), v)) record->flags = uint32_t(v);
        integer(dictionary->get("StructParent"), record->structParent);
        createColorFromArray(record->color, getArray(dictionary->get("C")));
        textOf(dictionary->get("AS"), record->appearanceState);
        // A border a creator read stays; otherwise "BS" wins over "Border", for
        // every kind (a link's "BS" /W 0 is no border, not the default one).
        if (!record->border) {
            // Both readers may leave a half-read border in their out argument when they fail, so
            // they work on this local, and the record gets it only after a success.
            shared_ptr<IDOMAnnotationBorder> border;
            if (readBorderStyle(border, dictionary) || readBorderArray(border, dictionary)) record->border = border;
        }
        shared_ptr<IPDFDictionary> ap = getDictionary(dictionary->get("AP"));
        shared_ptr<IDOMAnnotationAppearanceManager> manager = ap ? annotation->getAppearanceManager() : nullptr;
        // An annotation without appearances is complete at this point.
        if (!manager) return true;
        // Adds one appearance stream: the object number leads to an id in the catalog, the id to
        // an object, and that object must be a DOM form. If one step fails, this appearance is
        // left out and the annotation stays valid.
        auto add = [&](uint32_t kind, const shared_ptr<IPDFObject>& reference, std::string state) {
            auto r = dynamicCast<IPDFReference>(reference);
            if (!r) return;
            const uint64_t id = m_catalog->findIdForObjectRef(r->getObjectNumber(), r->getGeneration(), false);
            shared_ptr<IRCObject> object;
            if (id == 0 || !m_catalog->getObject(id, object)) return;
            auto form = dynamicCast<IDOMForm>(object);
            if (!form) return;
            auto appearance = make<IDOMAnnotationAppearance>(m_factory, DOMClassID::CDOMAnnotationAppearance);
            if (!appearance) return;
            IDOMAnnotationAppearance::Data d;
            d.objectNumber = r->getObjectNumber();
            d.generation = r->getGeneration();
            d.form = form;
            // The state name is moved in together with the appearance. An empty state marks an
            // entry that had one stream and no states.
            if (appearance->init(d)) manager->addAppearance(kind, {appearance, std::move(state)});
        };
        auto addStates = [&](uint32_t kind, const shared_ptr<IPDFDictionary>& states) {
            for (auto it = states->begin(); !(it == states->end()); ++it) {
                shared_ptr<IPDFObject> value = it.getValue();
                shared_ptr<IPDFName> key = it.getKey();
                // Each state must be a reference, because the catalog is searched by object
                // number; a value written directly in the dictionary has none.
                if (!value || value->getType() != ePDFReference || !key) continue;
                const KPLSysString& k = key->getStringRef();
                add(kind, value, std::string(k.data(), k.size()));
            }
        };
        // The position is the kind number handed to the manager: N is 0, R is 1 and D is 2.
        const char* kinds[] = {"N", "R", "D"};
        for (uint32_t kind = 0; kind < 3; ++kind) {
            shared_ptr<IPDFObject> entry = ap->get(kinds[kind]);
            if (!entry) continue;
            if (entry->getType() == ePDFDictionary) {
                addStates(kind, dynamicCast<IPDFDictionary>(entry));
            } else if (entry->getType() == ePDFReference) {
                // A reference may lead to a dictionary of states or to a single stream, and only
                // the resolved object shows which. If N leads to a dictionary with On and Off, two
                // appearances with these state names are added; if it leads to a stream, one with
                // an empty state.
                shared_ptr<IPDFObject> target = resolve(entry);
                if (target && target->getType() == ePDFDictionary)
                    addStates(kind, dynamicCast<IPDFDictionary>(target));
                else
                    add(kind, entry, std::string());
            }
        }
        return true;
    });
}

bool CDOMMetadataHelper::fillAnnotationMarkupPart(const shared_ptr<IPDFDictionary>& dictionary,
                                                  IDOMAnnotation::Data* record, CDOMAnnotationVault* vault) {
    // The record must really be of the markup type. The cast fails when class and record do not
    // fit together, and the caller then drops the entry.
    auto* m = dynamic_cast<IDOMAnnotationMarkup::Data*>(record);
    if (!m || !dictionary || !vault) return false;
    return guarded([&] {
        if (auto s = getString(dictionary->get("T"))) m->title = getTextString(*s);
        if (auto s = getString(dictionary->get("RC"))) m->richContents = getTextString(*s);
        if (auto s = getString(dictionary->get("CreationDate"))) m->creationDate = getTextString(*s);
        if (auto s = getString(dictionary->get("Subj"))) m->subject = getTextString(*s);
        // A missing or indirect opacity leaves the value the record starts with.
        number(dictionary->get("CA"), m->opacity);
        textOf(resolve(dictionary->get("IT")), m->intent);
        std::string rt;
        if (textOf(resolve(dictionary->get("RT")), rt)) {
            // Other reply types set nothing, so the vault keeps what it had.
            if (rt == "R") vault->setVaultReplyType(0);
            if (rt == "Group") vault->setVaultReplyType(1);
        }
        shared_ptr<IPDFObject> popup = dictionary->get("Popup");
        // Only a reference can be matched with a popup later. The reference is noted here, and the
        // second pass of addDOMPageAnnotations looks for the popup.
        if (popup && popup->getType() == ePDFReference) {
            // Set as soon as the entry is there, before it is known whether the popup can be
            // found.
            m->hasPopup = true;
            vault->setPopupPdfReference(dynamicCast<IPDFReference>(popup));
        } else {
            m->hasPopup = false;
            vault->setVaultPopup(nullptr);
        }
        shared_ptr<IPDFObject> irt = dictionary->get("IRT");
        // Noted for the second pass as well, since the target may not have been read yet.
        if (irt && irt->getType() == ePDFReference) vault->setInReplyToPdfReference(dynamicCast<IPDFReference>(irt));
        return true;
    });
}

// --- File-spec dictionaries ----------------------------------------------------

namespace {
// The order is a ranking: the first key that holds a string wins, so F goes before UF.
constexpr const char* kFileKeys[] = {"F", "UF", "DOS", "Unix", "Mac"};
}

bool CDOMMetadataHelper::findFileSpecString(const shared_ptr<IPDFDictionary>& dictionary,
                                            shared_ptr<IPDFDictionary>& found, std::string& key,
                                            shared_ptr<IPDFString>& name) const {
    // Gives each search its own set, which only grows while the search runs. A dictionary reached
    // a second time had nothing to offer the first time, so it need not be searched again.
    std::set<const void*> seen;
    return findFileSpecStringAt(dictionary, found, key, name, seen, 0);
}

bool CDOMMetadataHelper::findFileSpecStringAt(const shared_ptr<IPDFDictionary>& dictionary,
                                              shared_ptr<IPDFDictionary>& found, std::string& key,
                                              shared_ptr<IPDFString>& name, std::set<const void*>& seen,
                                              int depth) const {
    // A dictionary nested in itself ends the search there.
    if (!dictionary || depth > kMaxDepth || !seen.insert(dictionary.get()).second) return false;
    // All keys of this dictionary are tried for a string before any nested dictionary is entered,
    // so a name at this level beats one further down.
    for (const char* k : kFileKeys)
        if (shared_ptr<IPDFString> s = getString(dictionary->get(k))) {
            // Found is the dictionary that holds the string, perhaps a nested one. The caller
            // needs it together with the key, as the EF dictionary is looked up there.
            found = dictionary, key = k, name = s;
            return true;
        }
    for (const char* k : kFileKeys)
        if (shared_ptr<IPDFDictionary> inner = getDictionary(dictionary->get(k)))
            if (findFileSpecStringAt(inner, found, key, name, seen, depth + 1)) return true;
    return false;
}

shared_ptr<IFileSpec> CDOMMetadataHelper::createFileSpecFromDict(const shared_ptr<IPDFDictionary>& dictionary) const {
    shared_ptr<IPDFDictionary> found;
    std::string key;
    shared_ptr<IPDFString> name;
    // No name at any level means no file spec; callers get null.
    if (!findFileSpecString(dictionary, found, key, name)) return nullptr;
    return createFileSpecFromDictEntry(key, *name, found);
}

shared_ptr<IFileSpec> CDOMMetadataHelper::createFileSpecFromDictEntry(const std::string& key, const IPDFString& name,
                                                                      const shared_ptr<IPDFDictionary>& dictionary) const {
    try {
        // The file name stays as the bytes of the string; it is not converted here.
        const KPLSysString& fileName = name.getStringRef();
        shared_ptr<IPDFDictionary> ef = getDictionary(dictionary->get("EF"));
        // Without an EF dictionary nothing is embedded, and the result is a plain reference by
        // name.
        if (!ef) {
            IFileSpecAsFileReference::Data r;
            r.fileName = fileName;
            return make<IFileSpecAsFileReference>(m_factory, IFileSpecAsFileReference::classID, &r);
        }
        shared_ptr<IPDFDictionary> file = getDictionary(ef->get(key));
        // The embedded entry is looked up first under the key that gave the name, such as UF, and
        // then under F.
        if (!file) file = getDictionary(ef->get("F"));
        // An EF dictionary with neither entry gives null and is not turned into a plain reference.
        if (!file) {
            reportWarningMessage("KPL::CDOMMetadataHelper::createFileSpecFromDictEntry",
                                 "Warning: CDOMMetadataHelper: Embedded File spec dict entry missing");
            return nullptr;
        }
        IFileSpecAsEmbeddedData::Data r;
        r.fileName = fileName;
        // The subtype of the embedded file is its media type. It and the values in Params are
        // optional and leave the record as it was when absent.
        if (shared_ptr<IPDFName> subtype = getName(file->get("Subtype"))) r.mimeType = subtype->getStringRef();
        if (shared_ptr<IPDFDictionary> params = getDictionary(file->get("Params"))) {
            if (auto s = getString(params->get("CreationDate"))) r.creationDate = s->getStringRef();
            if (auto s = getString(params->get("ModDate"))) r.modDate = s->getStringRef();
            if (auto s = getString(params->get("CheckSum"))) r.checkSum = s->getStringRef();
            int32_t size;
            if (integer(resolve(params->get("Size")), size)) r.size = size;
        }
        shared_ptr<IPDFObject> data = resolve(ef->get("F"));
        if (data && data->getType() == ePDFStream)
            r.stream = static_cast<const IPDFStream*>(data.get())->getRandomAccessStream();
        return make<IFileSpecAsEmbeddedData>(m_factory, IFileSpecAsEmbeddedData::classID, &r);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return nullptr;
    }
}

// --- Targets ----------------------------------------------------------------

bool CDOMMetadataHelper::createTargetFromEntry(shared_ptr<IDOMTarget>& out,
                                               const shared_ptr<IPDFDictionary>& dictionary, std::string_view key) {
    // Starts at depth 0; nested calls pass their depth on.
    return targetFromEntryAt(out, dictionary, key, 0);
}

bool CDOMMetadataHelper::targetFromEntryAt(shared_ptr<IDOMTarget>& out, const shared_ptr<IPDFDictionary>& dictionary,
                                           std::string_view key, int depth) {
    if (!dictionary) return false;
    // The entry under key goes before the destination entries. If it is there but is no
    // dictionary, the call fails and does not fall back to them.
    if (shared_ptr<IPDFObject> entry = dictionary->get(key)) {
        shared_ptr<IPDFDictionary> action = getDictionary(entry);
        if (!action) return false;
        // An action with a Next entry becomes an array of all actions in the chain. The array
        // starts with this action itself, as the walk begins at it and not at its successor.
        if (action->get("Next")) {
            auto actions = make<IDOMActionArray>(m_factory, DOMClassID::CDOMActionArray);
            if (!actions) return false;
            // No walk step is opened here for the action, because addActionTargetsAt opens one for
            // the same object; a second step would be refused and the array would stay empty.
            const bool ok = addActionTargetsAt(actions, action, depth + 1);
            if (ok) out = actions;
            return ok;
        }
        // Marks the action for as long as its target is built, so a destination that leads back to
        // it is refused.
        CWalkStep step(m_walking, action.get(), depth);
        return step.ok() && createIDOMTargetFromAction(out, action);
    }
    // Dest is looked at before D. The dictionary found for a named destination usually has only D,
    // so it ends up there.
    shared_ptr<IPDFObject> destination = dictionary->get("Dest");
    if (!destination) destination = dictionary->get("D");
    return destination && targetFromDestinationAt(out, destination, depth + 1);
}

bool CDOMMetadataHelper::createIDOMTargetFromAction(shared_ptr<IDOMTarget>& out,
                                                    const shared_ptr<IPDFDictionary>& action) {
    if (!action) return false;
    // Errors from any of the action types below end as false.
    return guarded([&] {
        shared_ptr<IPDFObject> s = action->get("S");
        std::string type;
        if (!s || s->getType() != ePDFName || !textOf(s, type)) return false;
        // This method has no depth of its own, so the number of steps still open stands in for it.
        // A chain of actions and destinations that feeds itself therefore runs into the limit.
        if (type == "GoTo") return targetFromDestinationAt(out, action->get("D"), int(m_walking.size()) + 1);
        if (type == "GoToR") {
            reportWarningMessage(kAction, "Warning: CDOMMetadataHelper: PDF GoToR operation unsupported in Launch action");
            // Success without a target: out is not set. Callers have to check the target as well
            // as the result, as addActionTargetsAt and createAnnotationLink do.
            return true;
        }
        if (type == "Launch") {
            // The action dictionary itself is searched, so its file may be a string or a file spec
            // dictionary one level down.
            shared_ptr<IFileSpec> spec = createFileSpecFromDict(action);
            if (!spec) {
                reportWarningMessage(kAction, "CDOMMetadataHelper: Invalid FileSpec in Launch action");
                return false;
            }
            auto reference = dynamicCast<IFileSpecAsFileReference>(spec);
            // Embedded data can't be launched by name, so only a plain file reference goes on.
            if (!reference) {
                reportWarningMessage(kAction, "CDOMMetadataHelper: Unsupported FileSpec type in Launch action");
                return false;
            }
            bool newWindow = false;
            // Remembered apart from the value, so that a missing NewWindow leaves the setting
            // untouched instead of writing false.
            const bool hasNewWindow = boolean(action->get("NewWindow"), newWindow);
            auto launch = make<IDOMActionLaunch>(m_factory, DOMClassID::CDOMActionLaunch);
            if (launch) {
                KPLSysString file;
                if (!reference->getFileName(file)) return false;
                launch->setFile(wide(std::string_view(file.data(), file.size())));
                if (hasNewWindow) launch->setNewWindow(newWindow);
                out = launch;
                return true;
            }
        }
        if (type == "URI") {
            shared_ptr<IPDFString> uri = getString(action->get("URI"));
            if (!uri) return false;
            const KPLSysString& bytes = uri->getStringRef();
            std::string address(bytes.data(), bytes.size());
            // An address without any colon gets the http scheme put in front. One with a colon,
            // such as a mailto address, stays as it is.
            if (address.find(':') == std::string::npos) address.insert(0, "http://");
            auto target = make<IDOMExternalTarget>(m_factory, DOMClassID::CDOMExternalTarget);
            if (!target) return false;
            target->setAddress(address);
            out = target;
            return true;
        }
        char message[2048];
        // A longer type name is cut by the size limit, so the message always fits and ends with a
        // zero.
        std::snprintf(message, sizeof message, "Unknown action type %s", type.c_str());
        reportWarningMessage(kAction, message);
        return false;
    });
}

bool CDOMMetadataHelper::addActionTargets(const shared_ptr<IDOMActionArray>& actions,
                                          const shared_ptr<IPDFObject>& value) {
    // Starts at depth 0, for a single action, a reference to one or an array of them.
    return addActionTargetsAt(actions, value, 0);
}

bool CDOMMetadataHelper::addActionTargetsAt(const shared_ptr<IDOMActionArray>& actions,
                                            const shared_ptr<IPDFObject>& value, int depth) {
    if (!actions) return false;
    return guarded([&] {
        // Declared before the step, so the object lives longer than its address in the set.
        shared_ptr<IPDFObject> o = resolve(value);
        if (!o) return false;
        // A chain that leads back to an action met before ends there.
        CWalkStep step(m_walking, o.get(), depth);
        // A refused step has two causes. Within the depth limit the action was met before, which
        // ends the chain as a success; beyond the limit the chain is too long and fails. For A, B
        // and back to A, the array holds A and B and the result is true.
        if (!step.ok()) return depth <= kMaxDepth;
        if (isDictionary(o)) {
            auto action = dynamicCast<IPDFDictionary>(o);
            shared_ptr<IDOMTarget> target;
            // A failed action in the middle does not break the chain: nothing is appended for it
            // and the walk goes on with Next. Only the result of the last action counts for the
            // chain.
            const bool ok = createIDOMTargetFromAction(target, action);
            if (ok && target) actions->appendAction(target);
            shared_ptr<IPDFObject> next = action->get("Next");
            return next ? addActionTargetsAt(actions, next, depth + 1) : ok;
        }
        if (o->getType() == ePDFArray) {
            auto array = dynamicCast<IPDFArray>(o);
            // In an array the first element that fails ends the walk. Targets appended before that
            // stay in actions, so the caller must go by the result.
            for (uint32_t i = 0; i < array->getSize(); ++i)
                if (!addActionTargetsAt(actions, array->get(i), depth + 1)) return false;
            return true;
        }
        // Objects of other types add nothing and are no error.
        return true;
    });
}

bool CDOMMetadataHelper::createTargetFromDestination(shared_ptr<IDOMTarget>& out, const shared_ptr<IPDFObject>& value) {
    // Public entry for a destination that does not hang on an action, again at depth 0.
    return targetFromDestinationAt(out, value, 0);
}

bool CDOMMetadataHelper::targetFromDestinationAt(shared_ptr<IDOMTarget>& out, const shared_ptr<IPDFObject>& value,
                                                 int depth) {
    // Counts the nesting, so a chain of destinations can't recurse without end even where no walk
    // step is open.
    if (!value || depth > kMaxDepth) return false;
    return guarded([&] {
        shared_ptr<IPDFObject> d = resolve(value);
        if (!d) return false;
        // A string is a named destination, looked up in the tree under Names and Dests of the
        // catalog. A name object instead of a string falls through to the array test below and is
        // refused.
        if (d->getType() == ePDFString) {
            shared_ptr<IPDFDictionary> catalog = m_storage ? m_storage->getCatalog() : nullptr;
            shared_ptr<IPDFDictionary> names = catalog ? getDictionary(catalog->get("Names")) : nullptr;
            shared_ptr<IPDFDictionary> dests = names ? getDictionary(names->get("Dests")) : nullptr;
            if (!dests) return false;
            // The storage can't be null here, since the catalog came from it.
            shared_ptr<IPDFObject> found = resolve(m_storage->lookupNameTree(dynamicCast<IPDFString>(d), dests));
            if (!found) return false;
            // A destination that leads back to itself ends here.
            CWalkStep step(m_walking, found.get(), depth);
            if (!step.ok()) return false;
            if (found->getType() == ePDFArray) return targetFromDestinationAt(out, found, depth + 1);
            // With key A an action is taken first, then Dest, then D. A dictionary that holds only
            // D with a page array therefore comes back to this method with that array.
            if (isDictionary(found)) return targetFromEntryAt(out, dynamicCast<IPDFDictionary>(found), "A", depth + 1);
            return false;
        }
        if (d->getType() != ePDFArray) return false;
        auto array = dynamicCast<IPDFArray>(d);
        const uint32_t n = array->getSize();
        // The page and the kind of fit are the least that each explicit destination must have.
        if (n < 2) return false;
        // The page must be given as a reference; an array that starts with a page number is
        // refused.
        auto page = dynamicCast<IPDFReference>(array->get(0));
        std::string fit;
        shared_ptr<IPDFObject> fitObject = array->get(1);
        if (!page || !fitObject || fitObject->getType() != ePDFName || !textOf(fitObject, fit)) return false;
        // This is the box of the page the target leads to, not of the page that holds the
        // annotation, because the coordinates belong to the former.
        const RectTmpl<double> box = m_storage ? m_storage->getPageBox(page->getReference())
                                               : RectTmpl<double>{0, 0, -1, -1};
        static const char* const kFits[] = {"XYZ", "Fit", "FitH", "FitV", "FitR", "FitB", "FitBH", "FitBV"};
        // The kind is the position in the list plus 1, from XYZ = 1 to FitBV = 8, which leaves 0
        // for an unknown name.
        int32_t kind = 0;
        for (int32_t i = 0; i < 8; ++i)
            if (fit == kFits[i]) kind = i + 1;
        if (kind == 0) return false;
        // The elements each kind uses must be there.
        static const uint32_t kNeeded[] = {0, 5, 2, 3, 3, 6, 2, 3, 3};
        // XYZ is kind 1 and needs 5 elements, FitR is kind 5 and needs 6. An array of page, FitH
        // and one number has 3 elements, which is just what kind 3 asks for.
        if (n < kNeeded[kind]) return false;
        auto target = make<IDOMPageRectTarget>(m_factory, DOMClassID::CDOMPageRectTarget);
        if (!target) return false;
        target->setPage(m_catalog->findIdForObjectRef(page->getObjectNumber(), page->getGeneration(), true));
        target->setFitKind(kind);
        // An element that is no number, such as null, gives an empty value, so the target can tell
        // it from a real 0.
        auto horizontal = [&](uint32_t i) {
            double v;
            return number(array->get(i), v) ? DOMOptionalValue{(v - box.x) * kDOMUnitsPerPoint, false} : DOMOptionalValue{};
        };
        auto vertical = [&](uint32_t i) {
            double v;
            return number(array->get(i), v) ? DOMOptionalValue{(top(box) - v) * kDOMUnitsPerPoint, false} : DOMOptionalValue{};
        };
        switch (kind) {
            case 1: {
                // A zoom that is null or otherwise no number becomes 0. With a box of 0 0 612 792,
                // the array with XYZ 72 720 0 gives left 96, top 96 and zoom 0.
                double zoom = 0;
                if (!number(array->get(4), zoom)) zoom = 0;
                target->setZoom(zoom);
                target->setLeft(horizontal(2));
                target->setTop(vertical(3));
                break;
            }
            // FitH and FitBH carry a top edge only, FitV and FitBV a left edge only.
            case 3:
            case 7: target->setTop(vertical(2)); break;
            case 4:
            case 8: target->setLeft(horizontal(2)); break;
            case 5:
                // The file lists left, bottom, right, top at positions 2 to 5, so top comes from 5
                // and bottom from 3.
                target->setLeft(horizontal(2));
                target->setTop(vertical(5));
                target->setRight(horizontal(4));
                target->setBottom(vertical(3));
                break;
            // Fit and FitB have no coordinates to read.
            default: break;
        }
        out = target;
        return true;
    });
}

// --- Creators ---------------------------------------------------------------

namespace {
// Steps 1 and 2 of every creator: the annotation of the class and its record.
template <class R>
R* begin(IKPLClassFactory* factory, const CClassID& id, shared_ptr<IDOMAnnotation>& annotation,
         CDOMMetadataHelper::Record& record) {
    // Makes the annotation first; if that fails, null comes back and the record stays as it was,
    // so creators only return false.
    annotation = createInstance<IDOMAnnotation>(factory, id);
    if (!annotation) return nullptr;
    auto r = std::make_unique<R>();
    // The record owns the object, and the plain pointer returned serves only to fill it. It is
    // invalid as soon as the record is reset, as fail() does.
    R* raw = r.get();
    record = std::move(r);
    return raw;
}
// A failed creator leaves no record.
bool fail(CDOMMetadataHelper::Record& record) {
    record.reset();
    return false;
}
// Same factor as for coordinates, used for lengths that are only scaled and neither moved nor
// flipped.
constexpr double kLength = 4.0 / 3.0;
}  // namespace

bool CDOMMetadataHelper::readRectDifferences(DOMAnnotationRectDifferences& out,
                                             const shared_ptr<IPDFDictionary>& dictionary) const {
    // Without RD all four differences are 0 and the call succeeds. With RD it must have four
    // numbers; [3 6 3 6] becomes 4, 8, 4, 8.
    double v[4] = {0, 0, 0, 0};
    if (shared_ptr<IPDFArray> rd = getArray(dictionary->get("RD")))
        if (!readNumbers(v, 4, rd)) return false;
    out = {v[0] * kLength, v[1] * kLength, v[2] * kLength, v[3] * kLength};
    return true;
}

bool CDOMMetadataHelper::readLineEndings(std::string& start, std::string& end,
                                         const shared_ptr<IPDFDictionary>& dictionary) const {
    shared_ptr<IPDFArray> le = getArray(dictionary->get("LE"));
    // No LE entry is fine and leaves the line endings of the record.
    if (!le) return true;
    // The start may already be written when the end fails. The creators that call this drop the
    // whole record then, so a half-read pair goes no further.
    return le->getSize() == 2 && textOf(le->get(0), start) && textOf(le->get(1), end);
}

bool CDOMMetadataHelper::createAnnotationText(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                              const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                              const shared_ptr<IDOMFixedPage>&) {
    auto* r = begin<IDOMAnnotationText::Data>(m_factory, DOMClassID::CDOMAnnotationText, annotation, record);
    if (!r) return false;
    // The icon may be given as a name or as a string; both are accepted, each with its own
    // conversion.
    shared_ptr<IPDFObject> name = resolve(d->get("Name"));
    std::string t;
    if (name && name->getType() == ePDFName && textOf(name, t)) r->iconName = wide(t);
    if (name && name->getType() == ePDFString) r->iconName = getTextString(*dynamicCast<IPDFString>(name));
    boolean(d->get("Open"), r->open);
    if (auto state = getString(d->get("State"))) {
        r->state.assign(state->getStringRef().data(), state->getStringRef().size());
        auto model = getString(d->get("StateModel"));
        // A state has a meaning only within its model, so an annotation with State but no
        // StateModel is refused.
        if (!model) return fail(record);
        r->stateModel.assign(model->getStringRef().data(), model->getStringRef().size());
    }
    return true;
}

bool CDOMMetadataHelper::createAnnotationFreeText(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                  const shared_ptr<IPDFDictionary>& d,
                                                  shared_ptr<IPDFReference> pageReference,
                                                  const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationFreeText::Data>(m_factory, DOMClassID::CDOMAnnotationFreeText, annotation, record);
    if (!r) return false;
    if (auto s = getString(d->get("DA"))) r->defaultAppearance = getTextString(*s);
    if (auto s = getString(d->get("DS"))) r->defaultStyle = getTextString(*s);
    // The result is ignored, as a border is optional. What is read here stays, because the common
    // part looks for a border only when the record has none.
    readBorderStyle(r->border, d);
    readBorderEffect(r->borderEffect, d);
    // A malformed RD entry costs the annotation, while a missing one does not.
    if (!readRectDifferences(r->rectDifferences, d)) return fail(record);
    // A callout line has two or three points, thus 4 or 6 numbers. Other sizes are ignored, but an
    // array of the right size with a wrong element drops the annotation.
    if (shared_ptr<IPDFArray> cl = getArray(d->get("CL")); cl && (cl->getSize() == 4 || cl->getSize() == 6))
        if (!readVertices(cl, pageBoxOf(pageReference, page), r->calloutLine)) return fail(record);
    return true;
}

bool CDOMMetadataHelper::createAnnotationCaret(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                               const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                               const shared_ptr<IDOMFixedPage>&) {
    auto* r = begin<IDOMAnnotationCaret::Data>(m_factory, DOMClassID::CDOMAnnotationCaret, annotation, record);
    if (!r) return false;
    if (!readRectDifferences(r->rectDifferences, d)) return fail(record);
    if (shared_ptr<IPDFObject> sy = d->get("Sy")) {
        std::string t;
        // The entry must be a direct name or string once it is there. P gives symbol 1, any other
        // text 0.
        if (!textOf(sy, t)) return fail(record);
        r->symbol = t == "P" ? 1 : 0;
    }
    return true;
}

bool CDOMMetadataHelper::createAnnotationStamp(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                               const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                               const shared_ptr<IDOMFixedPage>&) {
    auto* r = begin<IDOMAnnotationStamp::Data>(m_factory, DOMClassID::CDOMAnnotationStamp, annotation, record);
    if (!r) return false;
    // A missing name leaves the icon name the record starts with.
    if (auto name = getName(d->get("Name"))) r->iconName.assign(name->getStringRef().data(), name->getStringRef().size());
    return true;
}

// Shared by square and circle, which differ only in the class made.
bool CDOMMetadataHelper::createShape(const CClassID& id, shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                     const shared_ptr<IPDFDictionary>& d) {
    auto* r = begin<IDOMAnnotationShape::Data>(m_factory, id, annotation, record);
    if (!r) return false;
    // An unusable interior colour is treated as none; the shape is still kept.
    createColorFromArray(r->interiorColor, getArray(d->get("IC")));
    readBorderStyle(r->border, d);
    readBorderEffect(r->borderEffect, d);
    if (!readRectDifferences(r->rectDifferences, d)) return fail(record);
    return true;
}

bool CDOMMetadataHelper::createAnnotationSquare(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                                const shared_ptr<IDOMFixedPage>&) {
    return createShape(DOMClassID::CDOMAnnotationSquare, annotation, record, d);
}

bool CDOMMetadataHelper::createAnnotationCircle(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                                const shared_ptr<IDOMFixedPage>&) {
    return createShape(DOMClassID::CDOMAnnotationCircle, annotation, record, d);
}

bool CDOMMetadataHelper::createAnnotationPolygon(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                 const shared_ptr<IPDFDictionary>& d,
                                                 shared_ptr<IPDFReference> pageReference,
                                                 const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationPolygon::Data>(m_factory, DOMClassID::CDOMAnnotationPolygon, annotation, record);
    if (!r) return false;
    // Vertices are required: a missing array reaches the reader as null and fails there like a
    // malformed one. A last number without a partner is ignored.
    if (!readVertices(getArray(d->get("Vertices")), pageBoxOf(pageReference, page), r->vertices)) return fail(record);
    createColorFromArray(r->interiorColor, getArray(d->get("IC")));
    readBorderStyle(r->border, d);
    readBorderEffect(r->borderEffect, d);
    return true;
}

bool CDOMMetadataHelper::createAnnotationPolyLine(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                  const shared_ptr<IPDFDictionary>& d,
                                                  shared_ptr<IPDFReference> pageReference,
                                                  const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationPolyLine::Data>(m_factory, DOMClassID::CDOMAnnotationPolyLine, annotation, record);
    if (!r) return false;
    // As for the polygon, no vertices means no annotation.
    if (!readVertices(getArray(d->get("Vertices")), pageBoxOf(pageReference, page), r->vertices)) return fail(record);
    readBorderStyle(r->border, d);
    // Only a malformed LE entry fails here; a missing one is accepted.
    if (!readLineEndings(r->startLineEnding, r->endLineEnding, d)) return fail(record);
    createColorFromArray(r->interiorColor, getArray(d->get("IC")));
    return true;
}

bool CDOMMetadataHelper::createAnnotationLine(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                              const shared_ptr<IPDFDictionary>& d,
                                              shared_ptr<IPDFReference> pageReference,
                                              const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationLine::Data>(m_factory, DOMClassID::CDOMAnnotationLine, annotation, record);
    if (!r) return false;
    // The guard turns an error thrown by any reader into false, so the last line of the creator
    // can drop the record in that case too.
    const bool ok = guarded([&] {
        readBorderStyle(r->border, d);
        // A line without its two end points is no line.
        shared_ptr<IPDFArray> l = getArray(d->get("L"));
        std::vector<double> points;
        // The size is tested here because readVertices would also take a longer array, while
        // linePoints is filled with exactly two points.
        if (!l || l->getSize() != 4 || !readVertices(l, pageBoxOf(pageReference, page), points)) return false;
        std::copy(points.begin(), points.end(), r->linePoints);
        if (!readLineEndings(r->startLineEnding, r->endLineEnding, d)) return false;
        createColorFromArray(r->interiorColor, getArray(d->get("IC")));
        double v;
        // Leader values are lengths, so they are only scaled and keep their sign: -9 becomes -12.
        if (number(d->get("LL"), v)) r->leaderLineLength = v * kLength;
        if (number(d->get("LLE"), v)) r->leaderLineExtension = v * kLength;
        if (number(d->get("LLO"), v)) r->leaderLineOffset = v * kLength;
        boolean(d->get("Cap"), r->caption);
        if (shared_ptr<IPDFObject> cp = d->get("CP")) {
            std::string t;
            // A caption position that is there but no direct name or string refuses the line. Top
            // gives 1, any other text 0.
            if (!textOf(cp, t)) return false;
            r->captionPosition = t == "Top" ? 1 : 0;
        }
        if (shared_ptr<IPDFArray> co = getArray(d->get("CO"))) {
            double o[2];
            // An offset must have exactly two numbers. It is scaled like a length and not moved
            // against the page box.
            if (co->getSize() != 2 || !number(co->get(0), o[0]) || !number(co->get(1), o[1])) return false;
            r->captionOffset[0] = o[0] * kLength;
            r->captionOffset[1] = o[1] * kLength;
        }
        return true;
    });
    return ok || fail(record);
}

bool CDOMMetadataHelper::createAnnotationInk(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                             const shared_ptr<IPDFDictionary>& d,
                                             shared_ptr<IPDFReference> pageReference,
                                             const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationInk::Data>(m_factory, DOMClassID::CDOMAnnotationInk, annotation, record);
    if (!r) return false;
    const bool ok = guarded([&] {
        readBorderStyle(r->border, d);
        shared_ptr<IPDFArray> ink = getArray(d->get("InkList"));
        // An ink annotation without InkList is accepted, with no path.
        if (!ink) return true;
        const RectTmpl<double> box = pageBoxOf(pageReference, page);
        shared_ptr<IDOMPathFigure> figure = IDOMPathFigure::create(m_factory, {0, 0}, false, false, {});
        for (uint32_t i = 0; i < ink->getSize(); ++i) {
            shared_ptr<IDOMPolyLineSegment> segment = IDOMPolyLineSegment::create(m_factory, true, {});
            // The segment is added before its stroke is looked at, so segment number i belongs to
            // stroke i even when that stroke is missing or empty.
            figure->appendSegment(segment);
            shared_ptr<IPDFArray> stroke = getArray(ink->get(i));
            if (!stroke) continue;
            // Numbers are taken in pairs; of 5 numbers the last one is left out.
            for (uint32_t k = 0; k + 1 < stroke->getSize(); k += 2) {
                double x, y, p[2];
                // A bad pair costs one point only, unlike in readVertices, where it spoils the
                // whole list.
                if (!number(stroke->get(k), x) || !number(stroke->get(k + 1), y)) continue;
                pointInDOMSpace(x, y, box, p);
                segment->appendPoint(PointTmpl<double>(p[0], p[1]));
            }
        }
        r->inkList = figure;
        return true;
    });
    return ok || fail(record);
}

bool CDOMMetadataHelper::createAnnotationRedaction(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                   const shared_ptr<IPDFDictionary>& d,
                                                   shared_ptr<IPDFReference> pageReference,
                                                   const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationRedaction::Data>(m_factory, DOMClassID::CDOMAnnotationRedaction, annotation, record);
    if (!r) return false;
    // Here a colour that is present but unusable refuses the annotation; other kinds just go
    // without it.
    if (auto ic = getArray(d->get("IC")); ic && !createColorFromArray(r->interiorColor, ic)) return fail(record);
    // An empty QuadPoints array is allowed and means no areas. One with 1 to 7 numbers holds no
    // whole quadrilateral and is refused.
    if (auto quads = getArray(d->get("QuadPoints")); quads && quads->getSize() > 0)
        if (!readQuadPoints(quads, pageBoxOf(pageReference, page), r->quadPoints)) return fail(record);
    return true;
}

bool CDOMMetadataHelper::createTextMarkup(const CClassID& id, const char* function, const char* message,
                                          shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                          const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference> pageReference,
                                          const shared_ptr<IDOMFixedPage>& page) {
    shared_ptr<IPDFArray> quads = getArray(d->get("QuadPoints"));
    // Text markup needs its areas. Without them the creator stops before an annotation or record
    // is made, and without a warning.
    if (!quads) return false;
    auto* r = begin<IDOMAnnotationTextMarkup::Data>(m_factory, id, annotation, record);
    if (!r) return false;
    // The function name and the message come from the creator, so the warning tells which kind was
    // malformed.
    if (!readQuadPoints(quads, pageBoxOf(pageReference, page), r->quadPoints)) {
        reportWarningMessage(function, message);
        return fail(record);
    }
    return true;
}

// Writes one creator per kind. The name is pasted into the method and the class id and turned into
// text for the warning, so it has to match all three; the table in registerAnnotationCreators
// refers to the methods made here.
#define KPL_TEXT_MARKUP_CREATOR(Name, Message)                                                                       \
    bool CDOMMetadataHelper::createAnnotation##Name(shared_ptr<IDOMAnnotation>& annotation, Record& record,          \
                                                    const shared_ptr<IPDFDictionary>& d,                             \
                                                    shared_ptr<IPDFReference> pageReference,                         \
                                                    const shared_ptr<IDOMFixedPage>& page) {                         \
        return createTextMarkup(DOMClassID::CDOMAnnotation##Name, "KPL::CDOMMetadataHelper::createAnnotation" #Name, \
                                Message, annotation, record, d, pageReference, page);                                \
    }
KPL_TEXT_MARKUP_CREATOR(Highlight, "Invalid highlight annotation")
KPL_TEXT_MARKUP_CREATOR(Underline, "Invalid underline annotation")
KPL_TEXT_MARKUP_CREATOR(Squiggly, "Invalid squiggly annotation")
KPL_TEXT_MARKUP_CREATOR(StrikeOut, "Invalid StrikeOut annotation")
#undef KPL_TEXT_MARKUP_CREATOR

bool CDOMMetadataHelper::createAnnotationPopup(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                               const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                               const shared_ptr<IDOMFixedPage>&) {
    // The annotation built here is only a pattern. For each parent that names it,
    // addDOMPageAnnotations makes a new popup from its data.
    auto* r = begin<IDOMAnnotationPopup::Data>(m_factory, DOMClassID::CDOMAnnotationPopup, annotation, record);
    if (!r) return false;
    boolean(d->get("Open"), r->open);
    return true;
}

namespace {
int32_t highlightMode(const shared_ptr<IPDFObject>& h) {
    std::string t;
    if (!textOf(h, t) || t.size() != 1) return 1;
    static constexpr char kModes[] = "NIOP";
    const char* p = std::strchr(kModes, t[0]);
    // The letters stand for 0 to 3: N 0, I 1, O 2, P 3. As in readBorderStyle, the test of *p
    // keeps a zero byte from giving the position after the last letter.
    return p && *p ? int32_t(p - kModes) : 1;
}
}  // namespace

bool CDOMMetadataHelper::createAnnotationLink(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                              const shared_ptr<IPDFDictionary>& d,
                                              shared_ptr<IPDFReference> pageReference,
                                              const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationLink::Data>(m_factory, DOMClassID::CDOMAnnotationLink, annotation, record);
    if (!r) return false;
    // The areas are optional for a link, but if the array is there it must be readable, or the
    // link is refused.
    if (shared_ptr<IPDFArray> quads = getArray(d->get("QuadPoints")))
        if (!readQuadPoints(quads, pageBoxOf(pageReference, page), r->quadPoints)) {
            reportWarningMessage("KPL::CDOMMetadataHelper::createAnnotationLink", "Invalid link annotation");
            return fail(record);
        }
    r->highlightMode = highlightMode(resolve(d->get("H")));
    // The target is checked too, because an unsupported action can succeed without one. The link
    // is kept either way; only a warning tells of it.
    if (!createTargetFromEntry(r->target, d, "A") || !r->target)
        reportWarningMessage("KPL::CDOMMetadataHelper::createAnnotationLink", "Cannot create target for link annotation");
    return true;
}

bool CDOMMetadataHelper::createAnnotationWidget(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                                const shared_ptr<IDOMFixedPage>&) {
    auto* r = begin<IDOMAnnotationWidget::Data>(m_factory, DOMClassID::CDOMAnnotationWidget, annotation, record);
    if (!r) return false;
    readBorderStyle(r->border, d);
    r->highlightMode = highlightMode(resolve(d->get("H")));
    // An action is optional for a widget, so its absence is neither a failure nor worth a warning.
    createTargetFromEntry(r->action, d, "A");
    // The trigger slots come from "AA"; an absent key leaves its slot empty.
    if (shared_ptr<IPDFDictionary> aa = getDictionary(d->get("AA"))) {
        // The position is the trigger slot: E is 0, D is 2, PI is 9. A change of order would move
        // the actions to other triggers.
        static const char* const kTriggers[kDOMWidgetTriggerCount] = {"E",  "X",  "D",  "U",  "Fo",
                                                                       "Bl", "PO", "PC", "PV", "PI"};
        // The key is tested first because createTargetFromEntry falls back to Dest and D when its
        // key is missing. In an AA dictionary D is a trigger, so an absent E would otherwise be
        // read from the action under D.
        for (uint32_t i = 0; i < kDOMWidgetTriggerCount; ++i)
            if (aa->get(kTriggers[i])) createTargetFromEntry(r->triggers[i], aa, kTriggers[i]);
    }
    // Without an MK dictionary, or with one that init refuses, the record keeps no characteristics
    // and the widget is still made.
    readAppearanceCharacteristics(r->appearanceCharacteristics, d);
    return true;
}

bool CDOMMetadataHelper::createAnnotationFileAttachment(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                        const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                                        const shared_ptr<IDOMFixedPage>&) {
    auto* r = begin<IDOMAnnotationFileAttachment::Data>(m_factory, DOMClassID::CDOMAnnotationFileAttachment,
                                                        annotation, record);
    if (!r) return false;
    shared_ptr<IPDFObject> name = resolve(d->get("Name"));
    std::string t;
    if (name && name->getType() == ePDFName && textOf(name, t)) r->iconName = wide(t);
    if (name && name->getType() == ePDFString) r->iconName = getTextString(*dynamicCast<IPDFString>(name));
    shared_ptr<IPDFDictionary> fs = getDictionary(d->get("FS"));
    // The FS entry must lead to a dictionary; a plain string as file spec is refused.
    if (!fs) return fail(record);
    // The file spec may come back null, for instance without any file name; the annotation is kept
    // then.
    r->fileSpec = createFileSpecFromDict(fs);
    return true;
}

bool CDOMMetadataHelper::createMedia(const CClassID& id, shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                     const shared_ptr<IFileSpec>& media) {
    auto* r = begin<IDOMAnnotationMedia::Data>(m_factory, id, annotation, record);
    if (!r) return false;
    // Media may be null, so an annotation whose file could not be read still exists.
    r->media = media;
    return true;
}

bool CDOMMetadataHelper::createAnnotationMovie(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                               const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                               const shared_ptr<IDOMFixedPage>&) {
    // The file is searched in the Movie dictionary itself, so this entry is required.
    shared_ptr<IPDFDictionary> movie = getDictionary(d->get("Movie"));
    if (!movie) return false;
    return createMedia(DOMClassID::CDOMAnnotationMovie, annotation, record, createFileSpecFromDict(movie));
}

bool CDOMMetadataHelper::createAnnotationRichMedia(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                   const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                                   const shared_ptr<IDOMFixedPage>&) {
    shared_ptr<IPDFDictionary> content = getDictionary(d->get("RichMediaContent"));
    shared_ptr<IPDFDictionary> assets = content ? getDictionary(content->get("Assets")) : nullptr;
    // Only a Names array directly under Assets is read. It alternates keys and values: a name at
    // an even index, its file spec right after it.
    shared_ptr<IPDFArray> names = assets ? getArray(assets->get("Names")) : nullptr;
    if (!names) return false;
    auto keyText = [&](uint32_t i, std::string& out) {
        shared_ptr<IPDFString> s = getString(names->get(i));
        // The key must be a string in the array itself; a reference to one is refused although
        // getString would follow it.
        if (!s || names->get(i)->getType() != ePDFString) return false;
        KPLSysString utf8;
        convertKPLStringToUTF8(getTextString(*s), utf8);
        out.assign(utf8.data(), utf8.size());
        return true;
    };
    // Signed and 64 bits wide, so it can hold any 32-bit index as well as -1 for nothing chosen.
    int64_t chosen = -1;
    std::string t;
    // The first asset that is no .swf is taken as the media. With a key ending in .swf at 0 and
    // clip.flv at 2, index 2 is chosen and the file spec is read from 3. Keys that can't be read
    // are passed over.
    for (uint32_t i = 0; chosen < 0 && i < names->getSize(); i += 2)
        if (keyText(i, t) && t.find(".swf") == std::string::npos && t.find(".SWF") == std::string::npos) chosen = i;
    // Reached when the first round chose nothing. Among the .swf files it takes the first one
    // whose name has neither of the two texts, which are taken as signs of a player or its skin.
    for (uint32_t i = 0; chosen < 0 && i < names->getSize(); i += 2)
        if (keyText(i, t) && t.find("Player") == std::string::npos &&
            t.find("SkinOverAllNoFullNoCaption") == std::string::npos)
            chosen = i;
    shared_ptr<IFileSpec> media;
    // A last key without a value after it gives no media.
    if (chosen >= 0 && uint32_t(chosen) + 1 < names->getSize())
        if (shared_ptr<IPDFDictionary> asset = getDictionary(names->get(uint32_t(chosen) + 1)))
            media = createFileSpecFromDict(asset);
    return createMedia(DOMClassID::CDOMAnnotationRichMedia, annotation, record, media);
}

bool CDOMMetadataHelper::createAnnotationSound(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                               const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                               const shared_ptr<IDOMFixedPage>&) {
    auto* r = begin<IDOMAnnotationSound::Data>(m_factory, DOMClassID::CDOMAnnotationSound, annotation, record);
    if (!r) return false;
    shared_ptr<IPDFObject> sound = resolve(d->get("Sound"));
    // A sound is normally a stream, and its dictionary carries the format. If it is missing, the
    // annotation is still made with the record's defaults.
    if (isDictionary(sound)) {
        auto s = dynamicCast<IPDFDictionary>(sound);
        int32_t v;
        // Zero and negative values are refused, so the rate, the channels and the sample size keep
        // their defaults instead of a useless number.
        if (integer(resolve(s->get("R")), v) && v > 0) r->samplingRate = v;
        if (integer(resolve(s->get("C")), v) && v > 0) r->channels = v;
        if (integer(resolve(s->get("B")), v) && v > 0) r->bitsPerSample = v;
        if (shared_ptr<IPDFName> e = getName(s->get("E"))) {
            const KPLSysString& t = e->getStringRef();
            const std::string_view text(t.data(), t.size());
            r->encoding = text == "Raw" ? 1 : text == "Signed" ? 2 : text == "mulaw" ? 3 : text == "Alaw" ? 4 : 0;
        }
    }
    // Only a stream has data; from a plain dictionary just the format is read.
    if (sound && sound->getType() == ePDFStream)
        r->sound = static_cast<const IPDFStream*>(sound.get())->getRandomAccessStream();
    return true;
}

bool CDOMMetadataHelper::createAnnotationPrinterMark(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                     const shared_ptr<IPDFDictionary>&, shared_ptr<IPDFReference>,
                                                     const shared_ptr<IDOMFixedPage>&) {
    // Reads nothing from the dictionary; the record holds its defaults until the common part fills
    // it.
    return begin<IDOMAnnotationPrinterMark::Data>(m_factory, DOMClassID::CDOMAnnotationPrinterMark, annotation,
                                                  record) != nullptr;
}

bool CDOMMetadataHelper::createAnnotationTrapNet(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                 const shared_ptr<IPDFDictionary>&, shared_ptr<IPDFReference>,
                                                 const shared_ptr<IDOMFixedPage>&) {
    // Uses the basic record, as no fields of its own are filled for this kind.
    return begin<IDOMAnnotation::Data>(m_factory, DOMClassID::CDOMAnnotationTrapNet, annotation, record) != nullptr;
}

bool CDOMMetadataHelper::createAnnotationWatermark(shared_ptr<IDOMAnnotation>& annotation, Record& record,
                                                   const shared_ptr<IPDFDictionary>& d, shared_ptr<IPDFReference>,
                                                   const shared_ptr<IDOMFixedPage>& page) {
    auto* r = begin<IDOMAnnotationWatermark::Data>(m_factory, DOMClassID::CDOMAnnotationWatermark, annotation, record);
    if (!r) return false;
    const bool ok = guarded([&] {
        shared_ptr<IPDFDictionary> fixed = getDictionary(d->get("FixedPrint"));
        // FixedPrint is optional; a watermark without it is complete.
        if (!fixed) return true;
        // Set as soon as the dictionary is there, so a missing or malformed Matrix keeps the
        // matrix of the record and not the flag from being set.
        r->fixedPrint = true;
        double m[6];
        if (readNumbers(m, 6, getArray(fixed->get("Matrix")))) {
            // Already in DOM units, unlike the matrix from the file; 0 when there is no page.
            const double h = page ? page->getHeight() : 0;
            const double a = m[0], b = m[1], c = m[2], dd = m[3], e = m[4], f = m[5];
            // The entries b and c change sign because y runs downwards in DOM space. An identity
            // matrix stays one: with h 1056 the last entry is 792 - 0.75 * 1056 = 0.
            r->fixedPrintMatrix = {a, -b, -c, dd, 0.75 * (c * h + e), 0.75 * h - 0.75 * (dd * h + f)};
        }
        // Both translations are stored as the file gives them, without a scale; a missing one
        // keeps the default.
        number(fixed->get("H"), r->horizontalTranslation);
        number(fixed->get("V"), r->verticalTranslation);
        return true;
    });
    // As for lines and ink, an error inside the guard also ends in fail(), so a false result comes
    // without a record.
    return ok || fail(record);
}

}  // namespace KPL
