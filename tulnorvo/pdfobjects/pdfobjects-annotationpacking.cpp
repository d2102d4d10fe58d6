// DOM annotations, link targets and open actions written into the storage's
// PDF objects: the annotation dictionary of each kind, the page's Annots
// array kept in step with the page's annotation manager, replies, and the
// forms of appearances the DOM makes.
#include <cmath>
#include <string>

#include "domannotation.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domform.h"
#include "dompagemanagers.h"
#include "dompath.h"
#include "domtarget.h"
#include "kplfilespec.h"
#include "kplstring.h"
#include "pdfdocencoding.h"
#include "pdfmetadatastorage.h"

namespace KPL {

using namespace TulnOrvo;

namespace {

using Dict = shared_ptr<IPDFDictionary>;
using Obj = shared_ptr<IPDFObject>;

// DOM lengths count 96 units to the inch and PDF points 72, so a DOM length of 96 becomes 72
// points. The factor is applied by CPageSpace; border widths, dash lengths and corner radii are
// written without it.
constexpr double kToPoints = 72.0 / 96.0;

bool isDictionaryOrStream(const Obj& o) { return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream); }
// A stream passes too, because its entries can be read and changed like those of a dictionary.
// Null comes back for a null object or one of another type, so callers can chain this on a lookup
// and test the result once.
Dict asDictionary(const Obj& o) { return isDictionaryOrStream(o) ? dynamicCast<IPDFDictionary>(o) : nullptr; }
// Null here means the value is held directly, or is absent. The Annots code uses that to decide
// whether the page itself has to be marked as changed.
shared_ptr<IPDFReference> asReference(const Obj& o) {
    return o && o->getType() == ePDFReference ? dynamicCast<IPDFReference>(o) : nullptr;
}
Obj real(double v) { return IPDFReal::create(v); }

// A wide text as a PDF text string: PDFDocEncoding or UTF-16 with its mark,
// else its UTF-8 bytes.
Obj wideToPDFTextString(std::u16string_view text) {
    KPLSysString bytes;
    if (!u16StringToPDFTextString(text, bytes)) bytes = toUTF8SysString(text);
    return IPDFString::create(bytes, false, false);
}
// The input goes through UTF-16 so that it gets the same encoding choice as wide text. Non-empty
// input that converts to an empty wide text is taken as not convertible and written as its own
// bytes, while truly empty input becomes an empty string.
Obj utf8ToPDFTextString(std::string_view utf8) {
    const KPLString wide = toKPLString(utf8);
    KPLSysString bytes;
    if ((utf8.empty() || !wide.empty()) && u16StringToPDFTextString(wide, bytes))
        return IPDFString::create(bytes, false, false);
    return IPDFString::create(utf8, false, false);
}
Obj wideToPDFName(IKPLClassFactory* f, std::u16string_view text) { return IPDFName::create(f, toUTF8SysString(text)); }

// The arrays of C and IC; null for a space the entries cannot hold.
shared_ptr<IPDFArray> colorToPDFArray(const shared_ptr<IDOMColor>& color) {
    if (!color) return nullptr;
    shared_ptr<IDOMColorSpace> space;
    // A colour whose space cannot be obtained counts as having no writable colour, so the rest of
    // the annotation is still packed without the entry. Panics must still travel up, which is why
    // they are thrown again here.
    try {
        space = color->getColorSpace();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return nullptr;
    }
    if (!space) return nullptr;
    uint8_t count = 0;
    // The number of components tells a PDF reader the space of C and IC: one is gray, three RGB
    // and four CMYK. The count must therefore match the space exactly, and a space outside these
    // has no form here.
    switch (space->getColorSpaceType()) {
        case eDOMColorSpaceDeviceRGB:
            // A see-through RGB colour is written as no colour at all.
            if (color->getAlpha() != 1.0f) return IPDFArray::create(0, false);
            count = 3;
            break;
        case eDOMColorSpaceDeviceGray:
        case eDOMColorSpacesGray:
            count = 1;
            break;
        case eDOMColorSpaceDeviceCMYK:
            count = 4;
            break;
        default:
            return nullptr;
    }
    shared_ptr<IPDFArray> out = IPDFArray::create(0, false);
    for (uint8_t i = 0; i < count; ++i) out->append(real(double(color->getComponent(i))));
    return out;
}

// DOM to PDF coordinates on the page box; the box's left and bottom edges
// are added back, so a box away from the origin keeps what was read.
struct CPageSpace {
    // The page box in PDF points, with x and y as its left and bottom edges. On a box at (10, 20)
    // of size 612 by 792, the DOM point (96, 96) becomes x = 10 + 72 = 82 and y = 20 + 792 - 72 =
    // 740, since DOM y grows downwards and PDF y upwards.
    RectTmpl<double> box;
    double x(double v) const { return box.x + v * kToPoints; }
    double y(double v) const { return box.y + box.height - v * kToPoints; }
};

// With a page, the DOM's bottom edge gives the lower PDF y, so it is written first to keep the
// order left, bottom, right, top. On a 612 by 792 box at the origin, x 96, y 96, width 192, height
// 48 gives [72 684 216 720]. Without a page the corners are written unscaled and unflipped.
shared_ptr<IPDFArray> rectToPDFArray(const RectTmpl<double>& r, const CPageSpace* page) {
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    if (!a) return nullptr;
    if (page) {
        a->append(real(page->x(r.x)));
        a->append(real(page->y(r.y + r.height)));
        a->append(real(page->x(r.x + r.width)));
        a->append(real(page->y(r.y)));
    } else {
        for (double v : {r.x, r.y, r.x + r.width, r.y + r.height}) a->append(real(v));
    }
    return a;
}

// 8n values of n quadrilaterals in DOM units as PDF QuadPoints.
void putQuadPoints(const Dict& d, uint32_t count, const std::vector<double>& values, const CPageSpace& page) {
    // Too few values for the stated count writes no entry at all, rather than a list with a broken
    // quadrilateral at its end. Two quadrilaterals need 16 values, which the loop takes as eight
    // x, y pairs in the order given.
    if (count == 0 || values.size() < size_t(count) * 8) return;
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (size_t i = 0; i + 1 < size_t(count) * 8; i += 2) {
        a->append(real(page.x(values[i])));
        a->append(real(page.y(values[i + 1])));
    }
    d->put("QuadPoints", a);
}

// Indexed by the DOM border style, 0 to 4: solid, dashed, beveled, inset and underline. The order
// must stay in step with the style values.
const char* const kBorderStyles[] = {"S", "D", "B", "I", "U"};

// Null for a border without dashes lets callers leave the dash entry out. The buffer is sized from
// getDashCount first, because getDashArray is given just a pointer and no length.
shared_ptr<IPDFArray> dashesOf(const IDOMAnnotationBorder& border) {
    const uint32_t n = border.getDashCount();
    if (n == 0) return nullptr;
    std::vector<double> dashes(n);
    border.getDashArray(dashes.data());
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (double d : dashes) a->append(real(d));
    return a;
}

void packBorderStyle(IKPLClassFactory* f, IDOMAnnotation& a, const Dict& d) {
    const shared_ptr<IDOMAnnotationBorder> border = a.getBorder();
    if (!border) return;
    Dict bs = IPDFDictionary::create(f, 4);
    bs->put("Type", IPDFName::create(f, "Border"));
    bs->put("W", real(border->getWidth()));
    const int32_t style = border->getStyle();
    // A style outside the table leaves S out, which PDF readers take as solid. The check also
    // guards the array index.
    if (style >= 0 && style <= 4) bs->put("S", IPDFName::create(f, kBorderStyles[style]));
    if (shared_ptr<IPDFArray> dashes = dashesOf(*border)) bs->put("D", dashes);
    d->put("BS", bs);
}

void packBorderEffect(IKPLClassFactory* f, const DOMAnnotationBorderEffect& effect, const Dict& d) {
    // Style 1 is the cloudy effect, the one written here as S = C with its intensity. For other
    // styles BE is left out, which in PDF means no effect.
    if (effect.style != 1) return;
    Dict be = IPDFDictionary::create(f, 2);
    be->put("S", IPDFName::create(f, "C"));
    be->put("I", real(effect.intensity));
    d->put("BE", be);
}

// The reference of an appearance node that has a PDF object number.
shared_ptr<IPDFReference> appearanceFormReference(const shared_ptr<IDOMAnnotationAppearance>& appearance) {
    if (!appearance || appearance->getObjectNumber() < 0) return nullptr;
    return IPDFReference::create(PDFReferenceId{appearance->getObjectNumber(), appearance->getGeneration()});
}

// N, R or D: one state as its form's reference, several as a dictionary by state name.
Obj packAppearanceStates(IKPLClassFactory* f, IDOMAnnotationAppearanceManager& manager, uint32_t kind) {
    const uint32_t count = manager.getAppearanceCount(kind);
    shared_ptr<IDOMAnnotationAppearanceManager::Enumerator> e = manager.getAppearances(kind);
    if (count == 0 || !e) return nullptr;
    DOMAnnotationStateAppearance state;
    // With a single state its name is dropped and the form's reference stands directly under N, R
    // or D. If that state has no numbered form the result is null, and the caller then leaves the
    // key out.
    if (count == 1) return e->next(&state) ? Obj(appearanceFormReference(state.appearance)) : nullptr;
    Dict states = IPDFDictionary::create(f, count);
    // States without a numbered form are passed over, so the dictionary can end up with fewer
    // entries than count.
    while (e->next(&state))
        if (shared_ptr<IPDFReference> r = appearanceFormReference(state.appearance)) states->put(state.state, r);
    return states;
}

// A file URI or path as a host path: "file://" taken off, percent escapes decoded.
bool pathFromURI(std::string_view uri, std::string& path) {
    if (uri.substr(0, 7) == "file://") uri.remove_prefix(7);
    path.clear();
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            path.push_back(uri[i]);
            continue;
        }
        // The value of one hexadecimal digit in either case, or -1 for another character. An
        // escape is the first digit times 16 plus the second: "%2F" is 2 * 16 + 15 = 47, the
        // slash.
        auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
        // Both digits must lie inside the text, and this is tested before they are read. In "%41"
        // the index is 0 and the size 3, so 0 + 2 is still inside; "%4" fails.
        if (i + 2 >= uri.size() || hex(uri[i + 1]) < 0 || hex(uri[i + 2]) < 0) return false;
        path.push_back(char(hex(uri[i + 1]) * 16 + hex(uri[i + 2])));
        i += 2;
    }
    return !path.empty();
}

}  // namespace

