// The metadata serializer: one PDF dictionary or stream, followed through
// its references, as nested Field elements.
#include "xpsserializemetadata.h"

#include <cstdio>
#include <cstring>

#include "domcatalog.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "kplplatform.h"
#include "pdfmetadatastorage.h"
#include "pdfobjects.h"

namespace KPL {

using TulnOrvo::IPDFArray;
using TulnOrvo::IPDFDictionary;
using TulnOrvo::IPDFObject;
using TulnOrvo::IPDFReference;
using TulnOrvo::IPDFStream;
using TulnOrvo::IPDFString;

namespace {

// Both texts go into the errors thrown by serializeMetadata. Failures inside the class travel up
// as false and get them there.
const char kPlace[] = "common\\support\\serializemetadata";
const char kFailed[] = "Failed to serialize Metadata dictionary";
// The size must stay a multiple of 3, since each chunk is encoded by itself. 3072 bytes are 1024
// groups of three and give 4096 characters without padding, so the pieces join into one valid
// base64 text.
const size_t kChunk = 3072;

// Consulted by isAnnotation when a dictionary has no readable Type. A subtype absent from this
// list then makes the dictionary an ordinary one, which is written out in full instead of by name.
const char* const kAnnotationSubtypes[] = {
    "Text",      "Link",      "FreeText", "Line",        "Square",  "Circle", "Polygon",
    "PolyLine",  "Highlight", "Underline", "Squiggly",   "StrikeOut", "Stamp", "Caret",
    "Ink",       "Popup",     "FileAttachment", "Sound", "Movie",   "Widget", "Screen",
    "PrinterMark", "TrapNet", "Watermark", "3D",         "Projection", "RichMedia",
};

// Yields null for a null object as well as for another type, so callers can use the result
// directly as the test for "is this indirect".
shared_ptr<IPDFReference> asReference(const shared_ptr<IPDFObject>& o) {
    return o && o->getType() == TulnOrvo::ePDFReference ? dynamicCast<IPDFReference>(o) : nullptr;
}

bool isDictionaryOrStream(const shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == TulnOrvo::ePDFDictionary || o->getType() == TulnOrvo::ePDFStream);
}

// A stream passes too, because it carries a dictionary. The Type and Subtype tests therefore work
// on both kinds.
shared_ptr<IPDFDictionary> asDictionary(const shared_ptr<IPDFObject>& o) {
    return isDictionaryOrStream(o) ? dynamicCast<IPDFDictionary>(o) : nullptr;
}

// The text of a name or string entry read as it stands.
bool entryText(const shared_ptr<IPDFDictionary>& d, const char* key, KPLSysString& out) {
    // References are not followed, so a Type or Subtype held in an indirect object counts as
    // missing.
    shared_ptr<IPDFObject> v = d ? d->get(key) : nullptr;
    if (!v || (v->getType() != TulnOrvo::ePDFName && v->getType() != TulnOrvo::ePDFString)) return false;
    return v->getString(out);
}

// Line breaks are refused in both modes, while tab is the one control character below 0x20 that
// passes. Quotes matter just inside an attribute value.
bool badByte(uint32_t c, bool attributeMode) {
    if (c == '\n' || c == '\r' || c == '&' || c == '<' || c == '>') return true;
    if (attributeMode && (c == '"' || c == '\'')) return true;
    return c < 0x20 && c != '\t';
}

// Decodes well-formed UTF-8 (no surrogates, no overlong forms); false otherwise.
bool decodeUTF8(std::string_view text, std::vector<uint32_t>& out) {
    // The lead byte fixes the length n and the first payload bits, and each following byte adds
    // six more. E2 82 AC starts as 0x02, becomes 0x82 and ends as 0x20AC. Points decoded before a
    // failure remain in out, so callers must look at the result first.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, n = 4;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text is rejected instead of read past.
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
        // decodes to 0x2F with n = 2, which is below 0x80, so this overlong form is rejected.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

// Works in two passes: the first call has no output buffer and returns the size needed, the second
// fills a string of that size. ok turns false when the two counts differ. If the first call
// returns 0, the second is left out and the empty result counts as success.
KPLSysString base64(std::string_view bytes, bool& ok) {
    const size_t announced = base64Encode(bytes.data(), bytes.size(), nullptr, 0);
    KPLSysString out(announced, '\0');
    const size_t written = announced ? base64Encode(bytes.data(), bytes.size(), out.data(), out.size()) : 0;
    ok = written == announced;
    return out;
}

}  // namespace

CMetadataSerializer::CMetadataSerializer(IKPLClassFactory* factory, ISerializeCallBack* callback,
                                         CPDFMetadataStorage* storage, const CSkipEntry* skipTable,
                                         uint16_t skipCount, const StreamParts& streamParts, uint16_t depth,
                                         const shared_ptr<IOutputStream>& stream, const char* prefix)
    : m_prefix(prefix),
      m_depth(depth),
      m_stream(stream),
      m_skipTable(skipTable),
      m_skipCount(skipCount),
      m_streamParts(streamParts),
      m_storage(storage),
      m_factory(factory),
      m_callback(callback) {}

CMetadataSerializer::~CMetadataSerializer() = default;

// Empty text succeeds without touching the stream. A short write counts as failure, because the
// returned count must equal the size asked for.
bool CMetadataSerializer::write(std::string_view text) {
    return text.empty() || m_stream->write(text.data(), uint32_t(text.size())) == int32_t(text.size());
}

// Writes m_depth tabs. Field lines add one more tab themselves, so fields sit one step inside the
// element whose depth was passed to the constructor.
void CMetadataSerializer::writeIndent() {
    if (m_depth > 0) write(KPLSysString(size_t(m_depth), '\t'));
}

bool CMetadataSerializer::isOfType(const shared_ptr<IPDFDictionary>& dictionary, std::string_view type) {
    KPLSysString text;
    return entryText(dictionary, "Type", text) && text == type;
}

// A readable Type settles the question alone, so a dictionary with another Type is no annotation
// even if its Subtype is Link. Without a Type, a Subtype from the table is enough.
bool CMetadataSerializer::isAnnotation(const shared_ptr<IPDFDictionary>& dictionary) {
    if (!dictionary) return false;
    KPLSysString text;
    if (entryText(dictionary, "Type", text)) return text == "Annot";
    if (!entryText(dictionary, "Subtype", text)) return false;
    for (const char* subtype : kAnnotationSubtypes)
        if (text == subtype) return true;
    return false;
}

// Tells whether text can stand in the XML unchanged. Plain ASCII is checked byte by byte. The
// first byte from 0x80 up switches to decoding the whole text from its start, and that pass gives
// the final answer, so malformed UTF-8 yields false.
bool CMetadataSerializer::isXMLSafe(std::string_view text, bool attributeMode) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            std::vector<uint32_t> points;
            if (!decodeUTF8(text, points)) return false;
            for (uint32_t cp : points) {
                if (badByte(cp, attributeMode)) return false;
                // badByte knows nothing of the upper ranges, so this adds the XML character
                // limits. U+FFFE, for example, decodes properly but is refused here.
                const bool allowed = cp == '\t' || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                                     (cp >= 0x10000 && cp <= 0x10FFFF);
                if (!allowed) return false;
            }
            return true;
        }
        if (badByte(c, attributeMode)) return false;
    }
    return true;
}

