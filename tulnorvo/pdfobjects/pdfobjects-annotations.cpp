// Annotation objects: creation from a page's annotation store, the common
// load (rectangle, border, appearances), the entries every kind shares, the
// markup entries, copies, preparation for writing and the quarter turn.
#include <algorithm>
#include <cmath>

#include "annotationsimpl.h"
#include "formsimpl.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "kplerror.h"
#include "objectstore.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects";
// Marked noreturn, so a function may end in a call to it without a return value, as coreAppearance
// does. Each caller passes its own __LINE__, which tells apart the many throws that share one
// error code.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

using Dict = KPL::shared_ptr<IPDFDictionary>;
using Obj = KPL::shared_ptr<IPDFObject>;

// Null and non-array objects both give null, so callers test one pointer. It does not follow
// references: where an entry may be indirect, the caller resolves it first.
KPL::shared_ptr<IPDFArray> asArray(const Obj& o) {
    return o && o->getType() == ePDFArray ? KPL::dynamicCast<IPDFArray>(o) : nullptr;
}

// A null object counts as no number, so a missing entry and an unusable one look the same to the
// caller, who decides between a default and an error.
bool numberOf(const Obj& o, double& out) { return o && o->getDouble(out); }

// A PDF length in DOM units at the user unit.
double pdfLengthInDOM(double length, float u) { return length * double(u) * 96.0 / 72.0; }

struct SubtypeName {
    const char* name;
    IAnnotation::eAnnotationType type;
};
// Names are compared exactly, including case. A subtype added here also needs a case in newOfType,
// unless the plain CAnnotation is enough for it.
const SubtypeName kSubtypes[] = {
    {"3D", IAnnotation::eAT3D}, {"Caret", IAnnotation::eATCaret}, {"Circle", IAnnotation::eATCircle},
    {"FileAttachment", IAnnotation::eATFileAttachment}, {"FreeText", IAnnotation::eATFreeText},
    {"Highlight", IAnnotation::eATHighlight}, {"Ink", IAnnotation::eATInk}, {"Line", IAnnotation::eATLine},
    {"Link", IAnnotation::eATLink}, {"Movie", IAnnotation::eATMovie}, {"Polygon", IAnnotation::eATPolygon},
    {"PolyLine", IAnnotation::eATPolyLine}, {"Popup", IAnnotation::eATPopup},
    {"PrinterMark", IAnnotation::eATPrinterMark}, {"Projection", IAnnotation::eATProjection},
    {"Redact", IAnnotation::eATRedact}, {"RichMedia", IAnnotation::eATRichMedia}, {"Screen", IAnnotation::eATScreen},
    {"Sound", IAnnotation::eATSound}, {"Square", IAnnotation::eATSquare}, {"Squiggly", IAnnotation::eATSquiggly},
    {"Stamp", IAnnotation::eATStamp}, {"StrikeOut", IAnnotation::eATStrikeOut}, {"Text", IAnnotation::eATText},
    {"TrapNet", IAnnotation::eATTrapNet}, {"Underline", IAnnotation::eATUnderline},
    {"Watermark", IAnnotation::eATWatermark}, {"Widget", IAnnotation::eATWidget},
};

// A missing or non-name Subtype is an error, while a well-formed name outside the table gives
// eATUnknown, so annotations of unfamiliar kinds still load with their common entries.
IAnnotation::eAnnotationType typeOfSubtype(const Dict& d) {
    const Obj subtype = d->get("Subtype");
    KPL::KPLSysString name;
    if (!subtype || subtype->getType() != ePDFName || !subtype->getString(name)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (const SubtypeName& s : kSubtypes)
        if (std::string_view(name) == s.name) return s.type;
    return IAnnotation::eATUnknown;
}

// Picks the implementation class; several subtypes share one, such as Square and Circle. The
// default case covers eATUnknown and the listed subtypes without a class of their own, such as
// Movie or Watermark. The object has no store yet: load or init must follow before it is used.
KPL::shared_ptr<IAnnotation> newOfType(IAnnotation::eAnnotationType type) {
    switch (type) {
        case IAnnotation::eATCaret: return KPL::makeObject<CCaretAnnotation>();
        case IAnnotation::eATCircle:
        case IAnnotation::eATSquare: return KPL::makeObject<CShapeAnnotation>();
        case IAnnotation::eATFileAttachment:
        case IAnnotation::eATProjection: return KPL::makeObject<CMarkupAnnotation>();
        case IAnnotation::eATFreeText: return KPL::makeObject<CFreeTextAnnotation>();
        case IAnnotation::eATHighlight:
        case IAnnotation::eATSquiggly:
        case IAnnotation::eATStrikeOut:
        case IAnnotation::eATUnderline: return KPL::makeObject<CTextMarkupAnnotation>();
        case IAnnotation::eATInk: return KPL::makeObject<CInkAnnotation>();
        case IAnnotation::eATLine: return KPL::makeObject<CLineAnnotation>();
        case IAnnotation::eATLink: return KPL::makeObject<CLinkAnnotation>();
        case IAnnotation::eATPolygon:
        case IAnnotation::eATPolyLine: return KPL::makeObject<CPolyAnnotation>();
        case IAnnotation::eATPopup: return KPL::makeObject<CPopupAnnotation>();
        case IAnnotation::eATRedact: return KPL::makeObject<CRedactionAnnotation>();
        case IAnnotation::eATSound: return KPL::makeObject<CSoundAnnotation>();
        case IAnnotation::eATStamp: return KPL::makeObject<CStampAnnotation>();
        case IAnnotation::eATText: return KPL::makeObject<CTextAnnotation>();
        case IAnnotation::eATWidget: return KPL::makeObject<CWidgetAnnotation>();
        default: return KPL::makeObject<CAnnotation>();
    }
}

// Crosses from the public interface to the shared implementation base. An annotation implemented
// by some other class has no such base and is refused here.
CAnnotationCore* coreOf(IAnnotation* a) {
    auto* core = dynamic_cast<CAnnotationCore*>(a);
    if (!core) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return core;
}

// The index is the border style value, so the order is fixed: readBorder turns a matching index
// into the style, and writeBorderEntries looks the name up by it.
const char* const kStyleNames[] = {"S", "D", "B", "I", "U"};

}  // namespace

// Box corners may come in either order. A box with left 612, bottom 792, right 0, top 0 becomes 0,
// 0, 612, 792, so the conversions below can measure from the left and top edges.
PDFRect orderedBox(const PDFRect& box) {
    PDFRect b = box;
    if (b.left > b.right) std::swap(b.left, b.right);
    if (b.bottom > b.top) std::swap(b.bottom, b.top);
    return b;
}

// Moves the origin to the top left of the box and turns the y axis downwards. With a box from 0 to
// 792 high and user unit 1, the point (72, 720) gives x = 72 * 96 / 72 = 96 and y = (792 - 720) *
// 96 / 72 = 96. User unit 2 doubles both.
KPL::PointTmpl<double> convertPointFromPDF(double x, double y, const PDFRect& box, float u) {
    const PDFRect b = orderedBox(box);
    return KPL::PointTmpl<double>(pdfLengthInDOM(x - b.left, u), pdfLengthInDOM(b.top - y, u));
}

double convertDOMToPDFUnits(double value, float scale) { return domToPdfLength(value, scale); }