// --- Targets -------------------------------------------------------------------------------

bool CPDFMetadataStorage::writeGoToAction(const shared_ptr<IPDFArray>& destination, const Dict& d, std::string_view key) {
    // Wraps an explicit destination in a GoTo action and stores it under the key, which is A for
    // links. Dest goes because PDF does not allow a link to carry both A and Dest, so a
    // destination read earlier must not stay beside the new action.
    Dict action = IPDFDictionary::create(m_factory, 2);
    action->put("S", IPDFName::create(m_factory, "GoTo"));
    action->put("D", destination);
    d->put(key, action);
    d->remove("Dest");
    return true;
}

// Page numbers count from 1, so page 1 is m_pageOrder[0]. The order list yields the page's
// identity, and m_pageIndex turns that into the reference to write; page 0 and numbers past the
// end find nothing.
shared_ptr<IPDFArray> CPDFMetadataStorage::pageTargetToDestination(const IDOMPageTarget& target) {
    const uint32_t n = target.getPageNumber();
    Obj page;
    if (n >= 1 && n <= m_pageOrder.size()) {
        auto it = m_pageIndex.find(m_pageOrder[n - 1]);
        if (it != m_pageIndex.end()) page = it->second.pageReference;
    }
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    // A page outside the document is a null element, which the array refuses (error 16).
    a->append(page);
    a->append(IPDFName::create(m_factory, "Fit"));
    return a;
}