// For a reference the name depends on object number and generation alone: object 12, generation 0
// gives Annot-12-0. A field that points to the annotation and the NM written for the annotation
// itself therefore agree. A direct object has no such identity and gets a fresh UUID on each call.
KPLSysString CMetadataSerializer::makeAnnotationName(const shared_ptr<IPDFObject>& object) {
    if (shared_ptr<IPDFReference> r = asReference(object)) {
        char name[64];
        std::snprintf(name, sizeof name, "Annot-%d-%d", r->getObjectNumber(), r->getGeneration());
        return name;
    }
    CClassID id;
    // The memcpy below fills id.w with exactly 16 bytes, so a change in that member's size must
    // stop the build.
    static_assert(sizeof id.w == 16);
    unsigned char bytes[16] = {};
    kplCreateUuid(bytes);
    std::memcpy(id.w, bytes, 16);
    return id.toString();
}

// Names are handed over as stored, whereas strings are converted to UTF-8. False means there is no
// usable text. Error code 1 is passed on to the caller, and other conversion errors become false.
bool CMetadataSerializer::getStringOrNameText(const shared_ptr<IPDFObject>& value, KPLSysString& text) {
    if (!value) return false;
    if (value->getType() == TulnOrvo::ePDFName) return value->getString(text);
    if (value->getType() != TulnOrvo::ePDFString) return false;
    shared_ptr<IPDFString> s = dynamicCast<IPDFString>(value);
    if (!s) return false;
    try {
        text = s->getUTF8Text();
        return true;
    } catch (const IKPLError& e) {
        if (e.getErrorCode() == 1) throw;
        return false;
    }
}

