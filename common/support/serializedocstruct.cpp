// The core-properties part and the DocumentStructure part: two small XML
// writers over the job metadata and a fixed document's outline.
#include <cstdio>

#include "domclassids.h"
#include "dommetadata.h"
#include "domoutline.h"
#include "domtarget.h"
#include "kplerror.h"
#include "kplenum.h"
#include "kpltime.h"
#include "xpsserialize.h"

namespace KPL {

namespace {

// Passed with the current line number to throwKPLError, so that an error reports where it was
// raised.
const char kPlace[] = "common\\support\\serializedocstruct";

// Goes into the part as it stands, with no escaping, so it must not contain markup characters. It
// is used only when the metadata had no creator key.
const char kCreator[] = "(Orvo V8.0.0)";

// Empty text is skipped, so the stream never gets a write of length zero. The stream itself is not
// tested here: callers must have ruled out null. The length is narrowed to 32 bits, so a single
// piece of text has to stay below 4 GiB.
void put(const shared_ptr<IOutputStream>& stream, std::string_view text) {
    if (!text.empty()) stream->write(text.data(), uint32_t(text.size()));
}

// "%04d-%02d-%02dT%02d:%02d:%02d" and "Z" or the offset from UTC.
KPLSysString w3cText(const IKPLTime& time) {
    // getTime needs a variable for every part, but the milliseconds are not written.
    uint16_t hour = 0, minute = 0, second = 0, millisecond = 0, zoneHours = 0, zoneMinutes = 0;
    int16_t zoneSign = 1;
    time.getTime(hour, minute, second, millisecond, zoneSign, zoneHours, zoneMinutes);
    char zone[16] = "Z";
    // An offset of zero keeps the "Z". A sign of -1 with 5 hours and 30 minutes gives "-05:30"; a
    // sign of 0 counts as plus. The remainder by 100 holds each number to two digits, so the
    // offset fits its buffer.
    if (zoneHours != 0 || zoneMinutes != 0)
        std::snprintf(zone, sizeof zone, "%c%02u:%02u", zoneSign < 0 ? '-' : '+', unsigned(zoneHours % 100),
                      unsigned(zoneMinutes % 100));
    char text[64];
    // Numbers are padded with zeros to a fixed width: 5 March 2024, 9:07:02, one hour ahead of
    // UTC, becomes "2024-03-05T09:07:02+01:00".
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%s", unsigned(time.getYear()),
                  unsigned(time.getMonth()), unsigned(time.getDay()), unsigned(hour), unsigned(minute),
                  unsigned(second), zone);
    return text;
}

// Values are cleaned of characters XML cannot hold (a control character
// from a document's information would make the part unreadable).

// A metadata key becomes an element name: only keys that are XML names are
// written, so a hostile key cannot break the part.
bool isElementName(std::string_view key) {
    // Digits, "-" and "." are accepted after the first character only, so "x-2" passes and "2nd"
    // fails. A colon is refused, which keeps a key from bringing its own prefix. Bytes from 0x80
    // up count as letters, so the closing UTF-8 check is what rejects malformed sequences.
    if (key.empty()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!(letter || (i > 0 && other))) return false;
    }
    return isValidUTF8(key);
}

KPLSysString escapedString(const PValue& value, bool cleanUp) {
    // A value of another type and a string that cannot be converted both give an empty result,
    // without an error.
    if (value.getTag() != PValue::kString) return KPLSysString();
    KPLSysString utf8;
    if (!convertKPLStringToUTF8(value.getString(), utf8)) return KPLSysString();
    return xmlEscapeText(utf8, cleanUp);
}

shared_ptr<IKPLTime> timeOf(const PValue& value) {
    // Accepts a time held directly or through a reference. Null tells the caller to skip the
    // property.
    if (value.getTag() != PValue::kObject && value.getTag() != PValue::kReference) return nullptr;
    return objectCast<IKPLTime>(value.getObject());
}