// Builds an explicit destination for a page given by its DOM id. Null, for a page that cannot be
// resolved or a fit kind outside 1 to 8, makes packTarget report failure before anything is
// written.
shared_ptr<IPDFArray> CPDFMetadataStorage::pageRectTargetToDestination(const IDOMPageRectTarget& target) {
    PDFReferenceId page;
    if (!target.getPage() || !referenceFromDOMId(target.getPage(), page)) return nullptr;
    // The target page's own box is needed here, not that of the page holding the link, because the
    // coordinates lie on the page being jumped to.
    const CPageSpace space{getPageBox(page)};
    static const char* const kFits[] = {"XYZ", "Fit", "FitH", "FitV", "FitR", "FitB", "FitBH", "FitBV"};
    const int32_t fit = target.getFitKind();
    if (fit < 1 || fit > 8) return nullptr;
    // An unset coordinate becomes a PDF null, which tells the reader to keep its current value.
    // Writing 0 instead would move the view. On a 792 point high box at the origin, a set top of
    // 96 is written as 720.
    auto x = [&](const DOMOptionalValue& v) { return v.unset ? Obj(IPDFNull::create()) : real(space.x(v.value)); };
    auto y = [&](const DOMOptionalValue& v) { return v.unset ? Obj(IPDFNull::create()) : real(space.y(v.value)); };
    shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    a->append(IPDFReference::create(page));
    a->append(IPDFName::create(m_factory, kFits[fit - 1]));
    // How many operands follow the name is fixed by the fit kind: XYZ takes left, top and zoom,
    // FitH and FitBH the top, FitV and FitBV the left, and FitR left, bottom, right, top. Fit and
    // FitB take none and fall to the default.
    switch (fit) {
        case 1:
            a->append(x(target.getLeft()));
            a->append(y(target.getTop()));
            a->append(real(target.getZoom()));
            break;
        case 3:
        case 7:
            a->append(y(target.getTop()));
            break;
        case 4:
        case 8:
            a->append(x(target.getLeft()));
            break;
        case 5:
            a->append(x(target.getLeft()));
            a->append(y(target.getBottom()));
            a->append(x(target.getRight()));
            a->append(y(target.getTop()));
            break;
        default:
            break;
    }
    return a;
}

bool CPDFMetadataStorage::writeExternalTargetAction(const IDOMExternalTarget& target, const Dict& d,
                                                    std::string_view key) {
    const std::string uri = target.getAddress();
    Dict action = IPDFDictionary::create(m_factory, 3);
    if (!action) return false;
    if (uri.find(':') != std::string::npos && uri.compare(0, 7, "file://") != 0) {
        action->put("S", IPDFName::create(m_factory, "URI"));
        action->put("URI", IPDFString::create(uri, false, false));
        action->put("IsMap", IPDFBoolean::create(false));
    } else {
        std::string path;
        // Percent escapes can decode to arbitrary bytes, so the path is checked as UTF-8 after
        // decoding and before it is converted. Failing here leaves the target dictionary
        // untouched, since it is written at the very end.
        if (!pathFromURI(uri, path) || !isValidUTF8(path)) return false;
        KPLSysString text;
        // UF carries the full Unicode name as a PDF text string. A path that has no such form is
        // refused as a whole, so F and UF are written together or not at all.
        if (!u16StringToPDFTextString(toKPLString(path), text)) return false;
        // F is for readers of plain file names: bytes beyond ASCII become "?".
        std::string plain = path;
        for (char& c : plain)
            if (static_cast<unsigned char>(c) >= 128) c = '?';
        action->put("S", IPDFName::create(m_factory, "Launch"));
        action->put("F", IPDFString::create(plain, false, false));
        action->put("UF", IPDFString::create(text, false, false));
    }
    d->put(key, action);
    d->remove("Dest");
    return true;
}

// F and UF both hold the file name in the same text string encoding. Unlike the external target,
// the name is taken as it stands, with no URI decoding.
bool CPDFMetadataStorage::writeLaunchAction(const IDOMActionLaunch& launch, const Dict& d, std::string_view key) {
    Dict action = IPDFDictionary::create(m_factory, 4);
    action->put("S", IPDFName::create(m_factory, "Launch"));
    action->put("F", wideToPDFTextString(launch.getFile()));
    action->put("UF", wideToPDFTextString(launch.getFile()));
    action->put("NewWindow", IPDFBoolean::create(launch.getNewWindow()));
    d->put(key, action);
    d->remove("Dest");
    return true;
}

// Writes the action of a DOM target under the key and tells whether it could. The type number
// chooses the branch and the dynamic_cast confirms the interface, so an object whose number and
// interface disagree is refused instead of misread. Sequences call this method again for their
// members, with the depth raised by one.
bool CPDFMetadataStorage::packTarget(const shared_ptr<IDOMTarget>& target, const Dict& d, std::string_view key,
                                     int depth) {
    if (!target || !d || !m_factory) return false;
    // Sequences hold sequences: a DOM built from a file may nest them deeply.
    if (depth > kMaxTargetDepth) return false;
    switch (target->getTargetType()) {
        case eDOMTargetExternal:
            if (auto* external = dynamic_cast<IDOMExternalTarget*>(target.get()))
                return writeExternalTargetAction(*external, d, key);
            return false;
        case eDOMTargetPage:
            if (auto* page = dynamic_cast<IDOMPageTarget*>(target.get()))
                return writeGoToAction(pageTargetToDestination(*page), d, key);
            return false;
        case eDOMTargetPageRect:
            if (auto* rect = dynamic_cast<IDOMPageRectTarget*>(target.get()))
                if (shared_ptr<IPDFArray> destination = pageRectTargetToDestination(*rect))
                    return writeGoToAction(destination, d, key);
            return false;
        case eDOMActionLaunch:
            if (auto* launch = dynamic_cast<IDOMActionLaunch*>(target.get())) return writeLaunchAction(*launch, d, key);
            return false;
        case eDOMActionArray: {
            auto* sequence = dynamic_cast<IDOMActionArray*>(target.get());
            if (!sequence || sequence->getActionCount() == 0) return false;
            shared_ptr<IKPLCollectionEnum<shared_ptr<IDOMTarget>>> actions = sequence->getActions();
            shared_ptr<IDOMTarget> action;
            if (!actions || !actions->next(&action) || !packTarget(action, d, key, depth + 1)) return false;
            if (sequence->getActionCount() == 1) return true;
            const Dict first = asDictionary(d->get("A"));
            if (!first) return false;
            shared_ptr<IPDFArray> next = IPDFArray::create(0, false);
            while (actions->next(&action)) {
                Dict scratch = IPDFDictionary::create(m_factory, 1);
                // Each later action is packed into a throwaway dictionary, because packTarget
                // writes under a key and would otherwise overwrite the first action. The finished
                // value is then lifted out and appended to the list.
                if (!packTarget(action, scratch, key, depth + 1)) return false;
                if (Obj written = scratch->get(key)) next->append(written);
            }
            first->put("Next", next);
            return true;
        }
        default:
            return false;
    }
}

