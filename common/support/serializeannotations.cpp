// The annotation serializer: annotation canvases of a page written into the
// maker's annotations part (Annotation, Fields and AppearanceState elements),
// with sounds and embedded files stored as parts of their own; and the entry
// functions of the page serializer, which build it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "domannotation.h"
#include "domclassids.h"
#include "domgroup.h"
#include "dompagemanagers.h"
#include "dompath.h"
#include "domresources.h"
#include "kplerror.h"
#include "kplfilespec.h"
#include "kplnumbers.h"
#include "kplplatform.h"
#include "pdfmetadatastorage.h"
#include "pdfobjects.h"
#include "xpsserializemetadata.h"

namespace KPL {

namespace {

const char kPlace[] = "common\\support\\serialize";
const char kObjectFunction[] = "KPL::CXPSDOMNodeAndAnnotationSerializer::serializeAnnotationObject";

// Does not return: it throws a CKPLError carrying the code, the common place name and the caller's
// line. Callers rely on this and use their pointers straight after the check, without an else
// branch. Parameter 0 is set just when a text is given.
[[noreturn]] void fail(int code, int line, const char* text = nullptr) {
    CKPLError e(code, kPlace, line);
    if (text) e.setParameterUTF8(0, text);
    throw e;
}

KPLSysString num(double value) { return formatDecimal(value, 10); }

// A text that cannot be converted becomes an empty string instead of an error, so a bad annotation
// or state name yields an empty attribute and the rest is still written.
KPLSysString utf8(std::u16string_view text) {
    KPLSysString out;
    if (!convertKPLStringToUTF8(text, out)) out.clear();
    return out;
}

// The smallest axis-aligned rectangle holding the rectangle's mapped corners.
RectTmpl<double> boundsUnder(const RectTmpl<double>& r, const CTransformMatrix<double>& m) {
    // Four corners are needed because a rotation or a mirroring changes which corner is the
    // smallest. A rectangle at (0,0) of 10 by 20, mapped by (x,y) to (-y,x), has the corners
    // (0,0), (0,10), (-20,0) and (-20,10), so the result is (-20,0) with width 20 and height 10.
    const PointTmpl<double> corners[4] = {
        m.transform(PointTmpl<double>(r.x, r.y)), m.transform(PointTmpl<double>(r.x + r.width, r.y)),
        m.transform(PointTmpl<double>(r.x, r.y + r.height)),
        m.transform(PointTmpl<double>(r.x + r.width, r.y + r.height))};
    double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (const PointTmpl<double>& p : corners) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    return RectTmpl<double>(x0, y0, x1 - x0, y1 - y0);
}

// Streams pass as well as dictionaries, so passing this test does not mean the cast to
// IPDFDictionary succeeds; callers still check the cast result for null. A null object is refused
// here.
bool isDictionaryOrStream(const shared_ptr<TulnOrvo::IPDFObject>& o) {
    return o && (o->getType() == TulnOrvo::ePDFDictionary || o->getType() == TulnOrvo::ePDFStream);
}

// The byte count of a stream: its own length when it can tell, else read
// through a clone.
uint64_t streamLength(const shared_ptr<IInputStream>& stream, IKPLClassFactory* factory) {
    if (auto* ra = dynamic_cast<IRAStream*>(stream.get())) {
        const int64_t n = ra->getLength();
        // A negative length means the stream cannot tell its size, and the code goes on to count
        // the bytes.
        if (n >= 0) return uint64_t(n);
    }
    // The count reads a clone, because the caller hands the given stream itself on to the audio
    // object. A clone that is missing or does not open gives 0, the same result as an empty
    // stream.
    shared_ptr<IInputStream> clone = IInputStream::cloneStream(stream, factory);
    if (!clone || !clone->tryOpen()) return 0;
    uint64_t total = 0;
    char buffer[16384];
    // Both the end of the data (0) and a read error (negative) end the loop, so after an error the
    // total is what had been read until then.
    for (int32_t n; (n = clone->read(buffer, sizeof buffer)) > 0;) total += uint64_t(n);
    clone->close();
    return total;
}

bool isObjectValue(const PValue& v) { return v.getTag() == PValue::kObject || v.getTag() == PValue::kReference; }

// The type is tested before the cast, and a null object compares as unequal. The callers pass the
// result of a dictionary lookup without checking it first.
bool stringIs(const shared_ptr<TulnOrvo::IPDFObject>& o, const KPLSysString& text) {
    auto* s = o && o->getType() == TulnOrvo::ePDFString ? dynamic_cast<TulnOrvo::IPDFString*>(o.get()) : nullptr;
    return s && s->getStringRef() == text;
}

// The data stream (EF/F) of the first embedded-file dictionary below the object
// whose UF or F names the file: where movies and rich media keep theirs.
// The walk is bounded in depth and in objects visited, and ends on cycles.
shared_ptr<TulnOrvo::IPDFObject> findEmbeddedStream(CPDFMetadataStorage& storage,
                                                     const shared_ptr<TulnOrvo::IPDFObject>& start,
                                                     const KPLSysString& fileName) {
    // A pending object of the walk, possibly still an unresolved reference, with its distance from
    // the start object, which has depth 0.
    struct Item {
        shared_ptr<TulnOrvo::IPDFObject> object;
        uint32_t depth;
    };
    std::vector<Item> work{{start, 0}};
    std::vector<shared_ptr<TulnOrvo::IPDFObject>> seen;
    // Objects down to depth 16 are looked at; deeper ones are dropped when they are popped. The
    // visit limit counts distinct resolved objects, since those are what goes into seen.
    const uint32_t kMaxDepth = 16, kMaxVisits = 4096;
    while (!work.empty() && seen.size() < kMaxVisits) {
        Item item = work.back();
        work.pop_back();
        shared_ptr<TulnOrvo::IPDFObject> o = storage.resolveIndirectObject(item.object);
        if (!o || item.depth > kMaxDepth) continue;
        // Objects are compared after references are resolved, by address. Holding them in seen
        // keeps each address in use, so that a later object cannot take the address of a freed one
        // and be mistaken for it.
        if (std::any_of(seen.begin(), seen.end(), [&](const auto& p) { return p.get() == o.get(); })) continue;
        seen.push_back(o);
        if (auto* a = o->getType() == TulnOrvo::ePDFArray ? dynamic_cast<TulnOrvo::IPDFArray*>(o.get()) : nullptr) {
            // Entries are pushed last to first because the work list is a stack: entry 0 is then
            // popped first, and its whole subtree is searched before entry 1. That order decides
            // which of several matching files counts as the first. The dictionary slots below are
            // pushed the same way.
            for (uint32_t i = a->getSize(); i-- > 0;) work.push_back({a->get(i), item.depth + 1});
            continue;
        }
        // Streams end the walk on their branch: they are marked as seen, but the entries of their
        // dictionaries are not searched.
        if (!isDictionaryOrStream(o) || o->getType() == TulnOrvo::ePDFStream) continue;
        shared_ptr<TulnOrvo::IPDFDictionary> d = dynamicCast<TulnOrvo::IPDFDictionary>(o);
        if (!d) continue;
        // A name match alone does not end the search. If EF is missing or its F is not a stream,
        // the walk goes on into this dictionary's own values and then to the rest of the stack.
        if (stringIs(storage.resolveIndirectObject(d->get("UF")), fileName) ||
            stringIs(storage.resolveIndirectObject(d->get("F")), fileName)) {
            shared_ptr<TulnOrvo::IPDFObject> ef = storage.resolveIndirectObject(d->get("EF"));
            auto efd = isDictionaryOrStream(ef) ? dynamicCast<TulnOrvo::IPDFDictionary>(ef) : nullptr;
            shared_ptr<TulnOrvo::IPDFObject> data = efd ? storage.resolveIndirectObject(efd->get("F")) : nullptr;
            if (data && data->getType() == TulnOrvo::ePDFStream) return data;
        }
        for (uint32_t slot = d->getLength(); slot-- > 0;) work.push_back({d->getValue(slot), item.depth + 1});
    }
    return nullptr;
}

}  // namespace

CXPSDOMNodeAndAnnotationSerializer::CXPSDOMNodeAndAnnotationSerializer(const shared_ptr<IOutputStream>& output,
                                                                       ISerializeCallBack* callback,
                                                                       const shared_ptr<ISession>& root,
                                                                       int32_t pageNumber)
    : CXPSDOMNodeSerializer(output, callback, root, pageNumber, 0, false, false) {}

CXPSDOMNodeAndAnnotationSerializer::~CXPSDOMNodeAndAnnotationSerializer() = default;

KPLSysString CXPSDOMNodeAndAnnotationSerializer::formatAnnotationTag(const unsigned char u[16]) {
    // Two hex digits for each of the 16 bytes, with a literal 0x before the last four. The bytes
    // 00 to 0f give uuid_00010203_0405_0607_0809_0a0b0x0c0d0e0f, which is 43 characters, so the
    // buffer has ample room.
    char text[128];
    std::snprintf(text, sizeof text,
                  "uuid_%02x%02x%02x%02x_%02x%02x_%02x%02x_%02x%02x_%02x%02x0x%02x%02x%02x%02x", u[0], u[1], u[2],
                  u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

void CXPSDOMNodeAndAnnotationSerializer::writeAnnotation(std::string_view text) {
    // The stream is fetched by serializeAnnotationCanvas, which therefore has to run before
    // anything is written to the annotations part. An empty text writes nothing but still needs
    // the stream.
    if (!m_annotationStream) fail(KPL_ERR_GENERAL, __LINE__, "Annotation part not registered!");
    if (!text.empty() && !m_annotationStream->completeWrite(text.data(), uint32_t(text.size())))
        fail(KPL_ERR_IO, __LINE__);
}

void CXPSDOMNodeAndAnnotationSerializer::writeAnnotationIndent() {
    if (m_annotationIndentLevel > 0) writeAnnotation(KPLSysString(size_t(m_annotationIndentLevel), '\t'));
}

void CXPSDOMNodeAndAnnotationSerializer::writeNumberList(const double* values, uint32_t count) {
    KPLSysString text;
    // The comma goes before each value except the first, so one value has no comma and a count of
    // 0 gives an empty text. The parentheses matter: without them the plus would bind to the empty
    // string alone and the number would be lost for i above 0.
    for (uint32_t i = 0; i < count; ++i) text += (i ? "," : "") + num(values[i]);
    writeAnnotation(text);
}

// --- The walk ------------------------------------------------------------------------------

void CXPSDOMNodeAndAnnotationSerializer::serializeNode(const shared_ptr<IDOMNode>& first, uint32_t flags) {
    // Walks the given node and the siblings after it. Going down into children is left to the
    // methods that write a single node or canvas.
    shared_ptr<IDOMNode> node = first;
    while (node) {
        // The callback gets its own pointer, so the walk continues from node whatever happens to
        // current. A verdict of 2 stops with an error, 0 writes the node, and other values pass
        // over it. A null current after the call is passed over too.
        shared_ptr<IDOMNode> current = node;
        int32_t verdict = m_callback->validateNode(current, flags);
        if (verdict == 2) fail(KPL_ERR_GENERAL, __LINE__, "Failed to validate node");
        if (verdict == 0 && current) {
            PValue value;
            // An annotation canvas is recognised just when the caller asked for annotations.
            // Without the flag it is written like other nodes into the page markup.
            if (current->getNodeType() == eDOMCanvasNode && (flags & kXPSSerializeAnnotations) &&
                current->getProperty("Annotation", value))
                serializeAnnotationCanvas(current, value, flags);
            else
                serializeOneNode(current, flags, "KPL::CXPSDOMNodeAndAnnotationSerializer::serializeNode");
        }
        // The sibling has to be read before the node is detached, since taking the node out of its
        // parent would lose the way to the next one. Nodes the callback refused with a verdict
        // other than 2 are detached as well.
        shared_ptr<IDOMNode> next = node->getNextSibling();
        if (flags & kXPSSerializeDetach) {
            shared_ptr<IDOMNode> parent = node->getParent();
            if (parent) parent->extractChild(node);
        }
        node = next;
    }
}

void CXPSDOMNodeAndAnnotationSerializer::serializeAnnotationCanvas(const shared_ptr<IDOMNode>& canvas,
                                                                   const PValue& value, uint32_t flags) {
    if (!canvas) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CNesting nesting(*this);
    // The annotations stream is asked for at the first annotation canvas and then kept, so a page
    // without such canvases does not request it.
    if (!m_annotationStream) m_annotationStream = m_callback->getAnnotationStream();
    if (!m_annotationStream) fail(KPL_ERR_GENERAL, __LINE__, "Annotation part not registered!");

    // The type of the Annotation property decides the role: an object is an annotation, an integer
    // from 0 to 2 is a group of appearance states, a string is a container. Other values, such as
    // the integer 3 or an object that is not an annotation, leave the canvas ordinary and it is
    // written as plain markup.
    enum { kOrdinary, kAnnotation, kGroup, kContainer } kind = kOrdinary;
    shared_ptr<IDOMAnnotation> annotation;
    if (isObjectValue(value)) {
        PValue id;
        if (!canvas->getProperty("AnnotationID", id)) fail(KPL_ERR_GENERAL, __LINE__, "Could not get Annotation ID");
        const int32_t number = id.getTag() == PValue::kInt ? id.getInt() : 0;
        // A canvas with the same number as the annotation just before it is left out together with
        // its children. Only direct repeats are caught: the numbers 5, 5, 6, 5 write the first,
        // third and fourth canvas. An ID that is not an integer counts as 0.
        if (number == m_lastAnnotationId) return;
        m_lastAnnotationId = number;
        // The tag must be made before serializeAnnotation runs, which puts m_annotationTag into
        // the opening element. Each annotation gets a fresh one, so tags differ from one run to
        // the next.
        unsigned char bytes[16] = {};
        kplCreateUuid(bytes);
        m_annotationTag = formatAnnotationTag(bytes);
        annotation = objectCast<IDOMAnnotation>(value.getObject());
        if (annotation) kind = kAnnotation;
    } else if (value.getTag() == PValue::kInt && value.getInt() >= 0 && value.getInt() <= 2) {
        kind = kGroup;
    } else if (value.getTag() == PValue::kString) {
        kind = kContainer;
    }

    SerializerStateMonitor monitor(*this);
    // Sends the children back through serializeAnnotationCanvas, where their own property value
    // decides their role. A child that is no canvas, or has no Annotation property, ends the whole
    // serialization with the given text.
    auto children = [&](const char* refusal) {
        for (shared_ptr<IDOMNode> child = canvas->getFirstChild(); child; child = child->getNextSibling()) {
            PValue childValue;
            if (child->getNodeType() != eDOMCanvasNode || !child->getProperty("Annotation", childValue))
                fail(KPL_ERR_GENERAL, __LINE__, refusal);
            serializeAnnotationCanvas(child, childValue, flags);
        }
    };
    switch (kind) {
    case kAnnotation: {
        // serializeAnnotation writes the opening tag and the Fields; the closing tag is written
        // here, after the appearance states. Starting from level 0, the Annotation tags stand at
        // one tab and the AppearanceStates tags at two. The saved level is put back on both ways
        // out, so an error leaves the indentation as it was.
        const int32_t saved = m_annotationIndentLevel;
        try {
            ++m_annotationIndentLevel;
            serializeAnnotation(annotation);
            if (canvas->hasChildren()) {
                ++m_annotationIndentLevel;
                writeAnnotationIndent();
                writeAnnotation(KPLSysString("<") + m_annotationPrefix + ":AppearanceStates>\n");
                children("Non-annotation found inside annotations canvas!");
                writeAnnotationIndent();
                writeAnnotation(KPLSysString("</") + m_annotationPrefix + ":AppearanceStates>\n");
                --m_annotationIndentLevel;
            }
            writeAnnotationIndent();
            writeAnnotation(KPLSysString("</") + m_annotationPrefix + ":Annotation>\n");
        } catch (...) {
            m_annotationIndentLevel = saved;
            throw;
        }
        m_annotationIndentLevel = saved;
        break;
    }
    case kGroup:
        // No annotation is passed because the group does not know its own; the method looks for it
        // among the canvases above the group.
        serializeAppearanceState(nullptr, canvas, value.getInt(), flags);
        break;
    case kContainer:
        children("Non-annotation found inside annotations container canvas!");
        break;
    case kOrdinary:
        serializeCanvas(canvas, flags);
        break;
    }
}

bool CXPSDOMNodeAndAnnotationSerializer::getAnnotationTypeAsKPLSysString(const shared_ptr<IDOMAnnotation>& annotation,
                                                                         KPLSysString& out) {
    // The known subtype names come first; the PDF dictionary is consulted only for types without
    // one. False tells the caller to stay with its default, which is Unsupported in
    // serializeAnnotation.
    if (getAnnotationSubtypeName(annotation->getAnnotationType(), out)) return true;
    try {
        CPDFMetadataStorage* storage = getAnnotationOwner(annotation);
        if (!storage) return false;
        shared_ptr<TulnOrvo::IPDFReference> ref = getAnnotationReference(annotation);
        if (!ref) return false;
        shared_ptr<TulnOrvo::IPDFObject> object = storage->lookupIndirectObject(ref);
        if (!isDictionaryOrStream(object)) {
            reportWarningMessage("KPL::CXPSDOMNodeAndAnnotationSerializer::getAnnotationTypeAsKPLSysString",
                                 "Could not get dictionary for annotation.");
            return false;
        }
        shared_ptr<TulnOrvo::IPDFDictionary> d = dynamicCast<TulnOrvo::IPDFDictionary>(object);
        shared_ptr<TulnOrvo::IPDFObject> subtype = d ? d->get("Subtype") : nullptr;
        KPLSysString text;
        if (!subtype || !subtype->getString(text)) return false;
        out = text;
        return true;
    } catch (const IKPLError& e) {
        // Error code 1 is passed on, as in the other handlers for IKPLError here. Other library
        // errors just mean that the type could not be found out.
        if (e.getErrorCode() == 1) throw;
        return false;
    }
}

void CXPSDOMNodeAndAnnotationSerializer::serializeAnnotation(const shared_ptr<IDOMAnnotation>& annotation) {
    KPLSysString typeName = "Unsupported";
    getAnnotationTypeAsKPLSysString(annotation, typeName);
    const RectTmpl<double>& rect = annotation->getRect();
    // A negative width or height is taken as a missing rectangle. Zero is accepted, so a flat
    // annotation is still written.
    if (rect.width < 0 || rect.height < 0) fail(KPL_ERR_GENERAL, __LINE__, "Could not get Annotation rect");
    const KPLSysString name = xmlEscapeText(utf8(annotation->getName()), false);
    // BBox holds the rectangle after the annotation's transform. The points written later in
    // Fields are relative to the corner of this same box, so both places must compute it alike.
    const RectTmpl<double> box = boundsUnder(rect, getAnnotationTransform(annotation));
    const char* p = m_annotationPrefix;
    writeAnnotationIndent();
    // A Subtype from the dictionary is the document's text: escaped.
    writeAnnotation(KPLSysString("<") + p + ":Annotation Type=\"" + xmlEscapeText(typeName, false) + "\" Name=\"" +
                    name + "\" PageNumber=\"" + KPLSysString(std::to_string(m_pageNumber).c_str()) + "\" Tag=\"" +
                    m_annotationTag + "\"  BBox=\"" + num(box.x) + "," + num(box.y) + "," + num(box.width) + "," +
                    num(box.height) + "\">\n");

    // A further dictionary key to be left out of Fields: Movie when the movie's media is embedded
    // data, MK for widgets, otherwise empty.
    KPLSysString extraKey;
    auto embedded = [&](const shared_ptr<IFileSpec>& media) {
        shared_ptr<IFileSpecAsEmbeddedData> file = objectCast<IFileSpecAsEmbeddedData>(media);
        if (file && media->getKind() == IFileSpec::eEmbeddedData) {
            serializeEmbeddedFile(file, annotation);
            return true;
        }
        return false;
    };
    // Sounds and files must be stored before the Fields are written. Storing them fills
    // m_streamParts, which the metadata serializer receives to find the part belonging to a
    // stream.
    switch (annotation->getAnnotationType()) {
    case eDOMAnnotFileAttachment:
        if (auto a = objectCast<IDOMAnnotationFileAttachment>(annotation)) embedded(a->getFileSpec());
        break;
    case eDOMAnnotRichMedia:
        if (auto a = objectCast<IDOMAnnotationMedia>(annotation)) embedded(a->getMedia());
        break;
    case eDOMAnnotMovie:
        if (auto a = objectCast<IDOMAnnotationMedia>(annotation))
            if (embedded(a->getMedia())) extraKey = "Movie";
        break;
    case eDOMAnnotSound:
        serializeSoundResource(annotation);
        break;
    case eDOMAnnotWidget:
        extraKey = "MK";
        break;
    default:
        break;
    }

    // Fields stands one level below the Annotation tag written above, and the single fields one
    // level further down: with the annotation at one tab, Fields is at two and each Field at
    // three.
    const int32_t saved = m_annotationIndentLevel;
    ++m_annotationIndentLevel;
    try {
        writeAnnotationIndent();
        writeAnnotation(KPLSysString("<") + p + ":Fields>\n");
        serializeAnnotationObject(annotation, p, extraKey);
        writeAnnotationIndent();
        writeAnnotation(KPLSysString("</") + p + ":Fields>\n");
    } catch (...) {
        m_annotationIndentLevel = saved;
        throw;
    }
    m_annotationIndentLevel = saved;
}

void CXPSDOMNodeAndAnnotationSerializer::serializeAppearanceState(const shared_ptr<IDOMAnnotation>& given,
                                                                  const shared_ptr<IDOMNode>& group, int32_t index,
                                                                  uint32_t flags) {
    KPLSysString typeName;
    // The index is the integer of the group canvas, already limited to 0 to 2 when the call comes
    // from serializeAnnotationCanvas. An index without a name is an error.
    if (!getAppearanceStateName(index, typeName))
        fail(KPL_ERR_GENERAL, __LINE__, "Could not determine annotation appearance state\n");
    const int32_t saved = m_annotationIndentLevel;
    const int32_t level = ++m_annotationIndentLevel;
    try {
        // A second serializer is needed because the drawing of a state belongs in the annotations
        // part, while this object goes on writing the page to its own output. It starts at the
        // indentation of the AppearanceState tags.
        CXPSDOMNodeSerializer nested(m_annotationStream, m_callback, m_root, m_pageNumber, level, true, true);
        shared_ptr<IDOMAnnotation> annotation = given;
        // The annotation canvas above the group; parents are bounded by the
        // nesting of the walk that reached the group.
        uint32_t steps = 0;
        // Takes the nearest canvas above whose Annotation property holds an annotation object;
        // containers and groups hold strings and integers and are passed by. Finding none is no
        // error yet: it becomes one at the first state, so an empty group still passes.
        for (shared_ptr<IDOMNode> up = group->getParent(); !annotation && up && steps <= kXPSMaxNesting;
             up = up->getParent(), ++steps) {
            PValue v;
            if (up->getProperty("Annotation", v) && isObjectValue(v)) annotation = objectCast<IDOMAnnotation>(v.getObject());
        }
        const KPLSysString tabs(size_t(level), '\t');
        const char* p = m_annotationPrefix;
        for (shared_ptr<IDOMNode> child = group->getFirstChild(); child; child = child->getNextSibling()) {
            shared_ptr<IDOMGroup> state = objectCast<IDOMGroup>(child);
            if (child->getNodeType() != eDOMCanvasNode || !state)
                fail(KPL_ERR_GENERAL, __LINE__, "Expected a canvas for annotation state");
            PValue stateValue;
            if (!child->getProperty("AnnotationState", stateValue) || stateValue.getTag() != PValue::kString)
                fail(KPL_ERR_GENERAL, __LINE__, "Expected an annotation state canvas here.");
            const KPLSysString stateName = xmlEscapeText(utf8(stateValue.getString()), false);
            writeAnnotation(tabs + "<" + p + ":AppearanceState Type=\"" + typeName + "\" State=\"" + stateName +
                            "\">\n");
            if (!annotation) fail(KPL_ERR_GENERAL, __LINE__, "Could not get appearance transform and rect!");
            // The transform is kept because the state canvas in the document tree is changed for
            // the time of writing and must get its own transform back.
            const CTransformMatrix<double> c = state->getTransform();
            const CTransformMatrix<double> m = getAnnotationTransform(annotation);
            const RectTmpl<double>& r = annotation->getRect();
            PointTmpl<double> o(r.x, r.y);
            // With a negative size no box can be formed, and the unmapped corner of the rectangle
            // serves as the origin instead.
            if (r.width >= 0 && r.height >= 0) {
                const RectTmpl<double> box = boundsUnder(r, m);
                o = PointTmpl<double>(box.x, box.y);
            }
            // Applies the canvas transform first, then the annotation's, then moves the corner of
            // the mapped box to the origin. With c the identity, m a shift by (100,50) and a
            // rectangle at (10,20), the box starts at (110,70) and the placed offset is (-10,-20),
            // so the rectangle's corner lands on (0,0).
            const CTransformMatrix<double> placed(
                c.xx * m.xx + c.xy * m.yx, c.xx * m.xy + c.xy * m.yy, c.yx * m.xx + c.yy * m.yx,
                c.yx * m.xy + c.yy * m.yy, c.dx * m.xx + c.dy * m.yx + m.dx - o.x, c.dx * m.xy + c.dy * m.yy + m.dy - o.y);
            state->setTransform(placed);
            try {
                nested.serializeCanvas(child, flags | 0x10);
            } catch (...) {
                // Without this the tree would keep the placed transform after an error, and
                // writing the same canvas again would apply the annotation's transform twice.
                state->setTransform(c);
                throw;
            }
            state->setTransform(c);
            writeAnnotation(tabs + "</" + p + ":AppearanceState>\n");
        }
    } catch (...) {
        m_annotationIndentLevel = saved;
        throw;
    }
    m_annotationIndentLevel = saved;
}

// --- Fields -----------------------------------------------------------------------------------

shared_ptr<TulnOrvo::IPDFReference> CXPSDOMNodeAndAnnotationSerializer::getAnnotationReference(
    const shared_ptr<IDOMAnnotation>& annotation) {
    // Null comes back for a null annotation, one without a vault, or a vault without a reference.
    // Callers decide whether that is an error: serializeAnnotationObject fails, the others do
    // without.
    CDOMAnnotationVault* vault = annotation ? annotationVault(annotation.get()) : nullptr;
    return vault ? vault->getPdfReference() : nullptr;
}

shared_ptr<TulnOrvo::IPDFDictionary> CXPSDOMNodeAndAnnotationSerializer::annotationDictionary(
    const shared_ptr<IDOMAnnotation>& annotation) {
    CPDFMetadataStorage* storage = getAnnotationOwner(annotation);
    shared_ptr<TulnOrvo::IPDFReference> ref = getAnnotationReference(annotation);
    // A missing owner, reference or dictionary all give null, so that the methods recording stream
    // parts can simply give up.
    if (!storage || !ref) return nullptr;
    shared_ptr<TulnOrvo::IPDFObject> object = storage->lookupIndirectObject(ref);
    return isDictionaryOrStream(object) ? dynamicCast<TulnOrvo::IPDFDictionary>(object) : nullptr;
}

void CXPSDOMNodeAndAnnotationSerializer::writeRealField(const char* name, double value) {
    // Adds one tab because m_annotationIndentLevel is the level of the enclosing Fields tag at
    // this point.
    const KPLSysString tabs(size_t(m_annotationIndentLevel + 1), '\t');
    writeAnnotation(tabs + "<" + m_annotationPrefix + ":Field name=\"" + name + "\" type=\"real\" value=\"" +
                    num(value) + "\" />\n");
}

void CXPSDOMNodeAndAnnotationSerializer::writePointsField(const char* name, const std::vector<double>& values,
                                                          const CTransformMatrix<double>& m,
                                                          const RectTmpl<double>& box) {
    std::vector<double> out;
    out.reserve(values.size());
    // Values are taken in pairs as x and y, mapped, and made relative to the box. The pair (12,25)
    // under a shift by (100,50), with the box at (110,70), becomes (2,5). Comparing i + 1 with the
    // size keeps an empty or odd list from being read past its end.
    for (size_t i = 0; i + 1 < values.size(); i += 2) {
        const PointTmpl<double> p = m.transform(PointTmpl<double>(values[i], values[i + 1]));
        out.push_back(p.x - box.x);
        out.push_back(p.y - box.y);
    }
    // An odd last value has no partner and cannot be mapped. A 0 takes its place, so the list
    // keeps its length: three values in give three values out.
    if (values.size() % 2) out.push_back(0);
    const KPLSysString tabs(size_t(m_annotationIndentLevel + 1), '\t');
    writeAnnotation(tabs + "<" + m_annotationPrefix + ":Field name=\"" + name + "\" type=\"numarray\" value=\"");
    writeNumberList(out.data(), uint32_t(out.size()));
    writeAnnotation("\" />\n");
}

void CXPSDOMNodeAndAnnotationSerializer::writeInkListField(const shared_ptr<IDOMPathFigure>& figure,
                                                           const CTransformMatrix<double>& m,
                                                           const RectTmpl<double>& box) {
    if (!figure) fail(KPL_ERR_GENERAL, __LINE__, "Missing figure");
    const int32_t saved = m_annotationIndentLevel;
    // Raising the level puts the InkList tag at the usual depth of a field and the entries, which
    // writePointsField indents by one more, a level below it.
    ++m_annotationIndentLevel;
    try {
        const KPLSysString tabs(size_t(m_annotationIndentLevel), '\t');
        writeAnnotation(tabs + "<" + m_annotationPrefix + ":Field name=\"InkList\" type=\"array\">\n");
        int32_t i = 0;
        for (const shared_ptr<IDOMPathSegment>& segment : figure->getSegments()) {
            auto* line = dynamic_cast<IDOMPolyLineSegment*>(segment.get());
            // Ink strokes must be polylines; a figure with another kind of segment ends the
            // serialization, since its points could not be listed this way.
            if (!line) fail(KPL_ERR_GENERAL, __LINE__, "Not a line segment");
            std::vector<double> values;
            for (const auto& point : line->getPoints()) {
                values.push_back(point.x);
                values.push_back(point.y);
            }
            char entry[32];
            // The entries are numbered from 0 in segment order: ArrayEntry0, ArrayEntry1 and so
            // on, one for each stroke.
            std::snprintf(entry, sizeof entry, "ArrayEntry%d", i++);
            writePointsField(entry, values, m, box);
        }
        writeAnnotation(tabs + "</" + m_annotationPrefix + ":Field>\n");
    } catch (...) {
        m_annotationIndentLevel = saved;
        throw;
    }
    m_annotationIndentLevel = saved;
}

void CXPSDOMNodeAndAnnotationSerializer::serializeAnnotationObject(const shared_ptr<IDOMAnnotation>& annotation,
                                                                   const char* prefix, const KPLSysString& extraKey) {
    CPDFMetadataStorage* storage = getAnnotationOwner(annotation);
    // A missing owner or reference is an error, but a missing dictionary below is just a warning:
    // the caller then closes an empty Fields element and the annotation stays in the output.
    if (!storage) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<TulnOrvo::IPDFReference> ref = getAnnotationReference(annotation);
    if (!ref) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<TulnOrvo::IPDFObject> found = storage->lookupIndirectObject(ref);
    shared_ptr<TulnOrvo::IPDFDictionary> dict =
        isDictionaryOrStream(found) ? dynamicCast<TulnOrvo::IPDFDictionary>(found) : nullptr;
    if (!dict) {
        reportWarningMessage(kObjectFunction, "Could not get dictionary for annotation.");
        return;
    }
    // An annotation met before gives a warning and is still written.
    if (m_callback->registerAnnotation(shared_ptr<IRCObject>(dict.get())))
        reportWarningMessage(kObjectFunction, "Already seen this annotation. Is this PDF valid?");

    // Keys the metadata serializer is not to write as they stand. Each field written by hand below
    // adds its key before serializeMetadata is called; otherwise it would appear twice, the second
    // time with values that are not relative to the box.
    std::vector<CMetadataSerializer::CSkipEntry> skips = {
        {"AP", 0, 0},           {"Parent", -1, 1}, {"Rect", 0, 0},   {"StructParent", 0, 0},
        {"SubType", 0, 0},      {"Type", 0, 0},    {"Rotate", 0, 0},
    };
    if (!extraKey.empty()) skips.push_back({extraKey.c_str(), 0, 0});

    const CTransformMatrix<double> m = getAnnotationTransform(annotation);
    const RectTmpl<double>& rect = annotation->getRect();
    if (rect.width < 0 || rect.height < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    const RectTmpl<double> box = boundsUnder(rect, m);
    const KPLSysString tabs(size_t(m_annotationIndentLevel + 1), '\t');
    // For values that are distances and not points, namely RD and CO: mapping them like points
    // would wrongly add the shift of the transform and subtract the corner of the box.
    auto unmappedList = [&](const char* name, const double* values, uint32_t count) {
        writeAnnotation(tabs + "<" + prefix + ":Field name=\"" + name + "\" type=\"numarray\" value=\"");
        writeNumberList(values, count);
        writeAnnotation("\" />\n");
    };

    // QuadPoints: the first kind that the annotation is decides.
    std::vector<double> quads;
    bool quadKind = false;
    if (auto t = objectCast<IDOMAnnotationTextMarkup>(annotation)) {
        // Each quadrilateral has four corners, so eight numbers; the buffer must have its full
        // size before getQuadPoints fills it. Two of them need 16.
        quads.resize(size_t(t->getQuadPointCount()) * 8);
        if (!quads.empty()) t->getQuadPoints(quads.data());
        quadKind = true;
    } else if (auto l = objectCast<IDOMAnnotationLink>(annotation)) {
        quads.resize(size_t(l->getQuadPointCount()) * 8);
        if (!quads.empty()) l->getQuadPoints(quads.data());
        quadKind = true;
    } else if (auto r = objectCast<IDOMAnnotationRedaction>(annotation)) {
        quads.resize(size_t(r->getQuadPointCount()) * 8);
        if (!quads.empty()) r->getQuadPoints(quads.data());
        quadKind = true;
    }
    // With no points the key is not put on the skip list, so an entry in the dictionary is left to
    // the metadata serializer.
    if (quadKind && !quads.empty() && quads.size() % 8 == 0) {
        skips.push_back({"QuadPoints", 0, 0});
        writePointsField("QuadPoints", quads, m, box);
    }

    double rd[4] = {};
    bool haveRd = false;
    // The kinds are tried in turn, and the next one is asked only while no differences have been
    // obtained. If none has them, RD is not written here.
    if (auto a = objectCast<IDOMAnnotationFreeText>(annotation)) haveRd = a->getRectDifferences(rd);
    if (!haveRd)
        if (auto a = objectCast<IDOMAnnotationCaret>(annotation)) haveRd = a->getRectDifferences(rd);
    if (!haveRd)
        if (auto a = objectCast<IDOMAnnotationShape>(annotation)) haveRd = a->getRectDifferences(rd);
    if (haveRd) {
        double o[4] = {rd[0], rd[1], rd[2], rd[3]};
        // The four side distances are not mapped, so they are shifted round to follow the page
        // rotation. At 90 degrees the values 1, 2, 3, 4 become 2, 3, 4, 1; at 270 they become 4,
        // 1, 2, 3. Other rotations than 90, 180 and 270 leave the order alone.
        const int shift = m_pageRotation == 90 ? 1 : m_pageRotation == 180 ? 2 : m_pageRotation == 270 ? 3 : 0;
        for (int i = 0; i < 4; ++i) o[i] = rd[(i + shift) % 4];
        skips.push_back({"RD", 0, 0});
        unmappedList("RD", o, 4);
    }

    if (auto a = objectCast<IDOMAnnotationFreeText>(annotation)) {
        const uint32_t n = a->getCalloutLineCount();
        // The upper limit keeps an absurd count from causing a huge allocation. Outside the range
        // the key is not skipped, so CL is left to the metadata serializer; Vertices below follows
        // the same rule.
        if (n > 0 && n <= (1u << 20)) {
            std::vector<double> values(size_t(n) * 2);
            a->getCalloutLine(values.data());
            skips.push_back({"CL", 0, 0});
            writePointsField("CL", values, m, box);
        }
    }
    if (auto a = objectCast<IDOMAnnotationPoly>(annotation)) {
        const uint32_t n = a->getVertexCount();
        if (n > 0 && n <= (1u << 20)) {
            std::vector<double> values(size_t(n) * 2);
            a->getVertices(values.data());
            skips.push_back({"Vertices", 0, 0});
            writePointsField("Vertices", values, m, box);
        }
    }
    if (auto a = objectCast<IDOMAnnotationInk>(annotation)) {
        shared_ptr<IDOMPathFigure> figure = a->getInkList();
        // Unlike the optional lists above, an ink annotation without its figure is an error.
        if (!figure) fail(KPL_ERR_UNDEFINED, __LINE__);
        skips.push_back({"InkList", 0, 0});
        writeInkListField(figure, m, box);
    }
    if (auto a = objectCast<IDOMAnnotationLine>(annotation)) {
        // These five are written below for every line annotation, with the values the annotation
        // object reports, so the dictionary's own entries have to be left out.
        for (const char* k : {"L", "LL", "LLO", "LLE", "CO"}) skips.push_back({k, 0, 0});
        std::vector<double> ends(4);
        a->getLinePoints(ends.data());
        writePointsField("L", ends, m, box);
        writeRealField("LL", a->getLeaderLineLength());
        writeRealField("LLE", a->getLeaderLineExtension());
        writeRealField("LLO", a->getLeaderLineOffset());
        const double co[2] = {a->getCaptionOffsetX(), a->getCaptionOffsetY()};
        unmappedList("CO", co, 2);
    }

    // Given by its reference, an annotation without NM is named "Annot-n-g",
    // the name every other annotation's Popup or Parent field gives it.
    serializeMetadata(m_classFactory, m_callback, storage, ref, skips.data(), uint16_t(skips.size()),
                      m_streamParts, uint16_t(m_annotationIndentLevel), m_annotationStream, prefix);
}

// --- Sounds and files -------------------------------------------------------------------------

void CXPSDOMNodeAndAnnotationSerializer::recordStreamPart(const shared_ptr<IDOMAnnotation>& annotation,
                                                          const char* key, bool throughFile, const KPLSysString& part) {
    // The metadata serializer meets the data as the PDF stream of the
    // dictionary: that stream is the key it looks for.
    try {
        shared_ptr<TulnOrvo::IPDFDictionary> dict = annotationDictionary(annotation);
        CPDFMetadataStorage* storage = getAnnotationOwner(annotation);
        if (!dict || !storage) return;
        shared_ptr<TulnOrvo::IPDFObject> value = storage->resolveIndirectObject(dict->get(key));
        // A sound is the stream directly under the key. A file attachment has a file specification
        // there, and its data lies two steps further, under EF and then F. A missing step ends in
        // a null value and nothing is recorded.
        if (throughFile) {
            auto filing = isDictionaryOrStream(value) ? dynamicCast<TulnOrvo::IPDFDictionary>(value) : nullptr;
            auto ef = filing ? storage->resolveIndirectObject(filing->get("EF")) : nullptr;
            auto efd = isDictionaryOrStream(ef) ? dynamicCast<TulnOrvo::IPDFDictionary>(ef) : nullptr;
            value = efd ? storage->resolveIndirectObject(efd->get("F")) : nullptr;
        }
        if (!value || value->getType() != TulnOrvo::ePDFStream) return;
        // The map is keyed by the bare address of the stream object. The second list holds a
        // reference to it, so the object stays alive and its address cannot be reused for another
        // stream while the map is in use.
        m_streamParts[value.get()] = part;
        m_streamHeld.push_back(value);
    } catch (const IKPLError& e) {
        if (e.getErrorCode() == 1) throw;
    }
}

void CXPSDOMNodeAndAnnotationSerializer::recordNamedStreamPart(const shared_ptr<IDOMAnnotation>& annotation,
                                                               const KPLSysString& fileName,
                                                               const KPLSysString& part) {
    // Without a name there is nothing to match, and an empty one could hit an unrelated dictionary
    // whose name is also empty.
    if (fileName.empty()) return;
    try {
        shared_ptr<TulnOrvo::IPDFDictionary> dict = annotationDictionary(annotation);
        CPDFMetadataStorage* storage = getAnnotationOwner(annotation);
        if (!dict || !storage) return;
        shared_ptr<TulnOrvo::IPDFObject> value =
            findEmbeddedStream(*storage, shared_ptr<TulnOrvo::IPDFObject>(dict.get()), fileName);
        if (!value) return;
        m_streamParts[value.get()] = part;
        m_streamHeld.push_back(value);
    } catch (const IKPLError& e) {
        // Other errors leave the stream without a recorded part; the file itself has already been
        // stored by then and the page goes on.
        if (e.getErrorCode() == 1) throw;
    }
}

void CXPSDOMNodeAndAnnotationSerializer::serializeSoundResource(const shared_ptr<IDOMAnnotation>& annotation) {
    shared_ptr<IDOMAnnotationSound> sound = objectCast<IDOMAnnotationSound>(annotation);
    if (!sound) return;
    shared_ptr<IInputStream> samples = sound->getSound();
    if (!samples || !m_classFactory) return;
    IDOMAudioFile::Data data;
    data.stream = samples;
    data.length = streamLength(samples, m_classFactory);
    const int32_t e = sound->getEncoding();
    // The audio object numbers its formats differently from the annotation: encodings 1 and 2 both
    // become 2, 3 becomes 4, 4 becomes 3, and anything else becomes 0.
    data.audioFormat = (e == 1 || e == 2) ? 2 : e == 3 ? 4 : e == 4 ? 3 : 0;
    data.sampleRate = sound->getSamplingRate();
    data.bitsPerSample = sound->getBitsPerSample();
    data.channels = sound->getChannels();
    data.rawAudio = true;
    // No object: the sound is left out; an object that refuses its record is an error.
    shared_ptr<IDOMAudioFile> audio = createInstance<IDOMAudioFile>(m_classFactory, DOMClassID::CDOMAudioFile);
    if (!audio) return;
    // A refusal can come as false or as an exception. Both end in the same error below, except for
    // code 1, which is passed on unchanged.
    bool accepted = false;
    try {
        accepted = audio->init(data);
    } catch (const IKPLError& err) {
        if (err.getErrorCode() == 1) throw;
    }
    if (!accepted) fail(KPL_ERR_GENERAL, __LINE__, "Could not make audio resource");
    // The order matters: the name as it stands after the callback has written the part is the one
    // given to the audio object and recorded for the Sound stream.
    KPLSysString name;
    m_callback->writeResourcePart(shared_ptr<IKPLObject>(audio.get()), name, "audio/x-wav", m_resourceFlags | 0x34);
    audio->setName(name);
    recordStreamPart(annotation, "Sound", false, name);
}

void CXPSDOMNodeAndAnnotationSerializer::serializeEmbeddedFile(const shared_ptr<IFileSpecAsEmbeddedData>& file,
                                                               const shared_ptr<IDOMAnnotation>& annotation) {
    if (!file) return;
    shared_ptr<IRAInputStream> stream;
    // A file without a readable stream is left out quietly, and the annotation is written without
    // a stored part for it.
    if (!file->getStream(stream) || !stream || !m_classFactory) return;
    KPLSysString type;
    if (!file->getMimeType(type) || type.empty()) type = "application/octet-stream";
    IDOMRawDataFile::Data data;
    file->getFileName(data.name);
    data.stream = stream;
    const int64_t length = stream->getLength();
    // An unknown, negative length is passed on as 0; unlike for sounds, the bytes are not counted
    // here.
    data.length = length > 0 ? uint64_t(length) : 0;
    shared_ptr<IDOMRawDataFile> raw = createInstance<IDOMRawDataFile>(m_classFactory, DOMClassID::CDOMRawDataFile);
    if (!raw) return;
    bool accepted = false;
    try {
        accepted = raw->init(data);
    } catch (const IKPLError& err) {
        if (err.getErrorCode() == 1) throw;
    }
    if (!accepted) fail(KPL_ERR_GENERAL, __LINE__, "Could not make file data resource");
    // A copy, because the callback may change the name for the stored part. The original in
    // data.name is still needed afterwards to find the dictionary that carries the file's own
    // name.
    KPLSysString name = data.name;
    m_callback->writeResourcePart(shared_ptr<IKPLObject>(raw.get()), name, type, m_resourceFlags | 0x34);
    raw->setName(name);
    // A file attachment's data stands under FS; the media of movies and rich
    // media lie deeper, in the embedded-file dictionary named like the file.
    if (annotation->getAnnotationType() == eDOMAnnotFileAttachment)
        recordStreamPart(annotation, "FS", true, name);
    else
        recordNamedStreamPart(annotation, data.name, name);
}

// --- Entry functions -------------------------------------------------------------------------

void serializeNodeToXPS(const shared_ptr<ISession>& root, const shared_ptr<IDOMNode>& node,
                        const shared_ptr<IOutputStream>& output, ISerializeCallBack* callback, uint32_t flags,
                        int32_t pageNumber) {
    // The callback is used without further checks during the walk, so a null one is refused here.
    // Output and node are not checked.
    if (!callback) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A new serializer for each call, so the last annotation number, the annotations stream and
    // the recorded parts do not carry over from one page to the next.
    CXPSDOMNodeAndAnnotationSerializer serializer(output, callback, root, pageNumber);
    // The pages after this one in its document are not this page's markup.
    if (node && node->getNodeType() == eDOMFixedPageNode && node->getNextSibling())
        serializer.serializeLonePage(node, flags);
    else
        serializer.serializeNode(node, flags);
}

bool collectXPSExtensions(const shared_ptr<ISession>& root, const shared_ptr<IDOMNode>& node,
                          ISerializeCallBack* callback, uint32_t flags, int32_t pageNumber) {
    if (!callback) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // No output is given because this walk gathers extensions and writes no markup. A page with
    // pages after it is again handled alone, so the result speaks for this page and not for its
    // siblings.
    CXPSDOMNodeAndAnnotationSerializer serializer(nullptr, callback, root, pageNumber);
    if (node && node->getNodeType() == eDOMFixedPageNode && node->getNextSibling())
        return serializer.walkThroughLonePageExtensions(node, flags);
    return serializer.walkThroughExtensions(node, flags);
}

}  // namespace KPL