// m_nested holds the references on the path from the top object to the current value. It is
// compared by reference value, not by pointer, as two reference objects may name the same target.
// Siblings may share a target, which is then written twice, since entries are popped after each
// value.
bool CMetadataSerializer::onNestedStack(const IPDFReference& reference) const {
    for (const shared_ptr<IPDFReference>& r : m_nested)
        if (r->getReference() == reference.getReference()) return true;
    return false;
}

// Replaces value by what should be written in its place. ok with a null value means the entry is
// left out, skip means a cycle was met, and fail ends the serialization. A followed reference
// stays on m_nested after the return, so the caller must note the stack size beforehand and shrink
// it back once the value is written.
CMetadataSerializer::EResolved CMetadataSerializer::resolveEntry(std::string_view key, shared_ptr<IPDFObject>& value) {
    try {
        shared_ptr<IPDFReference> r = asReference(value);
        if (r) {
            // A reference met again inside its own value would recurse without end.
            if (onNestedStack(*r)) {
                reportWarningMessage("KPL::CMetadataSerializer::serializeDict",
                                     "Preventing infinite recursion - already seen this reference!");
                return EResolved::skip;
            }
            value = m_storage->lookupIndirectObject(r);
            // An unresolvable reference leaves value null and pushes nothing. The callers drop
            // such an entry without failing.
            if (!value) return EResolved::ok;
            m_nested.push_back(r);
            // A reference to a page becomes its 1-based number, which keeps the page's whole tree
            // out of the metadata. A match at index 2 gives the integer 3.
            const auto& pages = m_storage->getPageOrder();
            for (size_t i = 0; i < pages.size(); ++i) {
                if (pages[i] == r->getReference()) {
                    value = TulnOrvo::IPDFInteger::create(int32_t(i + 1));
                    return EResolved::ok;
                }
            }
        }
        shared_ptr<IPDFDictionary> d = asDictionary(value);
        if (!d) return EResolved::ok;
        // The null value makes serializeDict drop the entry. Array elements come with an empty
        // key, so this rule does not touch them.
        if (key == "P" && isOfType(d, "Template")) {
            value = nullptr;
            return EResolved::ok;
        }
        // An annotation met below the top object is reported to the callback and replaced by its
        // name instead of being written in place. One that is direct and has no NM keeps its value
        // and is written as a nested dictionary. r is null in the callback for direct annotations.
        if (isAnnotation(d)) {
            m_callback->addReferencedAnnotation(r, d);
            if (shared_ptr<IPDFObject> nm = d->get("NM")) {
                // NM may itself be a reference. Both callers therefore test the result for a
                // reference again and resolve it.
                value = nm;
            } else if (r) {
                value = IPDFString::create(makeAnnotationName(r), false, false);
            }
            return EResolved::ok;
        }
        if (isOfType(d, "Font") || isOfType(d, "FontDescriptor")) {
            // Entries are removed from a clone so that the dictionary held by the document keeps
            // them. The embedded font programs and the ToUnicode map thus stay out of the output.
            shared_ptr<IPDFDictionary> copy = asDictionary(d->clone());
            if (!copy) return EResolved::fail;
            if (isOfType(d, "Font")) {
                copy->remove("ToUnicode");
            } else {
                for (const char* k : {"FontFile", "FontFile2", "FontFile3", "CharSet"}) copy->remove(k);
            }
            value = copy;
        } else if (isOfType(d, "Filespec")) {
            // A file specification is replaced by its embedded stream when that stream has an
            // entry in m_streamParts, and serializeComplexTag then writes the part's URI.
            // Otherwise the specification is written as a dictionary. The lookup goes by object
            // address, so the map must hold the same object that the storage returns.
            shared_ptr<IPDFDictionary> ef = asDictionary(m_storage->resolveIndirectObject(d->get("EF")));
            shared_ptr<IPDFObject> file = ef ? m_storage->resolveIndirectObject(ef->get("F")) : nullptr;
            if (file && file->getType() == TulnOrvo::ePDFStream && m_streamParts.count(file.get())) value = file;
        }
        return EResolved::ok;
    } catch (const IKPLError& e) {
        if (e.getErrorCode() == 1) throw;
        return EResolved::fail;
    }
}