// A null target hands null to setOpenAction. Otherwise the action is packed into a scratch
// dictionary, since packTarget needs a dictionary to write into, and the value is taken out of it.
// A target that cannot be packed returns false before setOpenAction is reached, so the present
// open action stays.
bool CPDFMetadataStorage::setOpenActionFromDOM(const shared_ptr<IRCObject>& target) {
    if (!target) return setOpenAction(nullptr);
    if (!m_factory) return false;
    const shared_ptr<IDOMTarget> action = dynamicCast<IDOMTarget>(target);
    Dict scratch = IPDFDictionary::create(m_factory, 1);
    if (!action || !scratch || !packTarget(action, scratch, "A")) return false;
    Obj value = scratch->get("A");
    if (!value) value = scratch->get("Dest");
    if (!value) value = scratch->get("D");
    return value && setOpenAction(value);
}

// --- Annotation dictionaries ----------------------------------------------------------------

bool CPDFMetadataStorage::packAnnotation(const Dict& d, IDOMAnnotation* annotation, const RectTmpl<double>& pageBox) {
    // Fills the dictionary for the annotation's kind first, then the entries common to all kinds,
    // then those of markup annotations. Optional values the DOM leaves empty are mostly not
    // written, so an entry already in the dictionary would survive; updatePageAnnotation therefore
    // packs into a fresh one. A key added here also belongs in writtenKeys, or old values of it
    // would be carried over on update.
    if (!d || !annotation || !m_factory) return false;
    IKPLClassFactory* f = m_factory;
    const CPageSpace page{pageBox};
    d->put("Type", IPDFName::create(f, "Annot"));
    const int32_t kind = annotation->getAnnotationType();
    const char* subtype = nullptr;
    switch (kind) {
        case eDOMAnnotText:
            subtype = "Text";
            if (auto* note = dynamic_cast<IDOMAnnotationText*>(annotation)) {
                if (!note->getIconName().empty()) d->put("Name", wideToPDFName(f, note->getIconName()));
                // Open defaults to false in PDF, so a closed note is written by leaving the key
                // out. The remove matters when the dictionary already holds the key.
                if (note->isOpen()) d->put("Open", IPDFBoolean::create(true));
                else d->remove("Open");
                if (!note->getState().empty()) d->put("State", IPDFString::create(note->getState(), false, false));
                if (!note->getStateModel().empty())
                    d->put("StateModel", IPDFString::create(note->getStateModel(), false, false));
            }
            break;
        case eDOMAnnotLink:
            subtype = "Link";
            if (auto* link = dynamic_cast<IDOMAnnotationLink*>(annotation)) {
                // The result is not looked at: a target that cannot be written does not stop the
                // rest of the link from being packed.
                if (link->getTarget()) packTarget(link->getTarget(), d, "A");
                static const char* const kModes[] = {"N", "I", "O", "P"};
                const int32_t mode = link->getHighlightMode();
                // Any other mode is a null value, which the dictionary refuses.
                d->put("H", mode >= 0 && mode <= 3 ? Obj(IPDFName::create(f, kModes[mode])) : Obj());
                const uint32_t n = link->getQuadPointCount();
                // Eight doubles for each quadrilateral, four corners of x and y. The buffer must
                // have this full size before getQuadPoints fills it through the bare pointer.
                std::vector<double> q(size_t(n) * 8);
                if (n) link->getQuadPoints(q.data());
                putQuadPoints(d, n, q, page);
            }
            break;
        case eDOMAnnotFreeText:
            subtype = "FreeText";
            if (auto* text = dynamic_cast<IDOMAnnotationFreeText*>(annotation)) {
                if (!text->getDefaultAppearance().empty()) d->put("DA", wideToPDFTextString(text->getDefaultAppearance()));
                if (!text->getDefaultStyle().empty()) d->put("DS", wideToPDFTextString(text->getDefaultStyle()));
                packBorderEffect(f, text->getBorderEffect(), d);
            }
            break;
        case eDOMAnnotSquare:
        case eDOMAnnotCircle:
            subtype = kind == eDOMAnnotSquare ? "Square" : "Circle";
            if (auto* shape = dynamic_cast<IDOMAnnotationShape*>(annotation)) {
                packBorderStyle(f, *annotation, d);
                if (shared_ptr<IPDFArray> ic = colorToPDFArray(shape->getInteriorColor())) d->put("IC", ic);
                packBorderEffect(f, shape->getBorderEffect(), d);
            }
            break;
        case eDOMAnnotHighlight:
        case eDOMAnnotUnderline:
        case eDOMAnnotSquiggly:
        case eDOMAnnotStrikeOut: {
            static const char* const kNames[] = {"Highlight", "Underline", "Squiggly", "StrikeOut"};
            // Works because the four markup kinds have consecutive numbers in the order of this
            // table. A new kind placed between them, or a change of their order, would write the
            // wrong subtype or read past the table.
            subtype = kNames[kind - eDOMAnnotHighlight];
            if (auto* markup = dynamic_cast<IDOMAnnotationTextMarkup*>(annotation)) {
                const uint32_t n = markup->getQuadPointCount();
                std::vector<double> q(size_t(n) * 8);
                if (n) markup->getQuadPoints(q.data());
                putQuadPoints(d, n, q, page);
            }
            break;
        }
        case eDOMAnnotStamp:
            subtype = "Stamp";
            if (auto* stamp = dynamic_cast<IDOMAnnotationStamp*>(annotation))
                if (!stamp->getIconName().empty()) d->put("Name", IPDFName::create(f, stamp->getIconName()));
            break;
        case eDOMAnnotInk:
            subtype = "Ink";
            if (auto* ink = dynamic_cast<IDOMAnnotationInk*>(annotation)) {
                packBorderStyle(f, *annotation, d);
                if (shared_ptr<IDOMPathFigure> strokes = ink->getInkList()) {
                    shared_ptr<IPDFArray> list = IPDFArray::create(0, false);
                    // InkList can hold just lists of points. If one segment is not a polyline the
                    // whole list is left out, so the file does not show a drawing with strokes
                    // missing.
                    bool whole = true;
                    for (const shared_ptr<IDOMPathSegment>& segment : strokes->getSegments()) {
                        auto* line = dynamic_cast<IDOMPolyLineSegment*>(segment.get());
                        if (!line) {
                            whole = false;
                            break;
                        }
                        shared_ptr<IPDFArray> stroke = IPDFArray::create(0, false);
                        for (const PointTmpl<double>& p : line->getPoints()) {
                            stroke->append(real(page.x(p.x)));
                            stroke->append(real(page.y(p.y)));
                        }
                        list->append(stroke);
                    }
                    if (whole) d->put("InkList", list);
                }
            }
            break;
        case eDOMAnnotPopup:
            subtype = "Popup";
            if (auto* popup = dynamic_cast<IDOMAnnotationPopup*>(annotation)) {
                if (popup->isOpen()) d->put("Open", IPDFBoolean::create(true));
                else d->remove("Open");
            }
            break;
        case eDOMAnnotFileAttachment:
            subtype = "FileAttachment";
            if (auto* file = dynamic_cast<IDOMAnnotationFileAttachment*>(annotation)) {
                if (!file->getIconName().empty()) d->put("Name", wideToPDFName(f, file->getIconName()));
                KPLSysString path;
                // FS is written as a plain file name string, and just when the file specification
                // can name a file. Another kind of specification leaves FS out, while the
                // annotation is still packed.
                if (auto reference = dynamicCast<IFileSpecAsFileReference>(file->getFileSpec());
                    reference && reference->getFileName(path))
                    d->put("FS", utf8ToPDFTextString(path));
            }
            break;
        case eDOMAnnotRichMedia:
            subtype = "RichMedia";
            break;
        case eDOMAnnotSound:
            subtype = "Sound";
            if (auto* sound = dynamic_cast<IDOMAnnotationSound*>(annotation))
                if (!sound->getIconName().empty()) d->put("Name", wideToPDFName(f, sound->getIconName()));
            break;
        case eDOMAnnotMovie:
            subtype = "Movie";
            break;
        case 27:
            subtype = "";
            break;
        default:
            return false;
    }
    d->put("Subtype", IPDFName::create(f, subtype));
    const RectTmpl<double>& r = annotation->getRect();
    // By now the dictionary already holds several entries, so false means it must be dropped.
    // addPageAnnotation erases its new object in that case, and updatePageAnnotation has packed
    // into a dictionary not yet stored.
    if (r.width < 0 || r.height < 0) return false;
    shared_ptr<IPDFArray> rect = rectToPDFArray(r, &page);
    if (!rect) return false;
    d->put("Rect", rect);
    if (!annotation->getContents().empty()) d->put("Contents", wideToPDFTextString(annotation->getContents()));
    if (!annotation->getName().empty()) d->put("NM", wideToPDFTextString(annotation->getName()));
    if (!annotation->getModificationDate().empty())
        d->put("M", wideToPDFTextString(annotation->getModificationDate()));
    // Zero flags equal the PDF default and are left out. On an update the old F does not come
    // back, because writtenKeys lists it.
    if (annotation->getFlags()) d->put("F", IPDFInteger::create(int32_t(annotation->getFlags())));
    if (shared_ptr<IPDFArray> c = colorToPDFArray(annotation->getColor())) d->put("C", c);
    // AP is made when at least one of the normal, rollover and down kinds has an appearance. AS,
    // which picks the current state, is written just beside an AP because it names a state within
    // it.
    if (shared_ptr<IDOMAnnotationAppearanceManager> manager = annotation->getAppearanceManager();
        manager && (manager->getAppearanceCount(0) || manager->getAppearanceCount(1) || manager->getAppearanceCount(2))) {
        Dict ap = IPDFDictionary::create(f, 3);
        static const char* const kKeys[] = {"N", "R", "D"};
        for (uint32_t kind = 0; kind < 3; ++kind)
            if (Obj states = packAppearanceStates(f, *manager, kind)) ap->put(kKeys[kind], states);
        d->put("AP", ap);
        if (!annotation->getAppearanceState().empty())
            d->put("AS", IPDFName::create(f, annotation->getAppearanceState()));
    }
    // The older Border array of horizontal radius, vertical radius, width and optional dashes,
    // written for any kind that has a border. Squares, circles and ink also get BS, which readers
    // that know it use in place of Border.
    if (const shared_ptr<IDOMAnnotationBorder> border = annotation->getBorder()) {
        shared_ptr<IPDFArray> b = IPDFArray::create(0, false);
        b->append(real(border->getHorizontalCornerRadius()));
        b->append(real(border->getVerticalCornerRadius()));
        b->append(real(border->getWidth()));
        if (shared_ptr<IPDFArray> dashes = dashesOf(*border)) b->append(dashes);
        d->put("Border", b);
    }
    if (auto* markup = dynamic_cast<IDOMAnnotationMarkup*>(annotation)) {
        if (!markup->getCreationDate().empty()) d->put("CreationDate", wideToPDFTextString(markup->getCreationDate()));
        if (!markup->getTitle().empty()) d->put("T", wideToPDFTextString(markup->getTitle()));
        if (!markup->getSubject().empty()) d->put("Subj", wideToPDFTextString(markup->getSubject()));
        if (!markup->getRichContents().empty()) d->put("RC", wideToPDFTextString(markup->getRichContents()));
        // An opacity of 1 is the PDF default, so CA appears just for other values, such as 0.5 for
        // a half transparent markup.
        if (markup->getOpacity() != 1.0) d->put("CA", real(markup->getOpacity()));
        if (!markup->getIntent().empty()) d->put("IT", IPDFName::create(f, markup->getIntent()));
    }
    return true;
}