// The inverse of convertPointFromPDF when given the same box and user unit: (96, 96) in a box with
// top 792 goes back to (72, 720).
KPL::PointTmpl<double> convertPointToPDF(const KPL::PointTmpl<double>& point, const PDFRect& box, float u) {
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // units; the division below depends on it.
    if (!(u > 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const PDFRect b = orderedBox(box);
    double x = point.x, y = point.y;
    if (u != 1.0f) {
        x /= u;
        y /= u;
    }
    x = x * 72.0 / 96.0;
    y = y * 72.0 / 96.0;
    return KPL::PointTmpl<double>(b.left + x, b.top - y);
}

// The points are held relative to a corner c, normally the annotation rectangle's top left, so c
// is added before the conversion to page coordinates. The result is a flat x, y, x, y array; an
// empty list gives an empty array, not null.
KPL::shared_ptr<IPDFArray> convertPointsToPDFArray(const CAnnotationPointList& points,
                                                   const KPL::PointTmpl<double>& c, const PDFRect& box, float u) {
    KPL::shared_ptr<IPDFArray> out = IPDFArray::create(0, false);
    for (const KPL::PointTmpl<double>& p : points) {
        const KPL::PointTmpl<double> q = convertPointToPDF(KPL::PointTmpl<double>(p.x + c.x, p.y + c.y), box, u);
        out->append(IPDFReal::create(q.x));
        out->append(IPDFReal::create(q.y));
    }
    return out;
}

// Writes eight numbers for each quad, keeping the order of its four points, which is the layout
// readQuadPoints takes apart again.
KPL::shared_ptr<IPDFArray> convertQuadPointsToPDFArray(const KPL::CKPLVector<CQuadPoint, 1>& quads,
                                                       const KPL::PointTmpl<double>& c, const PDFRect& box, float u) {
    KPL::shared_ptr<IPDFArray> out = IPDFArray::create(0, false);
    for (const CQuadPoint& quad : quads)
        for (const KPL::PointTmpl<double>& p : quad.points) {
            const KPL::PointTmpl<double> q = convertPointToPDF(KPL::PointTmpl<double>(p.x + c.x, p.y + c.y), box, u);
            out->append(IPDFReal::create(q.x));
            out->append(IPDFReal::create(q.y));
        }
    return out;
}

// The root dictionary's Subtype decides the class, and load then fills the object from the same
// store. The annotation keeps that store rather than a copy, so later setters edit it directly.
KPL::shared_ptr<IAnnotation> IAnnotation::createFromStore(const KPL::shared_ptr<ITulnOrvo>& root,
                                                          const KPL::shared_ptr<KPL::IDOMCatalog>& formSource,
                                                          const KPL::shared_ptr<IPDFObjectStore>& store,
                                                          const PDFRect& pageBox, float userUnit) {
    if (!root || !formSource || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The root can be tested beforehand just for the CObjectStore implementation. A store of
    // another class goes on, and is caught below if its root does not resolve to a dictionary.
    if (auto* impl = dynamic_cast<CObjectStore*>(store.get()); impl && !impl->hasRoot())
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const Dict d = asDictionaryOrStream(store->resolve(store->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IAnnotation> annotation = newOfType(typeOfSubtype(d));
    coreOf(annotation.get())->load(root, formSource, store, pageBox, userUnit);
    return annotation;
}

// The body runs before the members are destroyed, so the appearances are released while the root
// and the store are still held.
CAnnotationCore::~CAnnotationCore() { m_appearances.clear(); }

// The order matters. init supplies the store the rest reads from, the rectangle must be known
// before loadKind because kind points are stored relative to it, and loadAppearances appends to
// m_appearances, so this is meant for a freshly made object.
void CAnnotationCore::load(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMCatalog>& formSource,
                           const KPL::shared_ptr<IPDFObjectStore>& store, const PDFRect& box, float u) {
    if (!root || !formSource || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    init(root, store);
    KPL::CKPLLock l(m_lock);
    const Dict d = getDictionary();
    // Both the array and its elements may be indirect, hence the resolve here and in the loop. A
    // missing Rect gets its own error with a message, while a malformed one gives the general
    // error.
    const KPL::shared_ptr<IPDFArray> rect = asArray(m_store->resolve(d->get("Rect")));
    if (!rect) {
        KPL::CKPLError e(KPL::KPL_ERR_INVALID_ANNOTATION, kPlace, __LINE__);
        e.setParameterUTF8(0, "Annotation has no Rect entry");
        throw e;
    }
    if (rect->getSize() != 4) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    double v[4];
    for (uint32_t i = 0; i < 4; ++i)
        if (!numberOf(m_store->resolve(rect->get(i)), v[i])) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Two opposite corners may be given in either order: [200 700 100 600] gives left 100, right
    // 200, bottom 600 and top 700.
    const double left = std::min(v[0], v[2]), right = std::max(v[0], v[2]);
    const double bottom = std::min(v[1], v[3]), top = std::max(v[1], v[3]);
    // The upper PDF edge becomes the DOM y, since y runs downwards there. For the corners 100,
    // 600, 200, 700 in a box with top 792 and user unit 1, the rectangle starts at about (133.3,
    // 122.7) and is about 133.3 wide and high.
    const KPL::PointTmpl<double> topLeft = convertPointFromPDF(left, top, box, u);
    const KPL::PointTmpl<double> bottomRight = convertPointFromPDF(right, bottom, box, u);
    m_rect = KPL::RectTmpl<double>(topLeft.x, topLeft.y, bottomRight.x - topLeft.x, bottomRight.y - topLeft.y);
    readBorder(u);
    // Having no AP is normal; an AP that is not a dictionary is an error. The three passes stand
    // for the N, R and D keys, in the order of the key table in loadAppearances.
    if (const Obj ap = d->get("AP")) {
        const Dict apDict = asDictionaryOrStream(m_store->resolve(ap));
        if (!apDict) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        for (int32_t type = 0; type < 3; ++type) loadAppearances(formSource, apDict, type);
    }
    loadKind(box, u);
}

// BS takes precedence, and the Border array is looked at just when there is no BS dictionary. With
// neither, the border is solid and one PDF unit wide, which is 1.333 DOM units at user unit 1.
void CAnnotationCore::readBorder(float u) {
    IAnnotation::CBorder border;
    border.width = float(pdfLengthInDOM(1, u));
    const Dict d = getDictionary();
    const Dict bs = asDictionaryOrStream(m_store->resolve(d->get("BS")));
    const KPL::shared_ptr<IPDFArray> array = asArray(m_store->resolve(d->get("Border")));
    Obj widthObject, styleObject;
    KPL::shared_ptr<IPDFArray> dashes;
    if (bs) {
        widthObject = m_store->resolve(bs->get("W"));
        styleObject = m_store->resolve(bs->get("S"));
        // A style that is not a name is dropped here, which leaves the solid default below.
        if (styleObject && styleObject->getType() != ePDFName) styleObject.reset();
        dashes = asArray(m_store->resolve(bs->get("D")));
    } else if (array) {
        // The array form is horizontal radius, vertical radius, width, dashes. The two radii are
        // not kept, so writeBorderEntries puts zeros in their place.
        if (array->getSize() >= 3) widthObject = array->get(2);
        if (array->getSize() >= 4) {
            dashes = asArray(m_store->resolve(array->get(3)));
            // The array form has no style name. The presence of a fourth element is what makes the
            // border dashed, so the name is made up here and takes the same path as a BS style.
            styleObject = IPDFName::create(getFactory(), "D");
        }
    }
    double width = 1;
    // Restores the default in case the failed read has touched the variable.
    if (!numberOf(widthObject, width)) width = 1;
    border.width = float(pdfLengthInDOM(width, u));
    KPL::KPLSysString style;
    if (styleObject) styleObject->getString(style);
    border.style = IAnnotation::eBSSolid;
    // Starts at 1 because index 0, solid, is already set. An empty or unfamiliar name matches
    // nothing and stays solid.
    for (int32_t i = 1; i < 5; ++i)
        if (std::string_view(style) == kStyleNames[i]) border.style = i;
    if (border.style == IAnnotation::eBSDashed && dashes) {
        for (uint32_t i = 0; i < dashes->getSize(); ++i) {
            const Obj element = dashes->get(i);
            if (!element) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            double dash = 0;
            if (!numberOf(m_store->resolve(element), dash)) {
                // An unusable dash array makes the border invisible.
                border = IAnnotation::CBorder();
                // Assigning a new border has already dropped the dashes collected so far and the
                // dashed style; the zero width then hides it. Leaving the loop keeps later dashes
                // from being added.
                border.width = 0;
                break;
            }
            border.dashes.push_back(float(pdfLengthInDOM(dash, u)));
        }
    }
    m_border = border;
}

// Both forms are removed first, so an entry of the other form cannot survive next to the new one
// or contradict it.
void CAnnotationCore::writeBorderEntries(const Dict& d, float u) {
    if (!d || !(u > 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    d->remove("Border");
    d->remove("BS");
    // A default border is expressed by having no entry. The width is compared with the same float
    // expression readBorder uses, so a width of 1 that was read and left unchanged compares
    // exactly equal.
    if (m_border.width == float(pdfLengthInDOM(1, u)) && m_border.style == IAnnotation::eBSSolid && m_border.dashes.empty())
        return;
    const double width = domToPdfLength(m_border.width, u);
    KPL::shared_ptr<IPDFArray> dashArray;
    if (m_border.style == IAnnotation::eBSDashed && !m_border.dashes.empty()) {
        dashArray = IPDFArray::create(0, false);
        for (float dash : m_border.dashes) dashArray->append(IPDFReal::create(domToPdfLength(dash, u)));
    }
    // These kinds take a BS dictionary, which can name any of the five styles. The others get the
    // older Border array, which can carry just a width and dashes.
    switch (coreType()) {
        case IAnnotation::eATCircle:
        case IAnnotation::eATFreeText:
        case IAnnotation::eATInk:
        case IAnnotation::eATLine:
        case IAnnotation::eATLink:
        case IAnnotation::eATPolygon:
        case IAnnotation::eATPolyLine:
        case IAnnotation::eATSquare:
        case IAnnotation::eATWidget: {
            Dict bs = IPDFDictionary::create(getFactory(), 0);
            bs->put("W", IPDFReal::create(width));
            // Keeps the index inside kStyleNames; a value out of range is written as solid.
            const int32_t style = m_border.style >= 0 && m_border.style < 5 ? m_border.style : 0;
            bs->put("S", IPDFName::create(getFactory(), kStyleNames[style]));
            if (dashArray) bs->put("D", dashArray);
            d->put("BS", bs);
            break;
        }
        default: {
            KPL::shared_ptr<IPDFArray> border = IPDFArray::create(0, false);
            border->append(IPDFReal::create(0));
            border->append(IPDFReal::create(0));
            border->append(IPDFReal::create(width));
            if (dashArray) border->append(dashArray);
            d->put("Border", border);
        }
    }
}

// One key holds either a single stream or a dictionary of streams by state name. The single stream
// is tried first and recorded under an empty state name; if that fails, the value is read as a
// state dictionary.
void CAnnotationCore::loadAppearances(const KPL::shared_ptr<KPL::IDOMCatalog>& catalog, const Dict& ap, int32_t type) {
    if (!catalog || !ap) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    static const char* const keys[] = {"N", "R", "D"};
    if (type < 0 || type > 2) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Obj value = ap->get(keys[type]);
    if (!value) return;
    if (loadAppearanceStream(catalog, value, type, "")) return;
    const Dict states = asDictionaryOrStream(m_store->resolve(value));
    if (!states) return;
    for (PDFDictionaryIterator it = states->begin(); !(it == states->end()); ++it) {
        const KPL::shared_ptr<IPDFName> key = it.getKey();
        const Obj state = it.getValue();
        if (!key || !state) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The result is ignored on purpose of the loop going on: a state whose form cannot be
        // found is left out and the remaining states are still loaded.
        loadAppearanceStream(catalog, state, type, std::string_view(key->getStringRef()));
    }
}

// Nothing is parsed here. The reference's object number and generation are looked up in the
// catalog, which must already hold the form. False means the value does not lead to a form, and
// lets loadAppearances try the state dictionary instead.
bool CAnnotationCore::loadAppearanceStream(const KPL::shared_ptr<KPL::IDOMCatalog>& catalog, const Obj& value,
                                           int32_t type, std::string_view stateName) {
    if (!catalog || !value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    int32_t number = 0, generation = 0;
    if (value->getType() == ePDFReference) {
        const PDFReferenceId& r = static_cast<const IPDFReference*>(value.get())->getReference();
        number = r.objectNumber;
        generation = r.generation;
    } else if (value->getType() == ePDFFarReference) {
        const PDFFarReferenceId& r = static_cast<const IPDFFarReference*>(value.get())->getFarReference();
        number = r.objectNumber;
        generation = r.generation;
    } else {
        // A direct object has no number to look up, which is the usual case for a state dictionary
        // written in place.
        return false;
    }
    const uint64_t id = catalog->findIdForObjectRef(number, generation, false);
    if (id == 0) return false;
    KPL::shared_ptr<KPL::IRCObject> node;
    if (!catalog->getObject(id, node) || !node) return false;
    KPL::shared_ptr<KPL::IDOMForm> form = KPL::dynamicCast<KPL::IDOMForm>(node);
    if (!form) return false;
    m_appearances.push_back(IAnnotationAppearance::create(m_root, form, type, stateName));
    return true;
}

// Derived from the Subtype entry on each call rather than stored, so classes that serve several
// subtypes, such as CPolyAnnotation, still report the right one.
IAnnotation::eAnnotationType CAnnotationCore::coreType() {
    KPL::CKPLLock l(m_lock);
    return typeOfSubtype(getDictionary());
}

// Changes just the member; the Rect entry is made from it in coreStoreForWriting. Kind points are
// relative to this rectangle, so moving it moves them too, but a new size does not scale them.
void CAnnotationCore::coreSetRect(const KPL::RectTmpl<double>& rect) {
    if (rect.width < 0 || rect.height < 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    m_rect = rect;
}

KPL::KPLSysString CAnnotationCore::coreContents() { return getTextStringEntry("Contents"); }
void CAnnotationCore::coreSetContents(std::string_view utf8) { setTextEntry("Contents", utf8); }

// The number of components decides the colour space: 1 is gray, 3 is RGB, 4 is CMYK. A missing
// entry, another count (an empty array included) or a component that is not a number gives null,
// not an error.
KPL::shared_ptr<KPL::IDOMColor> CAnnotationCore::readColor(std::string_view key) {
    KPL::CKPLLock l(m_lock);
    const KPL::shared_ptr<IPDFArray> a = asArray(getDictionary()->get(key));
    if (!a) return nullptr;
    KPL::IKPLClassFactory* f = getFactory();
    KPL::shared_ptr<KPL::IDOMColorSpace> space;
    switch (a->getSize()) {
        case 1: space = KPL::IDOMColorSpaceDeviceGray::create(f); break;
        case 3: space = KPL::IDOMColorSpaceDeviceRGB::create(f); break;
        case 4: space = KPL::IDOMColorSpaceDeviceCMYK::create(f); break;
        default: return nullptr;
    }
    KPL::CKPLVector<float> values;
    for (uint32_t i = 0; i < a->getSize(); ++i) {
        double c = 0;
        if (!numberOf(a->get(i), c)) return nullptr;
        values.push_back(float(c));
    }
    KPL::shared_ptr<KPL::IDOMColor> color = KPL::IDOMColor::createFromVector(f, space, 1.0f, values);
    if (!color) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return color;
}

// A null colour removes the entry, which readColor reports as null again.
void CAnnotationCore::setColorEntry(std::string_view key, const KPL::shared_ptr<KPL::IDOMColor>& color) {
    KPL::CKPLLock l(m_lock);
    if (!m_store || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Dict d = getDictionary();
    if (!color) {
        d->remove(key);
        return;
    }
    KPL::shared_ptr<KPL::IDOMColorSpace> space;
    try {
        space = color->getColorSpace();
    } catch (const KPL::IKPLError&) {
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    if (!space) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t type = space->getColorSpaceType();
    // The array stores bare components and readColor guesses the space from their count. Any other
    // space would come back as a different colour; a three-component Lab colour, for instance,
    // would be read as RGB.
    if (type != KPL::eDOMColorSpaceDeviceRGB && type != KPL::eDOMColorSpaceDeviceGray &&
        type != KPL::eDOMColorSpaceDeviceCMYK)
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (uint8_t i = 0; i < space->getNumComponents(); ++i) a->append(IPDFReal::create(color->getComponent(i)));
    d->put(key, a);
}

// Null stands for a missing, empty or unparsable date alike. The time object is made first and
// then filled from the text, so a failed parse just drops it.
KPL::shared_ptr<KPL::IKPLTime> CAnnotationCore::readDate(std::string_view key) {
    KPL::CKPLLock l(m_lock);
    const KPL::KPLSysString text = getTextStringEntry(key);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::IKPLTime::Data data;
    KPL::shared_ptr<KPL::IKPLTime> date = KPL::IKPLTime::create(getFactory(), &data);
    if (!date) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (text.empty() || !date->fromPDFString(std::string_view(text))) return nullptr;
    return date;
}

// Unlike setColorEntry, a null value is refused here rather than taken as a request to remove the
// entry.
void CAnnotationCore::writeDate(std::string_view key, const KPL::shared_ptr<KPL::IKPLTime>& date) {
    if (!date) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    const std::string text = date->toPDFString(true);
    if (text.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    setTextEntry(key, text);
}

IAnnotation::CBorder CAnnotationCore::coreBorder() {
    KPL::CKPLLock l(m_lock);
    return m_border;
}

// Takes DOM units. Nothing reaches the dictionary until writeBorderEntries runs on the copy made
// for writing.
void CAnnotationCore::coreSetBorder(const IAnnotation::CBorder& border) {
    if (border.style < 0 || border.style > 4 || !(border.width >= 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    double sum = 0;
    for (float dash : border.dashes) {
        if (!(dash >= 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        sum += dash;
    }
    // A pattern of zeros alone has no length and could not advance along the border: {0, 0} is
    // refused, {3, 0} passes, and an empty list simply means no dashes.
    if (!border.dashes.empty() && sum == 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    m_border = border;
}

// A missing or non-integer F reads as no flags set. The integer is signed in the file and unsigned
// here, so the casts in this getter and the setter carry the top bit through unchanged.
uint32_t CAnnotationCore::coreFlags() {
    KPL::CKPLLock l(m_lock);
    const Obj f = m_store ? m_store->resolve(getDictionary()->get("F")) : nullptr;
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!f || f->getType() != ePDFInteger) return 0;
    return uint32_t(static_cast<const IPDFInteger*>(f.get())->getValue());
}

void CAnnotationCore::coreSetFlags(uint32_t flags) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    getDictionary()->put("F", IPDFInteger::create(int32_t(flags)));
}

// Turns the annotation together with its page; the width and height given are the page's, in DOM
// units. The lock is held while coreFlags and coreType take it again, so m_lock has to be
// re-entrant.
void CAnnotationCore::coreRotate(uint32_t angle, double pageWidth, double pageHeight) {
    KPL::CKPLLock l(m_lock);
    const uint16_t a = uint16_t(angle & 0xffff);
    if (a == 0) return;
    const KPL::CTransformMatrix<double> m = quarterTurnMatrix(a, pageWidth, pageHeight);
    // These annotations stay upright on a turned page. Just the top left corner follows the turn;
    // the size, the appearances and the kind geometry are left as they are.
    if ((coreFlags() & IAnnotation::kFlagNoRotate) || coreType() == IAnnotation::eATText) {
        const KPL::PointTmpl<double> origin = m.transform(KPL::PointTmpl<double>(m_rect.x, m_rect.y));
        m_rect.x = origin.x;
        m_rect.y = origin.y;
        return;
    }
    // Kept because the next line overwrites m_rect, while rotateKind at the end needs the width
    // and height from before the turn.
    const KPL::RectTmpl<double> before = m_rect;
    m.transformRect(m_rect);
    // With a zero page size the matrix turns without moving to a page position, which is what
    // content drawn in the annotation's own space needs.
    const KPL::CTransformMatrix<double> r = quarterTurnMatrix(a, 0, 0);
    for (KPL::shared_ptr<IAnnotationAppearance>& appearance : m_appearances) {
        if (!appearance) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // The form may also be held by the document or by a caller who got it from
        // coreAppearances, so a deep copy is turned and put into a new appearance. Turning it in
        // place would change it for those holders as well.
        KPL::shared_ptr<KPL::IDOMNode> copy = appearance->getContent()->cloneDeep(getFactory());
        KPL::shared_ptr<KPL::IDOMForm> form = KPL::dynamicCast<KPL::IDOMForm>(copy);
        if (!form) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        form->setTransform(KPL::CTransformMatrix<double>::product(form->getTransform(), r));
        appearance = IAnnotationAppearance::create(m_root, form, appearance->getType(),
                                                   std::string_view(appearance->getStateName()));
    }
    // Kind geometry is relative to the rectangle: it turns inside the turned rectangle.
    rotateKind(a, quarterTurnMatrix(a, before.width, before.height));
}

// The returned vector is a copy, but its elements are the same appearance objects this annotation
// holds.
KPL::CKPLVector<KPL::shared_ptr<IAnnotationAppearance>, 1> CAnnotationCore::coreAppearances() {
    KPL::CKPLLock l(m_lock);
    return m_appearances;
}

// The list and the AP entry are cleared together so that they keep describing the same thing. The
// current state name in AS stays.
void CAnnotationCore::coreClearAppearances() {
    KPL::CKPLLock l(m_lock);
    m_appearances.clear();
    removeEntry("AP");
}

KPL::KPLSysString CAnnotationCore::coreAppearanceState() { return getNameEntry("AS", ""); }

void CAnnotationCore::coreSetAppearanceState(std::string_view name) {
    KPL::CKPLLock l(m_lock);
    const Dict d = getDictionary();
    if (name.empty())
        d->remove("AS");
    else
        d->put("AS", IPDFName::create(getFactory(), name));
}

// Looks for the exact type and state first, then for the normal appearance of the same state.
// Asking for type 2 with state On, when just a normal On exists, returns that one. The state name
// itself is not relaxed, so an unknown state throws.
KPL::shared_ptr<IAnnotationAppearance> CAnnotationCore::coreAppearance(int32_t type, std::string_view stateName) {
    KPL::CKPLLock l(m_lock);
    if (type < 0 || type > 2) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (const auto& a : m_appearances) {
        if (!a) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (a->getType() == type && std::string_view(a->getStateName()) == stateName) return a;
    }
    for (const auto& a : m_appearances)
        if (a->getType() == IAnnotationAppearance::eAppearanceNormal && std::string_view(a->getStateName()) == stateName)
            return a;
    fail(KPL::KPL_ERR_APPEARANCE_NOT_FOUND, __LINE__);
}

// With no AS entry the state is empty, which matches a normal appearance that was stored without a
// state name.
bool CAnnotationCore::coreHasAppearanceForCurrentState() {
    KPL::CKPLLock l(m_lock);
    const KPL::KPLSysString state = coreAppearanceState();
    for (const auto& a : m_appearances) {
        if (!a) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (a->getType() == IAnnotationAppearance::eAppearanceNormal && a->getStateName() == state) return true;
    }
    return false;
}

// Copy on write for an indirect value. If the store has not flagged the entry, the object is
// cloned, added as a new one and the dictionary is pointed at it, so an edit of the result does
// not reach the object the old reference named. Direct values and flagged entries come back as
// they are.
Obj CAnnotationCore::ownedEntry(const Dict& dictionary, std::string_view key) {
    Obj value = dictionary->get(key);
    if (!value || value->getType() != ePDFReference) return value;
    auto* store = dynamic_cast<CObjectStore*>(m_store.get());
    const KPL::shared_ptr<IPDFReference> reference = KPL::dynamicCast<IPDFReference>(value);
    if (!store || store->getEntryFlag(reference)) return value;
    const Obj copy = m_store->resolve(value)->deepClone();
    const KPL::shared_ptr<IPDFReference> fresh = m_store->addObject(copy);
    dictionary->put(key, fresh);
    // The reference inside the dictionary has changed, so the dictionary too has to be marked for
    // writing.
    m_store->markDirty(dictionary);
    return fresh;
}

// The checks up to the type range come before the first change to the dictionary, so a call they
// refuse leaves the entries as they were. The entry and the list are then updated together.
void CAnnotationCore::coreSetAppearance(const KPL::shared_ptr<IAnnotationAppearance>& appearance) {
    KPL::CKPLLock l(m_lock);
    if (refusesAppearances()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_store || !appearance) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const int32_t type = appearance->getType();
    const KPL::KPLSysString state = appearance->getStateName();
    for (const auto& held : m_appearances) {
        if (!held) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Each key can hold either one stream or a dictionary of states, not both. If a normal
        // appearance without a state is held, adding a normal one named On fails here until
        // coreClearAppearances is called.
        if (held->getType() == type && held->getStateName().empty() != state.empty())
            fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    static const char* const keys[] = {"N", "R", "D"};
    if (type < 0 || type > 2) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Dict d = getDictionary();
    Dict ap;
    // AP is taken through ownedEntry because it is about to be edited, and it may be an object
    // that something else refers to as well.
    if (const Obj entry = ownedEntry(d, "AP")) {
        ap = asDictionaryOrStream(m_store->resolve(entry));
        if (!ap) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    } else {
        ap = IPDFDictionary::create(getFactory(), 0);
        d->put("AP", ap);
        m_store->markRootDirty();
    }
    // The appearance stream itself is made from the DOM content when the document is written.
    const KPL::shared_ptr<IPDFReference> streamReference = m_store->addObject(IPDFNull::create());
    if (state.empty()) {
        ap->put(keys[type], streamReference);
        m_store->markDirty(ap);
    } else {
        Dict states;
        // The state dictionary can be an indirect object of its own, so it needs the same
        // treatment as AP before a state is put into it.
        if (const Obj entry = ownedEntry(ap, keys[type])) {
            states = asDictionaryOrStream(m_store->resolve(entry));
            if (!states) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        } else {
            states = IPDFDictionary::create(getFactory(), 0);
            ap->put(keys[type], states);
        }
        states->put(std::string_view(state), streamReference);
        m_store->markDirty(states);
    }
    // Replaces the appearance of the same type and state, so that the pair stays unique;
    // coreAppearance returns the first match and would otherwise go on finding the old one.
    for (auto& held : m_appearances)
        if (held->getType() == type && held->getStateName() == state) {
            held = appearance;
            return;
        }
    m_appearances.push_back(appearance);
}

// The copy gets its own store and its own appearances but shares the root. makeSame gives an empty
// object of the same class. init must come before copyKindFrom, since links read the new store
// there and sounds need the root.
KPL::shared_ptr<IAnnotation> CAnnotationCore::coreClone() {
    KPL::CKPLLock l(m_lock);
    KPL::CKPLVector<KPL::shared_ptr<IAnnotationAppearance>, 1> appearances;
    // A kind that takes no appearances (the pop-up) gives its copy none.
    if (!refusesAppearances()) {
        for (const auto& a : m_appearances) {
            if (!a) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            appearances.push_back(a->clone());
        }
    }
    if (!m_store || !m_root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFObjectStore> copy = m_store->clone();
    KPL::shared_ptr<IAnnotation> result = makeSame();
    CAnnotationCore* core = coreOf(result.get());
    core->init(m_root, copy);
    core->m_appearances = appearances;
    core->m_rect = m_rect;
    core->m_border = m_border;
    core->copyKindFrom(*this);
    return result;
}

// Compares the object identity kept in the far reference, not pointers, so a reference obtained
// earlier from coreReference still matches.
bool CAnnotationCore::coreMatchesReference(const KPL::shared_ptr<IAnnotationReference>& reference) {
    KPL::CKPLLock l(m_lock);
    if (!reference || !m_store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const auto* r = dynamic_cast<const CPdfObjectReference<IAnnotationReference>*>(reference.get());
    if (!r) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return r->getId() == m_store->getRootReference()->getFarReference();
}

KPL::shared_ptr<IAnnotationReference> CAnnotationCore::coreReference() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return CPdfObjectReference<IAnnotationReference>::create(m_store->getRootReference()->getFarReference());
}

// Hands out the live store, not a copy: changes made through it are changes to this annotation.
// coreStoreForWriting is the one that returns a copy.
KPL::shared_ptr<IPDFObjectStore> CAnnotationCore::coreObjectStore() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_store;
}

// -1 means there is no entry, and passing a negative key to the setter removes it, so a value read
// here can be passed straight back.
int32_t CAnnotationCore::coreStructParent() {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return getIntegerEntry("StructParent", -1);
}

void CAnnotationCore::coreSetStructParent(int32_t key) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Dict d = getDictionary();
    const Obj present = m_store->resolve(d->get("StructParent"));
    // A request that changes nothing returns before the root is marked dirty. That covers setting
    // the value already present and removing an integer that is not there.
    const bool isInteger = present && present->getType() == ePDFInteger;
    if (key < 0) {
        if (!isInteger) return;
        d->remove("StructParent");
    } else {
        if (isInteger && static_cast<const IPDFInteger*>(present.get())->getValue() == key) return;
        d->put("StructParent", IPDFInteger::create(key));
    }
    m_store->markRootDirty();
}

KPL::shared_ptr<IPDFArray> CAnnotationCore::coreAssociatedFiles() {
    KPL::CKPLLock l(m_lock);
    return asArray(m_store ? m_store->resolve(getDictionary()->get("AF")) : nullptr);
}

// A null or empty array removes the entry. Otherwise the array is stored as an indirect object,
// and AF holds a reference to it.
void CAnnotationCore::coreSetAssociatedFiles(const KPL::shared_ptr<IPDFArray>& files) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const Dict d = getDictionary();
    Obj current = d->get("AF");
    if (!files && !current) return;
    bool kept = false;
    if (current) {
        // The caller may have edited the array got from coreAssociatedFiles and passed it back. It
        // is then the very object the reference leads to, so the reference stays and the array is
        // marked dirty instead of being added a second time.
        if (m_store->resolve(current).get() == static_cast<IPDFObject*>(files.get()) &&
            (current->getType() == ePDFReference || current->getType() == ePDFFarReference)) {
            m_store->markDirty(current);
            kept = true;
        }
    }
    if (!files || files->getSize() == 0)
        d->remove("AF");
    else if (!kept)
        d->put("AF", m_store->addObject(files));
    m_store->markRootDirty();
}

// Like getDictionary but for a store passed in, which lets coreStoreForWriting edit the clone
// rather than the annotation's own dictionary.
Dict CAnnotationCore::rootOf(const KPL::shared_ptr<IPDFObjectStore>& store) {
    const Dict d = asDictionaryOrStream(store->resolve(store->getRoot()));
    if (!d) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return d;
}

// Works on a clone, so the annotation keeps its state and can be written again with another page
// box or user unit. This is where the members for rectangle, border and kind geometry are turned
// back into PDF entries.
KPL::shared_ptr<IPDFObjectStore> CAnnotationCore::coreStoreForWriting(const Obj& parent, const PDFRect& box, float u) {
    KPL::CKPLLock l(m_lock);
    if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!(u > 0)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const KPL::shared_ptr<IPDFObjectStore> copy = m_store->clone();
    const Dict d = rootOf(copy);
    // P is the reference to the page the annotation was on; it is dropped so that the copy does
    // not carry the old page along.
    d->remove("P");
    // The lower PDF corner is the bottom edge in the DOM, hence y plus height. A rectangle at (96,
    // 96), 192 wide and 48 high, in a box with top 792 and user unit 1, gives the corners (72,
    // 684) and (216, 720).
    const KPL::PointTmpl<double> lowerLeft =
        convertPointToPDF(KPL::PointTmpl<double>(m_rect.x, m_rect.y + m_rect.height), box, u);
    const KPL::PointTmpl<double> upperRight =
        convertPointToPDF(KPL::PointTmpl<double>(m_rect.x + m_rect.width, m_rect.y), box, u);
    KPL::shared_ptr<IPDFArray> rect = IPDFArray::create(0, false);
    rect->append(IPDFReal::create(lowerLeft.x));
    rect->append(IPDFReal::create(lowerLeft.y));
    rect->append(IPDFReal::create(upperRight.x));
    rect->append(IPDFReal::create(upperRight.y));
    d->put("Rect", rect);
    writeBorderEntries(d, u);
    writeKind(d, parent, box, u);
    copy->markRootDirty();
    return copy;
}

KPL::KPLSysString CAnnotationCore::coreTitle() { return getTextStringEntry("T"); }

void CAnnotationCore::coreSetTitle(std::string_view utf8) {
    KPL::CKPLLock l(m_lock);
    if (utf8.empty())
        removeEntry("T");
    else
        setTextEntry("T", utf8);
}

// Missing or unusable values read as fully opaque. The setter mirrors this by removing the entry
// for 1 instead of writing the default.
float CAnnotationCore::coreOpacity() {
    KPL::CKPLLock l(m_lock);
    double v = 1;
    if (!numberOf(m_store ? m_store->resolve(getDictionary()->get("CA")) : nullptr, v)) return 1.0f;
    return float(v);
}

void CAnnotationCore::coreSetOpacity(float opacity) {
    // The negated range test also refuses NaN.
    if (!(opacity >= 0 && opacity <= 1)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    const Dict d = getDictionary();
    if (opacity == 1.0f)
        d->remove("CA");
    else
        d->put("CA", IPDFReal::create(opacity));
}

// Just a far reference can be turned into an annotation reference; any other kind of entry is
// reported as no pop-up.
KPL::shared_ptr<IAnnotationReference> CAnnotationCore::corePopup() {
    KPL::CKPLLock l(m_lock);
    const Obj p = getDictionary()->get("Popup");
    if (!p || p->getType() != ePDFFarReference) return nullptr;
    return CPdfObjectReference<IAnnotationReference>::create(
        static_cast<const IPDFFarReference*>(p.get())->getFarReference());
}

void CAnnotationCore::coreSetPopupReference(const KPL::shared_ptr<IAnnotationReference>& reference) {
    KPL::CKPLLock l(m_lock);
    const Dict d = getDictionary();
    if (!reference) {
        d->remove("Popup");
        return;
    }
    const auto* r = dynamic_cast<const CPdfObjectReference<IAnnotationReference>*>(reference.get());
    if (!r) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    d->put("Popup", IPDFFarReference::create(r->getId()));
}

// These are distances inward from the rectangle's edges, so they are scaled but not flipped or
// shifted. A missing RD means four zeros, while a wrong count or a non-number is an error.
KPL::CKPLVector<double, 1> CAnnotationCore::readRectDifferences(float u) {
    KPL::CKPLVector<double, 1> rd = zeroRectDifferences();
    const KPL::shared_ptr<IPDFArray> a = asArray(m_store->resolve(getDictionary()->get("RD")));
    if (!a) return rd;
    if (a->getSize() != 4) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (uint32_t i = 0; i < 4; ++i) {
        double v = 0;
        if (!numberOf(m_store->resolve(a->get(i)), v)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        rd[i] = pdfLengthInDOM(v, u);
    }
    return rd;
}

// Zeros in every position are written as no entry, which readRectDifferences turns back into four
// zeros.
void CAnnotationCore::writeRectDifferences(const Dict& d, const KPL::CKPLVector<double, 1>& rd, float u) {
    d->remove("RD");
    bool any = false;
    for (double v : rd) any = any || v != 0;
    if (!any) return;
    KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (double v : rd) a->append(IPDFReal::create(domToPdfLength(v, u)));
    d->put("RD", a);
}

// Converts to DOM units and then subtracts the rectangle's corner, so m_rect must be set before.
// With the rectangle at (96, 96), box top 792 and user unit 1, the PDF point (108, 684) becomes
// (144, 144) and is stored as (48, 48). An object that is not an array leaves the list empty.
void CAnnotationCore::readPointList(const Obj& object, const PDFRect& box, float u, CAnnotationPointList& out) {
    out.clear();
    const KPL::shared_ptr<IPDFArray> a = asArray(object);
    if (!a) return;
    // Numbers come in pairs; an odd count would leave an x without its y.
    if (a->getSize() % 2) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    for (uint32_t i = 0; i < a->getSize(); i += 2) {
        double x = 0, y = 0;
        if (!numberOf(a->get(i), x) || !numberOf(a->get(i + 1), y)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const KPL::PointTmpl<double> p = convertPointFromPDF(x, y, box, u);
        out.push_back(KPL::PointTmpl<double>(p.x - m_rect.x, p.y - m_rect.y));
    }
}

void CAnnotationCore::readQuadPoints(const PDFRect& box, float u, KPL::CKPLVector<CQuadPoint, 1>& out) {
    out.clear();
    const KPL::shared_ptr<IPDFArray> a = asArray(m_store->resolve(getDictionary()->get("QuadPoints")));
    if (!a) return;
    // The division drops an incomplete quad at the end: 20 numbers give two quads and the last
    // four are ignored.
    const uint32_t count = a->getSize() / 8;
    for (uint32_t q = 0; q < count; ++q) {
        CQuadPoint quad;
        for (uint32_t k = 0; k < 4; ++k) {
            double x = 0, y = 0;
            // Point k of quad q starts at 8q + 2k, so the third point of the second quad is read
            // from elements 12 and 13.
            const Obj ex = a->get(8 * q + 2 * k), ey = a->get(8 * q + 2 * k + 1);
            if (!ex || !ey) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (!numberOf(m_store->resolve(ex), x) || !numberOf(m_store->resolve(ey), y))
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            const KPL::PointTmpl<double> p = convertPointFromPDF(x, y, box, u);
            quad.points[k] = KPL::PointTmpl<double>(p.x - m_rect.x, p.y - m_rect.y);
        }
        out.push_back(quad);
    }
}

// The form's box starts at (0, 0) and has just the size of the rectangle, so content is drawn in
// the annotation's own space without regard to its place on the page.
KPL::shared_ptr<KPL::IDOMForm> CAnnotationCore::appearanceForm() {
    return KPL::IDOMForm::create(getFactory(), KPL::CTransformMatrix<double>(),
                                 KPL::RectTmpl<double>(0, 0, m_rect.width, m_rect.height), nullptr);
}

// --- Markup layer -------------------------------------------------------------------

template <class I>
KPL::shared_ptr<IAnnotationAppearance> CMarkupCommon<I>::generateAppearance() {
    // Reached for markup kinds that do not supply their own drawing. Callers must expect this
    // error rather than a null appearance.
    fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
}

// An empty list removes the entry instead of writing an empty array. The corner is added back
// because the quads are held relative to the rectangle.
template <class I>
void CTextMarkupCommon<I>::writeKind(const Dict& d, const Obj&, const PDFRect& box, float u) {
    if (m_quads.quads.empty())
        d->remove("QuadPoints");
    else
        d->put("QuadPoints", convertQuadPointsToPDFArray(m_quads.quads, this->corner(), box, u));
}

// The reference cast throws if the source is of another kind. coreClone keeps to this by making
// the target with makeSame.
template <class I>
void CTextMarkupCommon<I>::copyKindFrom(CAnnotationCore& from) {
    m_quads = dynamic_cast<CTextMarkupCommon<I>&>(from).m_quads;
}

// The template members are defined in this source file, so other sources can link just to the
// instantiations listed here. Using the templates with a further interface needs a line of its
// own.
template class CMarkupCommon<IMarkupAnnotation>;
template class CTextMarkupCommon<ITextMarkupAnnotation>;
template class CTextMarkupCommon<IRedactionAnnotation>;

// --- Kinds without geometry ---------------------------------------------------------

void CTextAnnotation::setOpen(bool open) {
    KPL::CKPLLock l(m_lock);
    getDictionary()->put("Open", IPDFBoolean::create(open));
}

void CTextAnnotation::setIconName(std::string_view name) {
    if (name.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    getDictionary()->put("Name", IPDFName::create(getFactory(), name));
}

void CPopupAnnotation::setOpen(bool open) {
    KPL::CKPLLock l(m_lock);
    getDictionary()->put("Open", IPDFBoolean::create(open));
}

// Points Parent at the object passed in for this write. It replaces an existing entry but does not
// add one, and without a parent the entry is removed so that no old reference is left in the copy.
void CPopupAnnotation::writeKind(const Dict& d, const Obj& parent, const PDFRect&, float) {
    if (!parent)
        d->remove("Parent");
    else if (d->get("Parent"))
        d->put("Parent", parent);
}

void CStampAnnotation::setIntent(std::string_view intent) {
    // Any intent but Stamp also resets the icon name, so a name chosen before this call does not
    // survive it.
    if (intent != "Stamp") setIconName("Draft");
    setNameEntry("IT", intent, "Stamp");
}

// --- Kinds with geometry ------------------------------------------------------------

KPL::CKPLVector<double, 1> CFreeTextAnnotation::getRectDifferences() {
    KPL::CKPLLock l(m_lock);
    return m_rd;
}

CAnnotationPointList CFreeTextAnnotation::getCalloutLine() {
    KPL::CKPLLock l(m_lock);
    return m_callout;
}

void CFreeTextAnnotation::loadKind(const PDFRect& box, float u) {
    readPointList(m_store->resolve(getDictionary()->get("CL")), box, u, m_callout);
    // A callout line is either absent or has two or three points: start and end, with an optional
    // knee between them.
    if (m_callout.size() == 1 || m_callout.size() > 3) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_rd = readRectDifferences(u);
}

void CFreeTextAnnotation::writeKind(const Dict& d, const Obj&, const PDFRect& box, float u) {
    writeRectDifferences(d, m_rd, u);
    d->remove("CL");
    if (!m_callout.empty()) d->put("CL", convertPointsToPDFArray(m_callout, corner(), box, u));
}

void CFreeTextAnnotation::copyKindFrom(CAnnotationCore& from) {
    auto& f = dynamic_cast<CFreeTextAnnotation&>(from);
    m_rd = f.m_rd;
    m_callout = f.m_callout;
}

// The callout points and rectangle differences are left alone; the turn is recorded in the Rotate
// entry instead, by subtracting the angle. From 0, a turn of 90 gives -90 and is stored as 270; a
// second one gives 180.
void CFreeTextAnnotation::rotateKind(uint16_t angle, const KPL::CTransformMatrix<double>&) {
    const Dict d = getDictionary();
    const Obj present = m_store->resolve(d->get("Rotate"));
    int32_t old = 0;
    if (present && present->getType() == ePDFInteger) {
        old = static_cast<const IPDFInteger*>(present.get())->getValue();
    } else {
        d->put("Rotate", IPDFInteger::create(0));
        m_store->markRootDirty();
    }
    // The 64-bit subtraction cannot overflow, whatever integer the file held. The C++ remainder
    // keeps the sign of its left side, so a negative result is moved into 0 to 359 afterwards.
    int32_t turned = int32_t((int64_t(old) - angle) % 360);
    if (turned < 0) turned += 360;
    d->put("Rotate", IPDFInteger::create(turned));
    m_store->markRootDirty();
}

void CLineAnnotation::loadKind(const PDFRect& box, float u) {
    const Dict d = getDictionary();
    CAnnotationPointList points;
    readPointList(m_store->resolve(d->get("L")), box, u, points);
    // A line cannot exist without both ends, so unlike the vertices of a polygon, a missing L is
    // an error here.
    if (points.size() != 2) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_start = points[0];
    m_end = points[1];
    // An absent leader line entry means 0, whereas one that is present but not a number is an
    // error.
    auto measure = [&](const char* key) {
        const Obj v = d->get(key);
        if (!v) return 0.0f;
        double x = 0;
        if (!numberOf(v, x)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return float(pdfLengthInDOM(x, u));
    };
    m_ll = measure("LL");
    m_lle = measure("LLE");
    m_llo = measure("LLO");
    if (const KPL::shared_ptr<IPDFArray> co = asArray(m_store->resolve(d->get("CO")))) {
        double h = 0, v = 0;
        if (co->getSize() != 2 || !numberOf(co->get(0), h) || !numberOf(co->get(1), v))
            fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_coH = float(pdfLengthInDOM(h, u));
        // The vertical caption offset counts upwards in PDF and downwards in the DOM, so its sign
        // changes here and again in writeKind. The horizontal one is just scaled.
        m_coV = float(-pdfLengthInDOM(v, u));
    }
}

void CLineAnnotation::writeKind(const Dict& d, const Obj&, const PDFRect& box, float u) {
    CAnnotationPointList points;
    points.push_back(m_start);
    points.push_back(m_end);
    d->put("L", convertPointsToPDFArray(points, corner(), box, u));
    d->remove("LL");
    // LL is written even when it is 0 if there is an extension, because LLE has no meaning without
    // it. With m_ll 0 and m_lle 4 at user unit 1, the result is LL 0 and LLE 3.
    if (m_ll != 0 || m_lle != 0) d->put("LL", IPDFReal::create(domToPdfLength(m_ll, u)));
    d->remove("LLE");
    if (m_lle != 0) d->put("LLE", IPDFReal::create(domToPdfLength(m_lle, u)));
    d->remove("LLO");
    if (m_llo != 0) d->put("LLO", IPDFReal::create(domToPdfLength(m_llo, u)));
    d->remove("CO");
    if (m_coH != 0 || m_coV != 0) {
        KPL::shared_ptr<IPDFArray> co = IPDFArray::create(0, false);
        co->append(IPDFReal::create(domToPdfLength(m_coH, u)));
        co->append(IPDFReal::create(-domToPdfLength(m_coV, u)));
        d->put("CO", co);
    }
}

void CLineAnnotation::copyKindFrom(CAnnotationCore& from) {
    auto& f = dynamic_cast<CLineAnnotation&>(from);
    m_start = f.m_start;
    m_end = f.m_end;
    m_ll = f.m_ll;
    m_lle = f.m_lle;
    m_llo = f.m_llo;
    m_coH = f.m_coH;
    m_coV = f.m_coV;
}

CAnnotationPointList CPolyAnnotation::getVertices() {
    KPL::CKPLLock l(m_lock);
    return m_vertices;
}

// The points are relative to the rectangle's top left corner. Neither their number nor their
// extent is checked, and the rectangle is not fitted to them; that is up to the caller.
void CPolyAnnotation::setVertices(const CAnnotationPointList& vertices) {
    KPL::CKPLLock l(m_lock);
    m_vertices = vertices;
}

void CPolyAnnotation::loadKind(const PDFRect& box, float u) {
    readPointList(m_store->resolve(getDictionary()->get("Vertices")), box, u, m_vertices);
}

void CPolyAnnotation::writeKind(const Dict& d, const Obj&, const PDFRect& box, float u) {
    // Put even when the list is empty, so the entry is an empty array then, unlike QuadPoints,
    // which is removed.
    d->put("Vertices", convertPointsToPDFArray(m_vertices, corner(), box, u));
}

void CPolyAnnotation::copyKindFrom(CAnnotationCore& from) { m_vertices = dynamic_cast<CPolyAnnotation&>(from).m_vertices; }

KPL::CKPLVector<CAnnotationPointList, 1> CInkAnnotation::getInkList() {
    KPL::CKPLLock l(m_lock);
    return m_paths;
}

void CInkAnnotation::setInkList(const KPL::CKPLVector<CAnnotationPointList, 1>& paths) {
    KPL::CKPLLock l(m_lock);
    m_paths = paths;
}

void CInkAnnotation::loadKind(const PDFRect& box, float u) {
    m_paths.clear();
    const KPL::shared_ptr<IPDFArray> list = asArray(m_store->resolve(getDictionary()->get("InkList")));
    if (!list) return;
    for (uint32_t i = 0; i < list->getSize(); ++i) {
        const Obj path = m_store->resolve(list->get(i));
        // readPointList would quietly turn a non-array into an empty path, so the type is checked
        // here first.
        if (!asArray(path)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        CAnnotationPointList points;
        readPointList(path, box, u, points);
        m_paths.push_back(points);
    }
}

void CInkAnnotation::writeKind(const Dict& d, const Obj&, const PDFRect& box, float u) {
    KPL::shared_ptr<IPDFArray> list = IPDFArray::create(0, false);
    // One inner array for each path, in order. A path without points is kept as an empty array, so
    // the number of paths stays the same after a round trip.
    for (const CAnnotationPointList& path : m_paths) list->append(convertPointsToPDFArray(path, corner(), box, u));
    d->put("InkList", list);
}

void CInkAnnotation::copyKindFrom(CAnnotationCore& from) { m_paths = dynamic_cast<CInkAnnotation&>(from).m_paths; }

// Narrower than setColorEntry, which also takes gray and CMYK: this entry must be RGB. A null
// colour skips the checks and removes the entry.
void CRedactionAnnotation::setInteriorColor(const KPL::shared_ptr<KPL::IDOMColor>& color) {
    if (color) {
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        try {
            space = color->getColorSpace();
        } catch (const KPL::IKPLError&) {
        }
        // An exception from getColorSpace was swallowed above and left the pointer null, so both
        // ways of having no colour space end in this one error.
        if (!space) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (space->getColorSpaceType() != KPL::eDOMColorSpaceDeviceRGB) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    setColorEntry("IC", color);
}

// --- Links ---------------------------------------------------------------------------

KPL::CKPLVector<CQuadPoint, 1> CLinkAnnotation::getQuadPoints() {
    KPL::CKPLLock l(m_lock);
    return m_quads.quads;
}

void CLinkAnnotation::setQuadPoints(const KPL::CKPLVector<CQuadPoint, 1>& quads) {
    KPL::CKPLLock l(m_lock);
    m_quads.quads = quads;
}

// Keeps resolved copies of the entries' pointers for the getters. A wins over Dest when it is a
// dictionary. The setters below change entry and cached member together and do not come back here.
void CLinkAnnotation::cacheEntries() {
    const Dict d = getDictionary();
    const Obj a = m_store->resolve(d->get("A"));
    m_target = asDictionaryOrStream(a) ? a : m_store->resolve(d->get("Dest"));
    const Obj h = m_store->resolve(d->get("H"));
    // An entry of the wrong type is treated as absent, here and for PA below.
    m_highlightMode = h && h->getType() == ePDFName ? h : nullptr;
    const Obj pa = m_store->resolve(d->get("PA"));
    m_previousAction = asDictionaryOrStream(pa) ? pa : nullptr;
}

void CLinkAnnotation::loadKind(const PDFRect& box, float u) {
    readQuadPoints(box, u, m_quads.quads);
    cacheEntries();
}

void CLinkAnnotation::writeKind(const Dict& d, const Obj&, const PDFRect& box, float u) {
    if (m_quads.quads.empty())
        d->remove("QuadPoints");
    else
        d->put("QuadPoints", convertQuadPointsToPDFArray(m_quads.quads, corner(), box, u));
}

void CLinkAnnotation::copyKindFrom(CAnnotationCore& from) {
    m_quads = dynamic_cast<CLinkAnnotation&>(from).m_quads;
    // The entries are read again from this object's own cloned store. Copying the cached pointers
    // instead would tie the copy to objects of the source annotation.
    cacheEntries();
}

// The type of the target chooses the entry: a dictionary is an action and goes to A, while a
// string, name or array is a destination and goes to Dest. Null clears both.
void CLinkAnnotation::setTarget(const Obj& target) {
    KPL::CKPLLock l(m_lock);
    const Dict d = getDictionary();
    if (!target) {
        d->remove("A");
        d->remove("Dest");
    } else if (asDictionaryOrStream(target)) {
        d->remove("Dest");
        d->put("A", target);
    } else {
        // A destination does not silently replace an action dictionary held directly in A. The
        // caller has to clear the target with null first. The other way round, setting an action
        // does remove Dest.
        if (asDictionaryOrStream(d->get("A"))) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const EPDFObjectType t = target->getType();
        if (t != ePDFString && t != ePDFName && t != ePDFArray) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        d->put("Dest", target);
    }
    m_target = target;
    m_store->markRootDirty();
}

Obj CLinkAnnotation::getTarget() {
    KPL::CKPLLock l(m_lock);
    return m_target;
}

void CLinkAnnotation::setHighlightMode(const Obj& mode) {
    KPL::CKPLLock l(m_lock);
    // With no mode given, the name I, the PDF default of inverting, is written out. The cached
    // member stays null, so getHighlightMode still tells that no mode was chosen.
    getDictionary()->put("H", mode ? mode : Obj(IPDFName::create(getFactory(), "I")));
    m_highlightMode = mode;
    m_store->markRootDirty();
}

Obj CLinkAnnotation::getHighlightMode() {
    KPL::CKPLLock l(m_lock);
    return m_highlightMode;
}

void CLinkAnnotation::setPreviousAction(const Obj& action) {
    KPL::CKPLLock l(m_lock);
    if (action)
        getDictionary()->put("PA", action);
    else
        getDictionary()->remove("PA");
    m_previousAction = action;
    m_store->markRootDirty();
}

Obj CLinkAnnotation::getPreviousAction() {
    KPL::CKPLLock l(m_lock);
    return m_previousAction;
}

// --- Sound ---------------------------------------------------------------------------------

KPL::shared_ptr<KPL::IDOMAudioFile> CSoundAnnotation::getSound() {
    KPL::CKPLLock l(m_lock);
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!m_sound) {
        // Still no sound although a load was tried, so the earlier attempt failed. The flag is set
        // before loadSound runs, which means that a load that threw also ends up here on the next
        // call and returns null.
        if (m_soundAttempted) return nullptr;
        // A load that fails is not tried again.
        m_soundAttempted = true;
        m_sound = loadSound();
        if (!m_sound) return nullptr;
    }
    KPL::shared_ptr<KPL::IKPLObject> copy;
    // The caller gets a copy, so changes to it do not reach the cached sound or later callers.
    if (!m_sound->clone(copy, m_root.get()) || !copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IDOMAudioFile> audio = KPL::objectCast<KPL::IDOMAudioFile>(copy);
    if (!audio) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return audio;
}

// Builds the audio object from the Sound stream and its entries. A missing Sound is an error, but
// a dictionary that is not a stream gives null, which getSound passes on.
KPL::shared_ptr<KPL::IDOMAudioFile> CSoundAnnotation::loadSound() {
    const KPL::shared_ptr<IPDFDictionary> sound = getDictionaryEntry("Sound");
    if (!sound) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const KPL::shared_ptr<IPDFStream> stream = KPL::dynamicCast<IPDFStream>(sound);
    if (!stream) return nullptr;
    KPL::IDOMAudioFile::Data record;
    record.stream = stream->getStream();
    if (!record.stream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // The length is known just for a stream with random access; otherwise the record keeps its
    // initial value. A negative length is taken as 0 before the cast to unsigned.
    if (KPL::shared_ptr<KPL::IRAInputStream> ra = KPL::dynamicCast<KPL::IRAInputStream>(record.stream))
        record.length = uint64_t(std::max<int64_t>(0, ra->getLength()));
    // The PDF defaults for a sound: raw encoding, one channel, eight bits per sample. The entries
    // read below replace them where present.
    record.audioFormat = 1;
    record.channels = 1;
    record.bitsPerSample = 8;
    record.rawAudio = true;
    auto value = [&](const char* key) { return m_store ? m_store->resolve(sound->get(key)) : sound->get(key); };
    float rate = 0;
    const KPL::shared_ptr<IPDFObject> r = value("R");
    // The sampling rate is the one entry without a default, so a missing R or one that is not a
    // usable number stops the load. The limits keep it within reach of the int32_t conversion that
    // follows.
    if (!r || (r->getType() != ePDFInteger && r->getType() != ePDFReal) || !r->getFloat(rate) || !std::isfinite(rate) ||
        rate < 0 || rate > 2147483647.0f)
        fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Adding a half before the truncation rounds to the nearest integer: 11025.4 gives 11025 and
    // 22050.6 gives 22051.
    record.sampleRate = int32_t(rate + 0.5f);
    int32_t n = 0;
    // An entry that is absent or not an integer keeps the default, but an integer below 1 is an
    // error. The bits per sample are treated the same way.
    if (const KPL::shared_ptr<IPDFObject> c = value("C"); c && c->getType() == ePDFInteger && c->getInt(n)) {
        if (n < 1) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        record.channels = n;
    }
    if (const KPL::shared_ptr<IPDFObject> b = value("B"); b && b->getType() == ePDFInteger && b->getInt(n)) {
        if (n < 1) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        record.bitsPerSample = n;
    }
    if (const KPL::shared_ptr<IPDFObject> e = value("E"); e && e->getType() == ePDFName) {
        KPL::KPLSysString name;
        e->getString(name);
        // An encoding name outside these four gives 0, not the raw default, so it stays
        // distinguishable from a missing E.
        record.audioFormat = name == "Raw" ? 1 : name == "Signed" ? 2 : name == "ALaw" ? 3 : name == "muLaw" ? 4 : 0;
    }
    KPL::shared_ptr<KPL::IKPLObject> made;
    if (!m_root->createInstance(made, KPL::DOMClassID::CDOMAudioFile, &record) || !made)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__,
                                      "Failure while attempting to create a DOM object");
    KPL::shared_ptr<KPL::IDOMAudioFile> audio = KPL::objectCast<KPL::IDOMAudioFile>(made);
    if (!audio)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__,
                                      "Failure while attempting to create a DOM object");
    if (!audio->getStream())
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__, "Unable to get audio resource stream");
    return audio;
}

void CSoundAnnotation::copyKindFrom(CAnnotationCore& other) {
    auto& from = dynamic_cast<CSoundAnnotation&>(other);
    // If the source has not loaded its sound, nothing is copied, not even the note of a failed
    // attempt. The copy then loads from its own store when getSound is first called.
    if (!from.m_sound) return;
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IKPLObject> copy;
    if (!from.m_sound->clone(copy, m_root.get()) || !copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_sound = KPL::objectCast<KPL::IDOMAudioFile>(copy);
    if (!m_sound) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_soundAttempted = true;
}

}  // namespace TulnOrvo