// Chooses between the two tag writers: true means the value fits in one attribute. value must not
// be null.
bool CMetadataSerializer::isSimpleValue(const shared_ptr<IPDFObject>& value) {
    switch (value->getType()) {
    case TulnOrvo::ePDFInteger:
    case TulnOrvo::ePDFBoolean:
    case TulnOrvo::ePDFReal:
    case TulnOrvo::ePDFNull:
        return true;
    case TulnOrvo::ePDFString:
    case TulnOrvo::ePDFName: {
        KPLSysString text;
        // The limit counts UTF-8 bytes, not characters. Longer text, text with unsuitable
        // characters and strings that fail conversion go to serializeComplexTag, which uses
        // base64.
        return getStringOrNameText(value, text) && text.size() <= 128 && isXMLSafe(text, true);
    }
    case TulnOrvo::ePDFArray: {
        shared_ptr<IPDFArray> a = dynamicCast<IPDFArray>(value);
        if (!a) return false;
        // One element that is not a number, a reference included, sends the whole array to the
        // nested form. An empty array passes and becomes a numarray with an empty value.
        for (uint32_t i = 0; i < a->getSize(); ++i) {
            shared_ptr<IPDFObject> e = a->get(i);
            if (!e || (e->getType() != TulnOrvo::ePDFInteger && e->getType() != TulnOrvo::ePDFReal)) return false;
        }
        return true;
    }
    default:
        return false;
    }
}

// name goes into the attribute unchanged, so the caller must have escaped it. The tag is built in
// full before anything is written, so an unsupported value returns false without leaving half an
// element in the stream.
bool CMetadataSerializer::serializeSimpleTag(const KPLSysString& name, const shared_ptr<IPDFObject>& value) {
    // Both tag writers raise this counter, and it is not lowered when a value is finished. It
    // limits the total number of fields, including the growth caused by shared objects that are
    // written repeatedly.
    if (++m_fields > kMaxFields) return false;
    KPLSysString text = KPLSysString("<") + m_prefix + ":Field name=\"" + name + "\" ";
    KPLSysString number;
    switch (value->getType()) {
    case TulnOrvo::ePDFInteger: {
        int32_t i = 0;
        value->getInt(i);
        text += "type=\"integer\" value=\"" + KPLSysString(std::to_string(i).c_str()) + "\" ";
        break;
    }
    case TulnOrvo::ePDFBoolean: {
        shared_ptr<TulnOrvo::IPDFBoolean> b = dynamicCast<TulnOrvo::IPDFBoolean>(value);
        text += KPLSysString("type=\"boolean\" value=\"") + (b && b->getValue() ? "true" : "false") + "\" ";
        break;
    }
    case TulnOrvo::ePDFReal: {
        double d = 0;
        value->getDouble(d);
        formatDoubleFixed(d, 6, number);
        text += "type=\"real\" value=\"" + number + "\" ";
        break;
    }
    case TulnOrvo::ePDFString: {
        KPLSysString s;
        if (!getStringOrNameText(value, s)) {
            reportWarningMessage("KPL::CMetadataSerializer::serializeSimpleTag",
                                 "String in metadata dictionary could not be converted to UTF8. Dropping.");
            s.clear();
        }
        // Strings reach here only when safe; the check keeps the attribute sound for any caller.
        if (!isXMLSafe(s, true)) s = xmlEscapeText(s, false);
        text += "type=\"string\" value=\"" + s + "\" ";
        break;
    }
    case TulnOrvo::ePDFName: {
        KPLSysString s;
        value->getString(s);
        if (!isXMLSafe(s, true)) s = xmlEscapeText(s, false);
        text += "type=\"name\" value=\"" + s + "\" ";
        break;
    }
    case TulnOrvo::ePDFArray: {
        shared_ptr<IPDFArray> a = dynamicCast<IPDFArray>(value);
        if (!a) return false;
        text += "type=\"numarray\" value=\"";
        // Numbers are joined by commas without spaces: the integers 0, 0 and 612 give 0,0,612.
        for (uint32_t i = 0; i < a->getSize(); ++i) {
            shared_ptr<IPDFObject> e = a->get(i);
            if (i) text += ",";
            if (e && e->getType() == TulnOrvo::ePDFInteger) {
                int32_t n = 0;
                e->getInt(n);
                text += std::to_string(n).c_str();
            } else if (e && e->getType() == TulnOrvo::ePDFReal) {
                double d = 0;
                e->getDouble(d);
                formatDoubleFixed(d, 6, number);
                text += number;
            } else {
                return false;
            }
        }
        text += "\" ";
        break;
    }
    case TulnOrvo::ePDFNull:
        text += "type=\"null\" value=\"null\" ";
        break;
    default:
        return false;
    }
    writeIndent();
    write("\t");
    return write(text + "/>\n");
}