// --- Page annotation lists -------------------------------------------------------------------

namespace {

// The index of the first reference element naming the reference; -1 when none does.
int64_t indexOf(const shared_ptr<IPDFArray>& annots, const shared_ptr<IPDFReference>& reference) {
    if (!annots || !reference) return -1;
    // Compares object number and generation, not the reference objects, since two separate
    // reference objects may name the same annotation. Annotations held directly in the array are
    // passed over but still counted, so the index fits the array's own insert, set and erase.
    for (uint32_t i = 0; i < annots->getSize(); ++i)
        if (shared_ptr<IPDFReference> r = asReference(annots->get(i)); r && r->getReference() == reference->getReference())
            return i;
    return -1;
}

}  // namespace

// Call this just when the list is about to change, because it marks the page's annotations as
// modified even if the array already exists. Null means the page is unknown or has no dictionary.
// A page without a usable array gets an empty one stored directly in its dictionary.
shared_ptr<IPDFArray> CPDFMetadataStorage::findOrMakeAnnots(const PDFReferenceId& page) {
    auto it = m_pageIndex.find(page);
    if (it == m_pageIndex.end() || !it->second.pageDictionary) return nullptr;
    markPageAnnotsModified(page);
    // Annots held in the page itself (or made now) change the page.
    if (!asReference(it->second.pageDictionary->get("Annots"))) markModified(asReference(it->second.pageReference));
    if (shared_ptr<IPDFArray> annots = getPageAnnotsArray(page)) return annots;
    shared_ptr<IPDFArray> made = IPDFArray::create(0, false);
    it->second.pageDictionary->put("Annots", made);
    return made;
}