bool writeCoreProperties(const shared_ptr<IDOMMetadata>& metadata, const shared_ptr<IOutputStream>& stream,
                         IKPLClassFactory* factory) {
    put(stream, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
    put(stream,
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n");
    bool created = false;
    bool creator = false;
    // Without metadata the loop does not run, and the part is made up of the default entries
    // written after it.
    shared_ptr<IInputEnumRC<KPLSysString>> keys = metadata ? metadata->getPropertyEnumerator(0) : nullptr;
    KPLSysString key;
    while (keys && keys->next(&key)) {
        PValue value;
        // The key is put into the tags unescaped, so its name has to be tested before a line is
        // built from it.
        if (!metadata->getProperty(0, key, value) || !isElementName(key)) continue;
        KPLSysString line;
        // These keys belong to the Dublin Core namespace. Unlike the keys of the last branch, they
        // are written even when their text is empty.
        if (key == "title" || key == "subject" || key == "description" || key == "identifier" ||
            key == "language" || key == "creator") {
            line = "\t<dc:" + key + ">" + escapedString(value, true) + "</dc:" + key + ">\n";
            if (key == "creator") creator = true;
        } else if (key == "created" || key == "lastPrinted") {
            shared_ptr<IKPLTime> time = timeOf(value);
            // A "created" value that is not a time leaves the flag false, so the current time is
            // written in its place after the loop.
            if (!time) continue;
            if (key == "created") {
                line = "\t<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + w3cText(*time) + "</dcterms:created>\n";
                created = true;
            } else {
                line = "\t<cp:lastPrinted>" + w3cText(*time) + "</cp:lastPrinted>\n";
            }
        } else {
            KPLSysString text = escapedString(value, true);
            if (text.empty()) continue;
            line = "\t<cp:" + key + ">" + text + "</cp:" + key + ">\n";
        }
        put(stream, line);
    }
    // When the factory supplies no time object, both the modification time and the substitute
    // creation time are left out.
    if (shared_ptr<IKPLTime> now = createInstance<IKPLTime>(factory, IKPLTime::classID)) {
        now->setToCurrentTime();
        put(stream, "\t<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + w3cText(*now) + "</dcterms:modified>\n");
        if (!created) {
            now->setToCurrentTime();
            put(stream, "\t<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + w3cText(*now) + "</dcterms:created>\n");
        }
    }
    if (!creator) put(stream, KPLSysString("\t<dc:creator>") + kCreator + "</dc:creator>\n");
    put(stream, "</cp:coreProperties>\n");
    return true;
}

}  // namespace

bool serializeCoreProperties(const shared_ptr<IDOMMetadata>& metadata, const shared_ptr<IOutputStream>& stream,
                             IKPLClassFactory* factory) {
    if (!stream) return false;
    try {
        return writeCoreProperties(metadata, stream, factory);
    } catch (const IKPLError& e) {
        // Code 1 is passed on to the caller, while other IKPLError codes become a plain false.
        // Either way, what was written before the error stays in the stream.
        if (e.getErrorCode() == 1) throw;
        return false;
    }
}

// Unlike serializeCoreProperties, this lets every error reach the caller as an exception, possibly
// after some of the part has been written.
void serializeDocumentStructure(const shared_ptr<IDOMOutline>& outline, const shared_ptr<IOutputStream>& stream,
                                ISerializeCallBack* callback) {
    if (!stream || !callback) throwKPLError(2, kPlace, __LINE__);
    CXPSDocStructSerializer serializer(stream, callback);
    const KPLSysString ns = xmlEscapeText(callback->getDocumentStructureNamespace(), false);
    put(stream, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<DocumentStructure xmlns=\"" + ns + "\">\n");
    serializer.writeOutline(outline);
    put(stream, "</DocumentStructure>\n");
}

void CXPSDocStructSerializer::write(std::string_view text) { put(m_stream, text); }

void CXPSDocStructSerializer::writeOutline(const shared_ptr<IDOMOutline>& outline) {
    if (!outline) throwKPLError(16, kPlace, __LINE__);
    if (!m_stream) throwKPLError(2, kPlace, __LINE__);
    shared_ptr<IDOMOutlineTree> tree = outline->getTree();
    shared_ptr<Node> root = tree ? tree->getRoot() : nullptr;
    if (!root) throwKPLError(2, kPlace, __LINE__);
    const uint32_t n = root->getChildCount();
    if (n == 0) return;
    // A trial pass over the top-level entries, which writes nothing. If one of them has no entry
    // value, the method returns before the outline element is opened.
    for (uint32_t i = 0; i < n; ++i)
        if (!writeOutlineEntry(root->getChild(i), 1, true)) return;
    write("\t<DocumentStructure.Outline>\n");
    std::u16string language;
    KPLSysString utf8;
    // Entries are written only if the outline has a language that converts to non-empty UTF-8.
    if (outline->getLanguage(language) && convertKPLStringToUTF8(language, utf8) && !utf8.empty()) {
        write("\t\t<DocumentOutline xml:lang=\"" + xmlEscapeText(utf8, true) + "\">\n");
        // A false result ends the loop but not the method, so the closing tags are still written
        // and the markup stays balanced.
        for (uint32_t i = 0; i < n; ++i)
            if (!writeOutlineEntry(root->getChild(i), 1, false)) break;
        write("\t\t</DocumentOutline>\n");
    }
    write("\t</DocumentStructure.Outline>\n");
}

// Writes one entry and then its descendants, parent first. The elements are not nested in each
// other: the hierarchy is carried by OutlineLevel alone, so an entry at level 1 is followed by its
// children at level 2. False stops the whole walk, since each caller up the recursion returns or
// breaks on it; true lets the next sibling follow.
bool CXPSDocStructSerializer::writeOutlineEntry(const shared_ptr<Node>& node, int32_t depth, bool checkOnly) {
    if (!node) throwKPLError(16, kPlace, __LINE__);
    if (!m_stream) throwKPLError(2, kPlace, __LINE__);
    shared_ptr<IDOMOutlineEntry> entry;
    if (!node->getValue(entry) || !entry) return false;
    if (checkOnly) return true;
    // Outlines read from files may be arbitrarily deep.
    if (depth > int32_t(kXPSMaxNesting)) return false;

    std::u16string title;
    KPLSysString utf8;
    // A title that is missing, empty or not convertible gets this fixed text, so the entry is
    // kept.
    if (!entry->getDescription(title) || title.empty() || !convertKPLStringToUTF8(title, utf8)) utf8 = "Invalid outline description";
    const KPLSysString description = xmlEscapeText(utf8, true);
    // Text that was not empty but is empty after escaping counts as a failure and ends the walk.
    if (!utf8.empty() && description.empty()) return false;

    // An entry with no target in its subtree (its pages were not written)
    // is left out; the entries after it keep theirs.
    KPLSysString target;
    // The search has already covered the descendants, so they are skipped along with this entry.
    if (!findOutlineTarget(node, target)) return true;

    KPLSysString line = "\t\t\t<OutlineEntry Description=\"" + description + "\" OutlineLevel=\"" +
                        KPLSysString(std::to_string(depth).c_str()) + "\" OutlineTarget=\"" +
                        xmlEscapeText(target, true) + "\"";
    std::u16string language;
    // Without a language of its own the entry gets no attribute; "und" is the standard tag for an
    // undetermined language.
    if (entry->getLanguage(language) && !language.empty()) {
        KPLSysString lang;
        if (!convertKPLStringToUTF8(language, lang)) lang = "und";
        // The language is an attribute value like any other.
        line += " xml:lang=\"" + xmlEscapeText(lang, true) + "\"";
    }
    line += "></OutlineEntry>\n";
    write(line);

    const uint32_t n = node->getChildCount();
    for (uint32_t i = 0; i < n; ++i)
        if (!writeOutlineEntry(node->getChild(i), depth + 1, false)) return false;
    return true;
}

// Takes the entry's own target if it has one, otherwise the first found among its descendants in
// document order. A heading without a link whose first child points to page 3 therefore gets the
// URI of page 3.
bool CXPSDocStructSerializer::findOutlineTarget(const shared_ptr<Node>& node, KPLSysString& target) {
    // Depth first with an explicit stack, so a deep outline cannot exhaust
    // the call stack.
    struct Frame {
        shared_ptr<Node> node;
        // Index of the child to visit next. Zero also means that the node's own target has not
        // been looked at yet.
        uint32_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({node, 0});
    bool first = true;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == 0 && top.node) {
            shared_ptr<IDOMOutlineEntry> entry;
            if (!top.node->getValue(entry) || !entry) {
                // Only a starting node without an entry ends the search. Further down, such a node
                // is dropped with its subtree and the search goes on with its siblings.
                if (first) return false;
                stack.pop_back();
                continue;
            }
            first = false;
            target.clear();
            shared_ptr<IDOMTarget> link;
            if (entry->getTarget(link) && link && getTargetUri(link, target)) return true;
        }
        // Null children also end up here and are removed.
        if (!top.node || top.next >= top.node->getChildCount()) {
            stack.pop_back();
            continue;
        }
        // The child is fetched and the index advanced before the push, because push_back may move
        // the frames and leave "top" dangling.
        shared_ptr<Node> child = top.node->getChild(top.next++);
        stack.push_back({child, 0});
    }
    target.clear();
    return false;
}

// The callback makes the URI for targets inside the document, while an external address is taken
// as it is. Text is cleared first, so a callback that sets nothing gives false, and
// findOutlineTarget then tries the descendants.
bool CXPSDocStructSerializer::getTargetUri(const shared_ptr<IDOMTarget>& target, KPLSysString& text) {
    if (!m_callback) throwKPLError(2, kPlace, __LINE__);
    text.clear();
    if (!target) return false;
    if (objectCast<IDOMInternalTarget>(target)) {
        m_callback->getInternalTargetUri(target, text);
    } else if (shared_ptr<IDOMPageTarget> page = objectCast<IDOMPageTarget>(target)) {
        const uint32_t number = page->getPageNumber();
        // The callback takes a signed number, so anything above 2147483647 is refused before the
        // cast could change its value.
        if (number > uint32_t(INT32_MAX)) return false;
        m_callback->getPageUri(int32_t(number), text);
    } else if (objectCast<IDOMPageRectTarget>(target)) {
        m_callback->getPageRectTargetUri(target, text);
    } else if (shared_ptr<IDOMExternalTarget> external = objectCast<IDOMExternalTarget>(target)) {
        text = sysStr(external->getAddress());
    } else {
        return false;
    }
    return !text.empty();
}

}  // namespace KPL