// Writes the stream's data as one run of base64, reading and encoding a chunk at a time so that
// the data need not fit in memory at once.
bool CMetadataSerializer::writeStreamData(const shared_ptr<IPDFObject>& value) {
    shared_ptr<IPDFStream> stream = dynamicCast<IPDFStream>(value);
    shared_ptr<IInputStream> data = stream ? stream->getStream() : nullptr;
    if (!data || !data->tryOpen()) return false;
    std::string chunk(kChunk, '\0');
    bool ok = true;
    for (;;) {
        size_t filled = 0;
        // read may return less than was asked for. The chunk is filled up before encoding, because
        // a short piece in the middle would put padding inside the base64 text.
        while (filled < kChunk) {
            const int32_t n = data->read(chunk.data() + filled, uint32_t(kChunk - filled));
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            filled += size_t(n);
        }
        // Nothing read means the data was empty or ended exactly on a chunk boundary: 6144 bytes
        // take two full rounds and stop here in the third. 7000 bytes end instead at the check
        // below, with a last chunk of 856.
        if (!ok || filled == 0) break;
        bool encoded = false;
        const KPLSysString text = base64(std::string_view(chunk.data(), filled), encoded);
        if (!encoded) {
            reportWarningMessage("KPL::CMetadataSerializer::serializeComplexTag", "Base64 encode failed!");
            ok = false;
            break;
        }
        if (!write(text)) {
            ok = false;
            break;
        }
        if (filled < kChunk) break;
    }
    // Errors in the loop break out instead of returning, so that the opened data is closed on
    // those paths too.
    data->close();
    return ok;
}