// The reference works in both directions. Empty on entry, a new annotation object is made, packed
// and returned through it; set on entry, that object is kept, marked as changed and not packed
// again. A popup can be given in either case, but just for a markup annotation.
bool CPDFMetadataStorage::addPageAnnotation(const shared_ptr<IPDFReference>& page,
                                            const shared_ptr<IPDFReference>& insertBefore, IDOMAnnotation* annotation,
                                            shared_ptr<IPDFReference>& reference, IDOMAnnotation* popup,
                                            shared_ptr<IPDFReference>& popupReference,
                                            const shared_ptr<IPDFReference>& inReplyTo) {
    if (!page || !annotation || !findPage(page->getReference())) return false;
    auto* markup = dynamic_cast<IDOMAnnotationMarkup*>(annotation);
    Dict dictionary;
    if (reference) {
        dictionary = asDictionary(lookupIndirectObject(reference));
        // An existing annotation that is no dictionary cannot take a popup: refused before anything is made.
        if (popup && (!dictionary || !markup)) return false;
    } else if (popup && !markup) {
        return false;
    }
    const shared_ptr<IPDFArray> annots = findOrMakeAnnots(page->getReference());
    if (!annots) return false;
    // A neighbour that is not in the list gives -1, the same as no neighbour, and the new entries
    // then go to the end.
    const int64_t position = insertBefore ? indexOf(annots, insertBefore) : -1;
    const RectTmpl<double> box = getPageBox(page->getReference());
    const bool isNew = !reference;
    if (isNew) {
        shared_ptr<IPDFReference> made;
        if (!createNewDictionary(dictionary, made)) return false;
        dictionary->put("P", page);
        if (!packAnnotation(dictionary, annotation, box)) {
            // Takes the half-filled object back out of both maps, so that no unreferenced
            // dictionary is kept under its number. The page's array has not been touched with the
            // reference yet.
            m_objects.erase(made->getReference());
            m_modified.erase(made->getReference());
            return false;
        }
        reference = made;
    } else {
        markModified(reference);
    }
    // Must come after the block above: the reply entries are put into the object found through the
    // reference, which for a new annotation exists just from there on.
    if (inReplyTo && markup) setAnnotationInReplyTo(page, reference, markup->getReplyType(), inReplyTo);
    if (!popup) {
        // An annotation that is already listed keeps its place and is not entered twice. One that
        // exists as an object but is missing from the list is added here.
        if (isNew || indexOf(annots, reference) < 0) {
            if (position < 0) annots->append(reference);
            else annots->insert(uint32_t(position), reference);
        }
        return true;
    }
    Dict popupDictionary;
    shared_ptr<IPDFReference> madePopup;
    if (!createNewDictionary(popupDictionary, madePopup)) return false;
    if (!packAnnotation(popupDictionary, popup, box)) return false;
    // The two dictionaries point at each other: Popup leads from the markup annotation to its
    // window, and Parent leads back. Both must name the final references, so this follows the
    // creation of both objects.
    dictionary->put("Popup", madePopup);
    popupDictionary->put("Parent", reference);
    popupDictionary->put("P", page);
    popupReference = madePopup;
    if (position < 0) {
        if (isNew) annots->append(reference);
        annots->append(madePopup);
    } else {
        // Inserting the popup first and the annotation at the same index puts the annotation
        // before its popup. With [a b] and b as the neighbour, position is 1: the popup gives [a p
        // b], then the new annotation n gives [a n p b].
        annots->insert(uint32_t(position), madePopup);
        if (isNew) annots->insert(uint32_t(position), reference);
    }
    return true;
}

// Takes just the entry out of the page's list; the annotation's object stays in the store, and so
// does the list entry of a popup it may have. An unlisted reference returns false before anything
// is marked as modified.
bool CPDFMetadataStorage::removePageAnnotation(const shared_ptr<IPDFReference>& page,
                                               const shared_ptr<IPDFReference>& reference) {
    if (!page || !findPage(page->getReference())) return false;
    const shared_ptr<IPDFArray> annots = getPageAnnotsArray(page->getReference());
    const int64_t at = indexOf(annots, reference);
    if (at < 0) return false;
    markPageAnnotsModified(page->getReference());
    if (!asReference(findPage(page->getReference())->pageDictionary->get("Annots"))) markModified(page);
    annots->erase(uint32_t(at));
    return true;
}

bool CPDFMetadataStorage::replacePageAnnotation(const shared_ptr<IPDFReference>& page,
                                                const shared_ptr<IPDFReference>& oldReference,
                                                const shared_ptr<IPDFReference>& newReference) {
    if (!page || !newReference || !findPage(page->getReference())) return false;
    const shared_ptr<IPDFArray> annots = findOrMakeAnnots(page->getReference());
    if (!annots) return false;
    const int64_t at = oldReference ? indexOf(annots, oldReference) : -1;
    // Setting the entry in place keeps the annotation's position, which in PDF is also its drawing
    // order. Without an old entry to replace, the new one goes to the end.
    if (at >= 0) annots->set(uint32_t(at), newReference);
    else annots->append(newReference);
    return true;
}