// Writes values that need element content: base64 text, containers and streams. It recurses
// directly for array elements and through serializeDict for dictionaries.
bool CMetadataSerializer::serializeComplexTag(const KPLSysString& name, const shared_ptr<IPDFObject>& value,
                                              int32_t level) {
    if (++m_fields > kMaxFields) return false;
    // Containers nested in the document itself (not through references) are bounded here.
    if (++m_nesting > kXPSMaxNesting) {
        // The guard below does not exist yet at this point, so the count is taken back by hand.
        --m_nesting;
        return false;
    }
    // Lowers m_nesting on each later return, which keeps the count equal to the containers
    // currently open.
    struct Leave {
        uint32_t& n;
        ~Leave() { --n; }
    } leave{m_nesting};

    const KPLSysString open = KPLSysString("<") + m_prefix + ":Field name=\"" + name + "\" ";
    const KPLSysString close = KPLSysString("</") + m_prefix + ":Field>\n";
    // Containers raise m_depth for their children. It is put back from this copy on failure as
    // well as success.
    const int32_t saved = m_depth;
    switch (value->getType()) {
    case TulnOrvo::ePDFString:
    case TulnOrvo::ePDFName: {
        KPLSysString text;
        if (!getStringOrNameText(value, text)) {
            reportWarningMessage("KPL::CMetadataSerializer::serializeComplexTag",
                                 "String in metadata dictionary could not be converted to UTF8. Dropping.");
            // A string that cannot be converted still gets its field, with empty content, so the
            // loss of one text does not end the serialization.
            text.clear();
        }
        bool encoded = false;
        const KPLSysString b64 = base64(text, encoded);
        if (!encoded) {
            reportWarningMessage("KPL::CMetadataSerializer::serializeComplexTag", "Base64 encode failed!");
            return false;
        }
        writeIndent();
        write("\t");
        const char* type = value->getType() == TulnOrvo::ePDFString ? "b64string" : "b64name";
        return write(open + "type=\"" + type + "\">" + b64 + close);
    }
    case TulnOrvo::ePDFArray: {
        shared_ptr<IPDFArray> a = dynamicCast<IPDFArray>(value);
        if (!a) return false;
        writeIndent();
        if (!write("\t" + open + "type=\"array\">\n")) return false;
        ++m_depth;
        for (uint32_t i = 0; i < a->getSize(); ++i) {
            shared_ptr<IPDFObject> element = a->get(i);
            if (!element) {
                m_depth = saved;
                return false;
            }
            const size_t mark = m_nested.size();
            EResolved resolved = resolveEntry("", element);
            if (resolved == EResolved::fail) {
                m_depth = saved;
                return false;
            }
            // resolveEntry can leave a reference here, for instance an indirect NM. One more step
            // is followed; a cycle, a missing object or yet another reference leaves the element
            // out.
            if (resolved == EResolved::ok && element && asReference(element)) {
                shared_ptr<IPDFReference> inner = asReference(element);
                shared_ptr<IPDFObject> found = onNestedStack(*inner) ? nullptr : m_storage->lookupIndirectObject(inner);
                if (onNestedStack(*inner)) {
                    resolved = EResolved::skip;
                } else if (!found || asReference(found)) {
                    reportWarningMessage("KPL::CMetadataSerializer::serializeComplexTag",
                                         "Could not resolve reference - ignoring");
                    resolved = EResolved::skip;
                } else {
                    m_nested.push_back(inner);
                    element = found;
                }
            }
            if (resolved == EResolved::ok && element) {
                char entryName[32];
                // The number is the array index, not a count of written fields. If element 1 is
                // left out, ArrayEntry0 is followed by ArrayEntry2.
                std::snprintf(entryName, sizeof entryName, "ArrayEntry%u", unsigned(i));
                // level rises here and again on entering a dictionary. A dictionary directly
                // inside the top one is at level 1, but one inside an array of the top dictionary
                // is at level 2. Skip table entries must use these numbers.
                const bool ok = isSimpleValue(element) ? serializeSimpleTag(entryName, element)
                                                       : serializeComplexTag(entryName, element, level + 1);
                if (!ok) {
                    m_nested.resize(mark);
                    m_depth = saved;
                    return false;
                }
            }
            m_nested.resize(mark);
        }
        m_depth = saved;
        writeIndent();
        return write("\t" + close);
    }
    case TulnOrvo::ePDFDictionary: {
        shared_ptr<IPDFDictionary> d = asDictionary(value);
        writeIndent();
        if (!write("\t" + open + "type=\"dictionary\">\n")) return false;
        ++m_depth;
        const bool ok = serializeDict(d, level + 1);
        m_depth = saved;
        if (!ok) return false;
        writeIndent();
        return write("\t" + close);
    }
    case TulnOrvo::ePDFStream: {
        writeIndent();
        // A nested stream is written as a URI if it has its own part, else as inline base64. Its
        // dictionary entries are not written in either form.
        auto part = m_streamParts.find(value.get());
        if (part != m_streamParts.end()) {
            if (!write("\t" + open + "type=\"uri\" value=\"pack://application:,,," +
                       xmlEscapeText(part->second, false) + "\">\n"))
                return false;
            return write(close);
        }
        if (!write("\t" + open + "type=\"b64stream\">")) return false;
        if (!writeStreamData(value)) return false;
        return write(close);
    }
    default:
        return false;
    }
}