// Builds a new dictionary from the DOM, merges in what must survive from the old one, and stores
// it under the same number, so references from Annots, popups and replies stay valid. If packing
// fails, the stored object is left as it was.
bool CPDFMetadataStorage::updatePageAnnotation(const shared_ptr<IPDFReference>& page, IDOMAnnotation* annotation,
                                               const shared_ptr<IPDFReference>& reference) {
    if (!page || !annotation || !reference || !findPage(page->getReference())) return false;
    const Dict old = asDictionary(lookupIndirectObject(reference));
    if (!old) return false;
    Dict fresh = IPDFDictionary::create(m_factory, 0);
    if (!packAnnotation(fresh, annotation, getPageBox(page->getReference()))) return false;
    fresh->put("P", page);
    // What the DOM does not model stays: every entry the packer never writes
    // for this kind, and the links to the popup, the parent and the replies.
    Dict probe = IPDFDictionary::create(m_factory, 0);
    writtenKeys(annotation, probe);
    // For a note that is now closed, an old Open is missing from fresh but present in probe, so it
    // goes. An entry unknown to both, such as a private key, is copied over. The link entries are
    // copied even if packed, because the DOM values given here do not carry them.
    for (PDFDictionaryIterator it = old->begin(); !(it == old->end()); ++it) {
        const shared_ptr<IPDFName> key = it.getKey();
        if (!key) continue;
        const std::string_view name(key->getStringRef().data(), key->getStringRef().size());
        const bool linked = name == "Popup" || name == "Parent" || name == "RT" || name == "IRT";
        if (linked || (!fresh->get(name) && !probe->get(name) && name != "P")) fresh->put(key, it.getValue());
    }
    // Replaces the stored object while the number and generation stay the same. Dictionary
    // pointers fetched before this call still show the old object and must be looked up again.
    m_objects[reference->getReference()] = fresh;
    markModified(reference);
    return true;
}

// Fills out with a mark under every key that updatePageAnnotation must not carry over; just the
// presence of a key counts, not its value. Dest is among those of a link because a newly written
// action replaces it.
void CPDFMetadataStorage::writtenKeys(IDOMAnnotation* annotation, const Dict& out) {
    // Keys the packer may write for the kind although this DOM value leaves them
    // out: the old values of those follow the DOM (they go).
    static const char* const kCommon[] = {"Contents", "NM", "M", "F", "C", "AP", "AS", "Border"};
    static const char* const kMarkup[] = {"CreationDate", "T", "Subj", "RC", "CA", "IT"};
    const Obj mark = IPDFBoolean::create(true);
    for (const char* k : kCommon) out->put(k, mark);
    if (dynamic_cast<IDOMAnnotationMarkup*>(annotation))
        for (const char* k : kMarkup) out->put(k, mark);
    std::vector<const char*> own;
    switch (annotation->getAnnotationType()) {
        case eDOMAnnotText: own = {"Name", "Open", "State", "StateModel"}; break;
        case eDOMAnnotLink: own = {"A", "H", "QuadPoints", "Dest"}; break;
        case eDOMAnnotFreeText: own = {"DA", "DS", "BE"}; break;
        case eDOMAnnotSquare:
        case eDOMAnnotCircle: own = {"BS", "IC", "BE"}; break;
        case eDOMAnnotHighlight:
        case eDOMAnnotUnderline:
        case eDOMAnnotSquiggly:
        case eDOMAnnotStrikeOut: own = {"QuadPoints"}; break;
        case eDOMAnnotStamp:
        case eDOMAnnotSound: own = {"Name"}; break;
        case eDOMAnnotInk: own = {"BS", "InkList"}; break;
        case eDOMAnnotPopup: own = {"Open"}; break;
        case eDOMAnnotFileAttachment: own = {"Name", "FS"}; break;
        default: break;
    }
    for (const char* k : own) out->put(k, mark);
}

// Reply type 1 makes the annotation part of a group with its target. Any other type removes RT,
// and PDF then takes the default, a plain reply. The page is not used, so writeInReplyTo can pass
// null for it. False means that there is no target or that the reference names no dictionary.
bool CPDFMetadataStorage::setAnnotationInReplyTo(const shared_ptr<IPDFReference>&,
                                                 const shared_ptr<IPDFReference>& reference, int32_t replyType,
                                                 const shared_ptr<IPDFReference>& inReplyTo) {
    const Dict d = asDictionary(lookupIndirectObject(reference));
    if (!d || !inReplyTo) return false;
    if (replyType == 1) d->put("RT", IPDFName::create(m_factory, "Group"));
    else d->remove("RT");
    d->put("IRT", inReplyTo);
    markModified(reference);
    return true;
}

// Both entries go together, since RT has a meaning just beside IRT. The object is marked as
// modified even when it held neither.
bool CPDFMetadataStorage::clearAnnotationInReplyTo(const shared_ptr<IPDFReference>&,
                                                   const shared_ptr<IPDFReference>& reference) {
    const Dict d = asDictionary(lookupIndirectObject(reference));
    if (!d) return false;
    d->remove("RT");
    d->remove("IRT");
    markModified(reference);
    return true;
}

// --- What the bound page annotation manager asks -----------------------------------------------

bool CPDFMetadataStorage::createAnnotationDictionary(const shared_ptr<IPDFReference>& page,
                                                     const shared_ptr<IPDFReference>& neighbour,
                                                     IDOMAnnotation* annotation, IDOMAnnotation* popup,
                                                     shared_ptr<IPDFReference>& annotationOut,
                                                     shared_ptr<IPDFReference>& popupOut) {
    // Both references start empty, which makes addPageAnnotation create new objects. The caller's
    // variables are set after success, so a failed call leaves them as they were.
    shared_ptr<IPDFReference> reference, popupReference;
    if (!addPageAnnotation(page, neighbour, annotation, reference, popup, popupReference, nullptr)) return false;
    annotationOut = reference;
    popupOut = popupReference;
    return true;
}