// Writes the entries in slot order and stops at the first failure. level is what skip table
// entries are compared with: 0 for the top dictionary.
bool CMetadataSerializer::serializeDict(const shared_ptr<IPDFDictionary>& dictionary, int32_t level) {
    if (!dictionary) return false;
    for (uint32_t slot = 0; slot < dictionary->getLength(); ++slot) {
        shared_ptr<TulnOrvo::IPDFName> keyName = dictionary->getKey(slot);
        if (!keyName) continue;
        const KPLSysString key = keyName->getStringRef();
        shared_ptr<IPDFObject> value = dictionary->getValue(slot);

        // Skipping is decided before resolveEntry runs, so a skipped annotation is not reported to
        // the callback.
        bool skipped = false;
        for (uint16_t i = 0; i < m_skipCount && !skipped; ++i) {
            const CSkipEntry& entry = m_skipTable[i];
            // Level -1 matches at any depth. An entry with keepIfAnnotation removes the key unless
            // its target is an annotation; if it is kept, the search goes on and a later table
            // entry can still skip it.
            if ((entry.level != -1 && entry.level != level) || key != entry.name) continue;
            if (!entry.keepIfAnnotation) {
                skipped = true;
            } else {
                shared_ptr<IPDFDictionary> target = asDictionary(m_storage->resolveIndirectObject(value));
                skipped = !isAnnotation(target);
            }
        }
        if (skipped) continue;

        KPLSysString keyText = key;
        // Once a key needs escaping, each of its characters becomes a hexadecimal character
        // reference, not just the offending one. For A&B the references carry 41, 26 and 42. A key
        // that is not valid UTF-8 fails the whole dictionary.
        if (!isXMLSafe(key, true)) {
            std::vector<uint32_t> points;
            if (!decodeUTF8(key, points)) return false;
            keyText.clear();
            // The longest reference, for 0x10FFFF, takes ten characters and the terminator, so it
            // fits.
            char ref[16];
            for (uint32_t cp : points) {
                std::snprintf(ref, sizeof ref, "&#x%x;", unsigned(cp));
                keyText += ref;
            }
        }

        // Up to two references may be pushed for one entry, the original and a second one found
        // behind it. Shrinking to this mark removes both before the next entry.
        const size_t mark = m_nested.size();
        const EResolved resolved = resolveEntry(key, value);
        if (resolved == EResolved::fail) return false;
        if (resolved == EResolved::skip || !value) {
            m_nested.resize(mark);
            continue;
        }
        if (shared_ptr<IPDFReference> inner = asReference(value)) {
            if (onNestedStack(*inner)) {
                reportWarningMessage("KPL::CMetadataSerializer::serializeDict",
                                     "Preventing infinite recursion - already seen this reference!");
                m_nested.resize(mark);
                continue;
            }
            shared_ptr<IPDFObject> found = m_storage->lookupIndirectObject(inner);
            if (!found) {
                reportWarningMessage("KPL::CMetadataSerializer::serializeDict",
                                     "Could not resolve reference. Attempting to contine.");
                m_nested.resize(mark);
                continue;
            }
            m_nested.push_back(inner);
            value = found;
        }
        const bool ok = isSimpleValue(value) ? serializeSimpleTag(keyText, value)
                                             : serializeComplexTag(keyText, value, level);
        m_nested.resize(mark);
        if (!ok) return false;
    }
    return true;
}

// Entry point for one object, which may be direct or a reference. The object itself is written in
// full even if it is an annotation, because resolveEntry is applied to its entries and not to it.
bool CMetadataSerializer::serializeMetadataDictionary(const shared_ptr<IPDFObject>& object) {
    if (!m_factory) return false;
    shared_ptr<IPDFDictionary> d = asDictionary(m_storage->resolveIndirectObject(object));
    if (!d) {
        reportWarningMessage("KPL::CMetadataSerializer::serializeMetadataDictionary",
                             "Could not get dictionary for metadata object.");
        return false;
    }
    // The top-level object is being written: a reference back to it is a cycle.
    const size_t mark = m_nested.size();
    if (shared_ptr<IPDFReference> r = asReference(object)) m_nested.push_back(r);
    bool ok = true;
    // An annotation without NM gets a generated one ahead of its own entries, so that fields
    // naming it elsewhere have something to match.
    if (isAnnotation(d) && !d->get("NM")) ok = serializeSimpleTag("NM", IPDFString::create(makeAnnotationName(object), false, false));
    if (ok) ok = serializeDict(d, 0);
    // A failed entry can return without shrinking the stack, and this also removes what it left
    // behind.
    m_nested.resize(mark);
    return ok;
}

// Checks the arguments that the serializer uses without testing, then turns a false result into an
// error. Output goes to the stream as it is produced, so after a failure the part already written
// remains there. A null skipTable is accepted if skipCount is 0.
void serializeMetadata(IKPLClassFactory* factory, ISerializeCallBack* callback, CPDFMetadataStorage* storage,
                       const shared_ptr<IPDFObject>& object, const CMetadataSerializer::CSkipEntry* skipTable,
                       uint16_t skipCount, const CMetadataSerializer::StreamParts& streamParts, uint16_t depth,
                       const shared_ptr<IOutputStream>& stream, const char* prefix) {
    if (!factory || !storage || !callback || !stream || !prefix || (skipCount && !skipTable))
        throwKPLErrorWithMessage(99, kPlace, __LINE__, kFailed);
    CMetadataSerializer serializer(factory, callback, storage, skipTable, skipCount, streamParts, depth, stream,
                                   prefix);
    if (!serializer.serializeMetadataDictionary(object)) throwKPLErrorWithMessage(99, kPlace, __LINE__, kFailed);
}

}  // namespace KPL