bool CPDFMetadataStorage::createPopupDictionary(const shared_ptr<IPDFReference>& page, IDOMAnnotation* parent,
                                                const shared_ptr<IPDFReference>& parentReference,
                                                shared_ptr<IPDFReference>& popupOut) {
    auto* markup = dynamic_cast<IDOMAnnotationMarkup*>(parent);
    if (!markup || !parentReference) return false;
    shared_ptr<IDOMAnnotationPopup> popup = markup->getPopup();
    if (!popup) return false;
    // Passing the parent's existing reference makes addPageAnnotation keep that object and add
    // just the popup, linked to it. The copy shields the caller's reference, as the parameter can
    // also be written to. Without a neighbour the popup goes to the end of the page's list.
    shared_ptr<IPDFReference> reference = parentReference, popupReference;
    if (!addPageAnnotation(page, nullptr, parent, reference, popup.get(), popupReference, nullptr)) return false;
    popupOut = popupReference;
    return true;
}

bool CPDFMetadataStorage::moveAnnotationEntry(const shared_ptr<IPDFReference>& page,
                                              const shared_ptr<IPDFReference>& annotation,
                                              const shared_ptr<IPDFReference>& neighbour) {
    if (!page || !annotation || !findPage(page->getReference())) return false;
    const shared_ptr<IPDFArray> annots = findOrMakeAnnots(page->getReference());
    const int64_t at = indexOf(annots, annotation);
    if (at >= 0) annots->erase(uint32_t(at));
    // The neighbour is looked up after the erase, because taking the annotation out shifts what
    // follows. Moving a before c in [a b c] leaves [b c], where c is at 1, giving [b a c]; the
    // index found earlier, 2, would have put a behind c.
    const int64_t before = neighbour ? indexOf(annots, neighbour) : -1;
    if (before < 0) annots->append(annotation);
    else annots->insert(uint32_t(before), annotation);
    return true;
}

bool CPDFMetadataStorage::removeAnnotationEntry(const shared_ptr<IPDFReference>& page,
                                                const shared_ptr<IPDFReference>& annotation) {
    return removePageAnnotation(page, annotation);
}

bool CPDFMetadataStorage::updateAnnotationDictionary(IDOMAnnotation* annotation,
                                                     const shared_ptr<IPDFReference>& reference) {
    if (!annotation) return false;
    // The page is reached through the manager the annotation belongs to, so an annotation not yet
    // on a page cannot be updated this way.
    const shared_ptr<IDOMPageAnnotationManager> manager = annotation->getPageAnnotationManager();
    if (!manager) return false;
    return updatePageAnnotation(manager->getPageReference(), annotation, reference);
}

bool CPDFMetadataStorage::writeInReplyTo(const shared_ptr<IPDFReference>& annotation,
                                         const shared_ptr<IPDFReference>& target, int32_t replyType) {
    return setAnnotationInReplyTo(nullptr, annotation, replyType, target);
}

bool CPDFMetadataStorage::removeInReplyTo(const shared_ptr<IPDFReference>& annotation) {
    return clearAnnotationInReplyTo(nullptr, annotation);
}

bool CPDFMetadataStorage::writeAppearanceForm(const shared_ptr<IPDFReference>& reference, IDOMForm* form) {
    if (!reference || !form) return false;
    // One form per object identity: a second record under the same number and generation is refused.
    const PDFReferenceId id = reference->getReference();
    if (!m_appearanceForms.record(shared_ptr<IDOMForm>(form), id.objectNumber, id.generation)) return false;
    markModified(reference);
    return true;
}

shared_ptr<IDOMForm> CPDFMetadataStorage::getAppearanceForm(const PDFReferenceId& reference) const {
    return m_appearanceForms.find(reference.objectNumber, reference.generation);
}

const CPDFMetadataStorage::CFormRegistry::Entry* CPDFMetadataStorage::CFormRegistry::lookup(int32_t objectNumber,
                                                                                          int32_t generation) const {
    if (m_buckets.empty()) return nullptr;
    // Buckets hold positions counted from 1, hence the index - 1. Number and generation are both
    // compared, because different object numbers share a bucket and the generation plays no part
    // in choosing it.
    for (size_t index : m_buckets[uint32_t(objectNumber) & m_mask]) {
        const Entry& e = m_entries[index - 1];
        if (e.objectNumber == objectNumber && e.generation == generation) return &e;
    }
    return nullptr;
}

// Chains stay short: the table doubles once it holds four entries a bucket.
void CPDFMetadataStorage::CFormRegistry::rehash(size_t buckets) {
    // The number of buckets must be a power of two, since the mask replaces a division: with 64
    // buckets the mask is 63 and object 130 falls into bucket 2. The entries stay where they are;
    // just their positions are spread over the new table.
    std::vector<std::vector<size_t>> table(buckets);
    for (const auto& chain : m_buckets)
        for (size_t index : chain) table[uint32_t(m_entries[index - 1].objectNumber) & (buckets - 1)].push_back(index);
    m_buckets.swap(table);
    m_mask = buckets - 1;
}

bool CPDFMetadataStorage::CFormRegistry::record(const shared_ptr<IDOMForm>& form, int32_t objectNumber,
                                                int32_t generation) {
    if (lookup(objectNumber, generation)) return false;
    // Growing comes before the bucket is chosen, because it changes the mask. The first record
    // makes 64 buckets; with 256 entries stored, the next one doubles them to 128.
    if (m_buckets.empty()) rehash(64);
    else if (m_count >= 4 * m_buckets.size()) rehash(2 * m_buckets.size());
    const size_t index = m_count + 1;
    m_buckets[uint32_t(objectNumber) & m_mask].push_back(index);
    // The entry vector grows in steps of ten and may be longer than the number of forms. m_count
    // tells how many slots are in use, so it and not the vector's size must be used for counting.
    if (index >= m_entries.size()) m_entries.resize(m_entries.size() + 10);
    m_entries[index - 1] = Entry{form, objectNumber, generation};
    m_count = index;
    return true;
}

// Null when no form was recorded under exactly this number and generation.
shared_ptr<IDOMForm> CPDFMetadataStorage::CFormRegistry::find(int32_t objectNumber, int32_t generation) const {
    const Entry* e = lookup(objectNumber, generation);
    return e ? e->form : nullptr;
}

}  // namespace KPL
