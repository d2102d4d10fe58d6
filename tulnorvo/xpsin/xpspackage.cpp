// Package reading: part index, content types, relationships, structure parts,
// print tickets and core properties.
#include "xpspackage.h"
#include "xpspage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "domclassids.h"
#include "kplerror.h"
#include "kpltime.h"

namespace KPL {

namespace {

// Turns a zip container into the job tree, pages, tickets and metadata of an XPS or OpenXPS
// package. Opening indexes the entries, then reads the content types, then the root relationships,
// which give the document sequence part and decide the markup namespace; the other reads depend on
// that order. Each structure part is looked up, checked for its content type and parsed with a
// table of element handlers, which get their state through the parser's context. Sequence and
// document parts yield names for the next level, so nothing below them is opened until it is asked
// for. Errors are thrown, mostly with the part name as parameter.
const char* const kPlace = "tulnorvo\\xpsin\\xpspackage";

// A print ticket is read whole; no real one comes near this.
constexpr int64_t kMaxTicketBytes = 16 << 20;
// Core property texts are kept up to this many bytes.
constexpr size_t kMaxPropertyBytes = 1 << 16;

// The text becomes parameter 0 of the error. It is usually a part name, but for a reference that
// does not resolve it is the raw reference as written.
[[noreturn]] void failPart(int code, int line, std::string_view part) {
    CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, part);
    throw e;
}

// A null name reads as empty text, so callers can compare without a check.
std::string_view nameText(const CKplNameData* name) { return name ? name->view() : std::string_view(); }

// An unprefixed attribute's value, or null.
const char* attribute(const KplXMLAttributeList& attributes, EXmlName which) {
    // Names are interned, so comparing pointers is comparing names. A prefixed attribute with the
    // same local name is passed over.
    CKplNameData* wanted = xmlName(which);
    for (const KplXMLAttribute& a : attributes)
        if (a.localName == wanted && !a.qualified) return a.value;
    return nullptr;
}

// A finite number; false for anything else (trailing white space allowed).
bool parseNumber(std::string_view text, double& out) {
    // A string_view need not end in a zero byte, which strtod relies on, hence the copy.
    std::string copy(text);
    const char* start = copy.c_str();
    while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r') ++start;
    if (!*start) return false;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start) return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    // Leftover characters fail the whole text, so "12pt" is not read as 12. The finite check is
    // needed because strtod accepts "inf" and "nan". The output is written on success alone.
    if (*end || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// "x,y,w,h" with a width and height not below 0.
bool parseBox(std::string_view text, RectTmpl<double>& out) {
    // Three commas split the text and the fourth number takes all that is left. With "1,2,3,4,5"
    // the last piece is "4,5", which parseNumber refuses at the comma, so extra values fail just
    // like missing ones.
    double v[4];
    for (int i = 0; i < 4; ++i) {
        const size_t comma = i < 3 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return false;
        if (!parseNumber(text.substr(0, comma), v[i])) return false;
        text = i < 3 ? text.substr(comma + 1) : std::string_view();
    }
    if (v[2] < 0 || v[3] < 0) return false;
    out = RectTmpl<double>(v[0], v[1], v[2], v[3]);
    return true;
}

// Changes the letters A to Z and leaves other bytes alone, so UTF-8 text stays intact and the
// locale plays no part.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// For "/Documents/1/FixedDoc.fdoc" the slash before the file name is the split point, giving
// "/Documents/1/_rels/FixedDoc.fdoc.rels". The package itself, written "/", has "/_rels/.rels".
std::string relationshipsPartOf(std::string_view partName) {
    if (partName == "/") return "/_rels/.rels";
    const size_t slash = partName.rfind('/');
    return std::string(partName.substr(0, slash + 1)) + "_rels/" + std::string(partName.substr(slash + 1)) + ".rels";
}

CUri uriOf(std::string_view partName) { return CUri(sysStr(partName)); }

// --- Handler tables -------------------------------------------------------------------------------

// Root elements: without an entry an element is skipped with its content.
int32_t onRoot(KplXMLParser*, CKplNameData*, CKplNameData*, const KplXMLAttributeList&) { return 0; }

// One count covers defaults and overrides together, so the limit applies to their sum.
struct ContentTypesState {
    std::map<std::string, std::string>* defaults;
    std::map<std::string, std::string>* overrides;
    size_t count = 0;
};

int32_t onDefault(KplXMLParser* parser, CKplNameData*, CKplNameData*, const KplXMLAttributeList& attributes) {
    auto* state = static_cast<ContentTypesState*>(CXPSPartParser::contextOf(parser).userData);
    const char* extension = attribute(attributes, EXmlName::Extension);
    const char* type = attribute(attributes, EXmlName::ContentType);
    if (!extension || !type) failPart(KPL_ERR_PART_PROCESSING, __LINE__, "/[Content_Types].xml");
    if (++state->count > kMaxXPSChildren) failPart(KPL_ERR_PART_PROCESSING, __LINE__, "/[Content_Types].xml");
    // Stored in lower case because lookups use the lower-case key from partKey. If an extension is
    // listed twice, emplace keeps the first type.
    state->defaults->emplace(lowerAscii(extension), type);
    return 0;
}

int32_t onOverride(KplXMLParser* parser, CKplNameData*, CKplNameData*, const KplXMLAttributeList& attributes) {
    auto* state = static_cast<ContentTypesState*>(CXPSPartParser::contextOf(parser).userData);
    const char* part = attribute(attributes, EXmlName::PartName);
    const char* type = attribute(attributes, EXmlName::ContentType);
    if (!part || !type) failPart(KPL_ERR_PART_PROCESSING, __LINE__, "/[Content_Types].xml");
    if (++state->count > kMaxXPSChildren) failPart(KPL_ERR_PART_PROCESSING, __LINE__, "/[Content_Types].xml");
    // Going through partKey lets an override match its part whatever the letter case or percent
    // escapes; here too the first entry for a name stays.
    state->overrides->emplace(CXPSPackage::partKey(part), type);
    return 0;
}

// The part named here is the relationships part and serves error messages; targets resolve against
// the context's base, which is the source part.
struct RelationshipsState {
    std::vector<CXPSPackage::Relationship>* out;
    std::string part;
};

int32_t onRelationship(KplXMLParser* parser, CKplNameData*, CKplNameData*, const KplXMLAttributeList& attributes) {
    CXPSHandlerContext& context = CXPSPartParser::contextOf(parser);
    auto* state = static_cast<RelationshipsState*>(context.userData);
    const char* type = attribute(attributes, EXmlName::Type);
    const char* target = attribute(attributes, EXmlName::Target);
    const char* mode = attribute(attributes, EXmlName::TargetMode);
    if (!type || !target) failPart(KPL_ERR_PART_PROCESSING, __LINE__, state->part);
    // External targets are never opened.
    if (mode && std::string_view(mode) == "External") return 0;
    if (state->out->size() >= kMaxXPSChildren) failPart(KPL_ERR_PART_PROCESSING, __LINE__, state->part);
    std::string resolved;
    if (!resolveXPSPartName(target, context.baseUri, resolved)) failPart(KPL_ERR_INVALID_URI, __LINE__, target);
    state->out->push_back({type, resolved});
    return 0;
}

struct StructureState {
    bool rootSeen = false;
    std::string part;
};

int32_t onSequence(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    auto* state = static_cast<StructureState*>(CXPSPartParser::contextOf(parser).userData);
    // Assigned on each call, so it is true when the latest sequence element was the root. The
    // reader fails if it is still false after parsing.
    state->rootSeen = parser->depth() <= 1;
    const KplChildValidationEntry entries[] = {
        {xmlName(EXmlName::DocumentReference), new COneOrMoreValidation(name, xmlName(EXmlName::DocumentReference))},
        {nullptr, nullptr}};
    parser->pushChildValidation(name, entries);
    return 0;
}
// Entered as end handler for the elements whose start handler pushes a child rule, where other
// entries have null.
void onEndNothing(KplXMLParser*, CKplNameData*, CKplNameData*) {}

// Appends a document of the resolved Source to the job being built.
int32_t onDocumentReference(KplXMLParser* parser, CKplNameData*, CKplNameData*,
                            const KplXMLAttributeList& attributes) {
    CXPSHandlerContext& context = CXPSPartParser::contextOf(parser);
    const char* source = attribute(attributes, EXmlName::Source);
    XPSJobNode* job = context.jobNode;
    if (!job) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!source) failPart(KPL_ERR_PART_PROCESSING, __LINE__, job->partName);
    if (job->children.size() >= kMaxXPSChildren) failPart(KPL_ERR_PART_PROCESSING, __LINE__, job->partName);
    std::string resolved;
    if (!resolveXPSPartName(source, context.baseUri, resolved)) failPart(KPL_ERR_INVALID_URI, __LINE__, source);
    // Only the name is kept here; the document part is opened later. Children stay in markup
    // order, so the first reference becomes document index 0.
    auto document = std::make_unique<XPSJobNode>(XPSJobNode::eDocument);
    document->partName = resolved;
    job->children.push_back(std::move(document));
    return 0;
}

int32_t onFixedDocument(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList&) {
    auto* state = static_cast<StructureState*>(CXPSPartParser::contextOf(parser).userData);
    state->rootSeen = parser->depth() <= 1;
    const KplChildValidationEntry entries[] = {
        {xmlName(EXmlName::PageContent), new COneOrMoreValidation(name, xmlName(EXmlName::PageContent))},
        {nullptr, nullptr}};
    parser->pushChildValidation(name, entries);
    return 0;
}

// Adds a page to the document node that the reader passed in, under the same limit and the same
// rules for its source as a document reference.
int32_t onPageContent(KplXMLParser* parser, CKplNameData* name, CKplNameData*, const KplXMLAttributeList& attributes) {
    CXPSHandlerContext& context = CXPSPartParser::contextOf(parser);
    XPSJobNode* document = context.jobNode;
    if (!document) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const char* source = attribute(attributes, EXmlName::Source);
    if (!source) failPart(KPL_ERR_PART_PROCESSING, __LINE__, document->partName);
    if (document->children.size() >= kMaxXPSChildren) failPart(KPL_ERR_PART_PROCESSING, __LINE__, document->partName);
    std::string resolved;
    if (!resolveXPSPartName(source, context.baseUri, resolved)) failPart(KPL_ERR_INVALID_URI, __LINE__, source);
    auto page = std::make_unique<XPSJobNode>(XPSJobNode::ePage);
    page->partName = resolved;
    double value = 0;
    // The size given here is optional: text that is no number, or a value not above 0, is ignored
    // and the node keeps its default. The page part's own size is treated strictly in onFixedPage.
    if (const char* w = attribute(attributes, EXmlName::Width); w && parseNumber(w, value) && value > 0) page->width = value;
    if (const char* h = attribute(attributes, EXmlName::Height); h && parseNumber(h, value) && value > 0)
        page->height = value;
    document->children.push_back(std::move(page));
    // The rule is pushed for this element, so link targets are counted anew for each page
    // reference.
    const KplChildValidationEntry entries[] = {
        {xmlName(EXmlName::PageContent_LinkTargets), new CZeroOrOneValidation(name)}, {nullptr, nullptr}};
    parser->pushChildValidation(name, entries);
    return 0;
}

// Extends the page builder, so the root handler here and the content entries from xpspage.h can
// work on one state object during a parse.
struct PageState : XPSPageBuilder {
    CXPSPackage::PageInfo* info = nullptr;
    bool rootSeen = false;
};

int32_t onFixedPage(KplXMLParser* parser, CKplNameData*, CKplNameData*, const KplXMLAttributeList& attributes) {
    auto* state = static_cast<PageState*>(CXPSPartParser::contextOf(parser).userData);
    // Refuses a page element inside another and a second one after the first, so the size is set
    // once per part.
    if (parser->depth() > 1 || state->rootSeen) failPart(KPL_ERR_PART_PROCESSING, __LINE__, state->part);
    state->rootSeen = true;
    CXPSPackage::PageInfo& info = *state->info;
    const char* w = attribute(attributes, EXmlName::Width);
    const char* h = attribute(attributes, EXmlName::Height);
    // Both sizes are required, and a missing, unreadable, zero or negative one fails the page.
    // Writing the test as a negated "greater than" treats 0 as bad too.
    if (!w || !h || !parseNumber(w, info.width) || !parseNumber(h, info.height) || !(info.width > 0) ||
        !(info.height > 0))
        failPart(KPL_ERR_PART_PROCESSING, __LINE__, state->part);
    // A missing box leaves the default in place, while a box that is present but malformed fails
    // the page.
    if (const char* box = attribute(attributes, EXmlName::ContentBox); box && !parseBox(box, info.contentBox))
        failPart(KPL_ERR_PART_PROCESSING, __LINE__, state->part);
    if (const char* box = attribute(attributes, EXmlName::BleedBox); box && !parseBox(box, info.bleedBox))
        failPart(KPL_ERR_PART_PROCESSING, __LINE__, state->part);
    return 0;
}

// The tables of one markup namespace, built once per process.
struct MarkupTables {
    // Two entries and an empty one that ends the table; the value-initialised struct supplies that
    // last one.
    KplElmFunc fixedDocument[3];
    std::vector<KplElmFunc> fixedPage;
};

const MarkupTables& markupTables() {
    // Parsers are handed pointers into these tables, so they must stay put. A constant static does
    // that, and C++ makes its first construction safe across threads. The entries hold local names
    // without a namespace, so the same tables serve XPS and OpenXPS.
    static const MarkupTables tables = [] {
        MarkupTables t{};
        t.fixedDocument[0] = {xmlName(EXmlName::FixedDocument), &onFixedDocument, &onEndNothing, nullptr};
        t.fixedDocument[1] = {xmlName(EXmlName::PageContent), &onPageContent, &onEndNothing, nullptr};
        t.fixedPage.push_back({xmlName(EXmlName::FixedPage), &onFixedPage, &onEndNothing, nullptr});
        // Copies the page content entries up to their null name; the empty entry pushed afterwards
        // ends the combined table in the same way.
        for (const KplElmFunc* e = xpsPageMarkupEntries(); e->name; ++e) t.fixedPage.push_back(*e);
        t.fixedPage.push_back({});
        return t;
    }();
    return tables;
}

// Core properties: the text of each child of the root, by its local name.
struct CorePropertiesState {
    // Counted by the handlers themselves: 1 is the root and 2 a property element.
    int32_t depth = 0;
    CKplNameData* current = nullptr;
    std::string text;
    std::vector<std::pair<std::string, std::string>> values;
};

int32_t coreStart(KplXMLParser* parser, CKplNameData* localName, CKplNameData*, const KplXMLAttributeList&) {
    auto* state = static_cast<CorePropertiesState*>(CXPSPartParser::contextOf(parser).userData);
    if (++state->depth == 2) {
        state->current = localName;
        state->text.clear();
    }
    return 0;
}

int32_t coreEnd(KplXMLParser* parser, CKplNameData*, CKplNameData*) {
    auto* state = static_cast<CorePropertiesState*>(CXPSPartParser::contextOf(parser).userData);
    // Tests the depth before lowering it. For a title element the root raises the depth to 1 and
    // the title to 2; an element nested inside takes it to 3, and its end brings it back to 2
    // without storing. The end of the title then stores the text and leaves 1.
    if (state->depth-- == 2 && state->current) {
        // Properties beyond the first 64 are dropped without an error.
        if (state->values.size() < 64) state->values.emplace_back(std::string(state->current->view()), state->text);
        state->current = nullptr;
    }
    return 0;
}

int32_t coreCharacters(KplXMLParser* parser, KPLString text, uint32_t) {
    auto* state = static_cast<CorePropertiesState*>(CXPSPartParser::contextOf(parser).userData);
    // Text directly in the root or inside nested elements is ignored.
    if (state->depth != 2 || !state->current) return 0;
    const KPLSysString utf8 = toUTF8SysString(text);
    // Text may arrive in several calls, so each one takes what is left of the limit. With 65000 of
    // 65536 bytes used, 536 more fit and the rest is cut off; testing first keeps the unsigned
    // subtraction from wrapping.
    const size_t room = kMaxPropertyBytes > state->text.size() ? kMaxPropertyBytes - state->text.size() : 0;
    state->text.append(utf8.data(), std::min(room, utf8.size()));
    return 0;
}

}  // namespace

// The tables of the document sequence markup of the namespace (built once).
bool CNameSpaceTbl::addFixedDocumentSequenceHandlers(CKplNameData* ns) {
    // The entries are static because the namespace table is given a pointer to them, and one array
    // serves whichever namespace is passed in.
    static const KplElmFunc* table = [] {
        static KplElmFunc entries[3] = {
            {xmlName(EXmlName::FixedDocumentSequence), &onSequence, &onEndNothing, nullptr},
            {xmlName(EXmlName::DocumentReference), &onDocumentReference, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr}};
        return entries;
    }();
    return addNamespace(ns, table);
}

// --- The package ----------------------------------------------------------------------------------

CXPSPackage::CXPSPackage(IKPLClassFactory* factory) : m_factory(factory) {}

// Makes the key under which parts and overrides are stored and found: the leading slash goes,
// percent escapes are decoded and ASCII letters are lowered. "/Documents/My%20Page.FPAGE" becomes
// "documents/my page.fpage". Names must pass through here on both sides of a lookup.
std::string CXPSPackage::partKey(std::string_view partName) {
    std::string out;
    out.reserve(partName.size());
    size_t i = partName.size() && partName[0] == '/' ? 1 : 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (; i < partName.size(); ++i) {
        char c = partName[i];
        // Needs two hex digits after the sign; otherwise the percent sign stays as it is. Decoding
        // is a single pass, so "%2541" becomes "%41" and is not decoded again.
        if (c == '%' && i + 2 < partName.size() + 0 && hex(partName[i + 1]) >= 0 && hex(partName[i + 2]) >= 0) {
            c = char(hex(partName[i + 1]) * 16 + hex(partName[i + 2]));
            i += 2;
        }
        // Lowering comes after decoding, so "%41" and "A" both end up as "a".
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        out += c;
    }
    return out;
}

// Must run before any other read, as it fills the part index, the content types and the names the
// readers start from.
void CXPSPackage::open(const shared_ptr<IInputStream>& stream) {
    m_zip = IZip::create(m_factory, stream, nullptr);
    if (!m_zip) throwKPLError(KPL_ERR_INVALID_ZIP, kPlace, __LINE__);
    indexEntries();
    readContentTypes();
    for (const Relationship& r : getRelationships("/")) {
        const bool xps = r.type == nameText(xmlName(EXmlName::RelXpsFixedRepresentation));
        const bool oxps = r.type == nameText(xmlName(EXmlName::RelOxpsFixedRepresentation));
        // The first fixed representation wins and later ones are ignored. Its relationship type
        // decides between XPS and OpenXPS for the package.
        if ((xps || oxps) && m_sequencePart.empty()) {
            m_openXps = oxps;
            m_sequencePart = r.target;
        }
        if (r.type == nameText(xmlName(EXmlName::RelOpcCoreProperties)) && m_corePropertiesPart.empty())
            m_corePropertiesPart = r.target;
    }
    // A package without a document sequence cannot be read at all, whereas missing core properties
    // are accepted.
    if (m_sequencePart.empty()) failPart(KPL_ERR_MISSING_XPS_PART, __LINE__, "/_rels/.rels");
    m_ns = xmlName(m_openXps ? EXmlName::NsOxps : EXmlName::NsXps);
}

// Groups the zip entries into parts, each one a whole entry or a set of numbered pieces. A part
// with contradictory entries is marked broken and not reported here, so it stops the reader when
// that part is asked for and leaves the others usable.
void CXPSPackage::indexEntries() {
    CKPLVector<KPLSysString> names;
    m_zip->getEntryNames(names);
    for (const KPLSysString& raw : names) {
        const std::string entry(raw.data(), raw.size());
        if (entry.empty() || entry.back() == '/') continue;  // folders
        std::string partName;
        int32_t number = 0;
        bool last = false;
        const bool piece = CXPSPart::parsePieceName(entry, partName, number, last);
        // Zip entries carry no leading slash but part names do. The first spelling met is kept for
        // messages; the key is what identifies the part.
        const std::string name = "/" + (piece ? partName : entry);
        PartEntry& part = m_parts[partKey(name)];
        if (part.name.empty()) part.name = name;
        if (!piece) {
            // Also hit by names that differ merely in case or escapes, since they share one key.
            if (!part.wholeEntry.empty()) part.broken = true;  // two entries of one name
            part.wholeEntry = entry;
            continue;
        }
        if (part.pieces.size() >= kMaxXPSChildren) {
            part.broken = true;
            continue;
        }
        // Carries the "last" flag in the sign: a last piece numbered 2 is stored as -3 and read
        // back as -1 - (-3) = 2. Plain negation would lose the flag for a single piece numbered 0.
        part.pieces.emplace_back(last ? -1 - number : number, entry);
    }
    for (auto& [key, part] : m_parts) {
        if (part.pieces.empty()) continue;
        if (!part.wholeEntry.empty()) part.broken = true;
        // The last piece is stored as -1 - n so that it sorts apart.
        std::vector<std::pair<int32_t, std::string>> ordered;
        int32_t lastNumber = -1;
        for (auto& p : part.pieces) {
            if (p.first < 0) {
                // A second piece marked as last makes the part ambiguous.
                if (lastNumber >= 0) part.broken = true;
                lastNumber = -1 - p.first;
                ordered.emplace_back(lastNumber, p.second);
            } else {
                ordered.emplace_back(p.first, p.second);
            }
        }
        std::sort(ordered.begin(), ordered.end());
        // After sorting, each number must equal its position. Pieces 0, 1, 3 fail at position 2,
        // and a repeated number such as 0, 1, 1 fails there as well.
        for (size_t i = 0; i < ordered.size(); ++i)
            if (ordered[i].first != int32_t(i)) part.broken = true;
        // The piece marked last must exist and be the highest: with pieces 0 and 1, a mark on 0
        // fails, as 0 is not 2 - 1.
        if (lastNumber < 0 || lastNumber != int32_t(ordered.size()) - 1) part.broken = true;
        // From here on the numbers are plain positions and the pieces stand in reading order.
        part.pieces = std::move(ordered);
    }
}

// Returns one stream part for a whole entry, or one per piece in order. An unknown name gives an
// empty list, so each caller decides whether that is an error; a broken part throws.
std::vector<shared_ptr<IXPSPart>> CXPSPackage::getParts(std::string_view partName) {
    std::vector<shared_ptr<IXPSPart>> out;
    auto found = m_parts.find(partKey(partName));
    if (found == m_parts.end()) return out;
    const PartEntry& part = found->second;
    if (part.broken) failPart(KPL_ERR_PART_PROCESSING, __LINE__, part.name);
    if (!part.wholeEntry.empty()) {
        out.push_back(makeObject<CXPSPart>("/" + part.wholeEntry, m_zip->openEntry(part.wholeEntry)));
        return out;
    }
    for (const auto& piece : part.pieces)
        out.push_back(makeObject<CXPSPart>("/" + piece.second, m_zip->openEntry(piece.second)));
    return out;
}

bool CXPSPackage::getContentType(std::string_view partName, std::string& out) const {
    const std::string key = partKey(partName);
    // An override for the exact part beats the default for its extension.
    if (auto o = m_overrides.find(key); o != m_overrides.end()) {
        out = o->second;
        return true;
    }
    const size_t slash = key.rfind('/');
    const size_t dot = key.rfind('.');
    // The dot must come after the last slash. In "docs.v1/page" it belongs to a folder, so the
    // part has no extension and no default applies.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    if (auto d = m_defaults.find(key.substr(dot + 1)); d != m_defaults.end()) {
        out = d->second;
        return true;
    }
    return false;
}

void CXPSPackage::parseWhole(CXPSPartParser& parser, const std::vector<shared_ptr<IXPSPart>>& parts,
                             std::string_view partName, void* user, XPSJobNode* node) {
    // The base is the logical part name rather than a piece's entry name, so relative references
    // mean the same in every piece. The same parser is handed the pieces one after another.
    const CUri base = uriOf(partName);
    for (const shared_ptr<IXPSPart>& part : parts)
        if (!parseXPSPart(&parser, part, base, user, node)) failPart(KPL_ERR_PART_PROCESSING, __LINE__, partName);
}

void CXPSPackage::readContentTypes() {
    static const char* const kName = "/[Content_Types].xml";
    // Uses getParts directly, because requirePart checks the content types that are only being
    // read here.
    std::vector<shared_ptr<IXPSPart>> parts = getParts(kName);
    if (parts.empty()) failPart(KPL_ERR_MISSING_XPS_PART, __LINE__, kName);
    CXPSPartParser parser;
    static const KplElmFunc entries[] = {{xmlName(EXmlName::Types), &onRoot, nullptr, nullptr},
                                         {xmlName(EXmlName::Default), &onDefault, nullptr, nullptr},
                                         {xmlName(EXmlName::Override), &onOverride, nullptr, nullptr},
                                         {nullptr, nullptr, nullptr, nullptr}};
    parser.handlers.addNamespace(xmlName(EXmlName::NsOpcContentTypes), entries);
    parser.dispatch = &parser.handlers;
    ContentTypesState state{&m_defaults, &m_overrides};
    parseWhole(parser, parts, kName, &state, nullptr);
}

std::vector<CXPSPackage::Relationship> CXPSPackage::getRelationships(std::string_view partName) {
    std::vector<Relationship> out;
    const std::string relsPart = relationshipsPartOf(partName);
    std::vector<shared_ptr<IXPSPart>> parts = getParts(relsPart);
    // A part without relationships is normal and gives an empty list.
    if (parts.empty()) return out;
    CXPSPartParser parser;
    static const KplElmFunc entries[] = {{xmlName(EXmlName::Relationships), &onRoot, nullptr, nullptr},
                                         {xmlName(EXmlName::Relationship), &onRelationship, nullptr, nullptr},
                                         {nullptr, nullptr, nullptr, nullptr}};
    parser.handlers.addNamespace(xmlName(EXmlName::NsOpcRelationships), entries);
    parser.dispatch = &parser.handlers;
    // Errors name the relationships part while the base is the source part, which is why
    // parseWhole, with one name for both, is not used. For the source "/Documents/1/FixedDoc.fdoc"
    // the target "../Metadata/T.xml" resolves to "/Documents/Metadata/T.xml".
    RelationshipsState state{&out, relsPart};
    // Targets resolve against the source part, not the relationships part.
    const CUri base = uriOf(partName == "/" ? std::string_view("/") : partName);
    for (const shared_ptr<IXPSPart>& part : parts)
        if (!parseXPSPart(&parser, part, base, &state, nullptr)) failPart(KPL_ERR_PART_PROCESSING, __LINE__, relsPart);
    return out;
}

// Looks up a part that must exist with the given content type. A missing part, a part of no known
// type and a part of another type are told apart by error code in the first two cases and fail as
// a processing error in the last.
std::vector<shared_ptr<IXPSPart>> CXPSPackage::requirePart(std::string_view partName, EXmlName contentType) {
    std::vector<shared_ptr<IXPSPart>> parts = getParts(partName);
    if (parts.empty()) failPart(KPL_ERR_MISSING_XPS_PART, __LINE__, partName);
    std::string type;
    if (!getContentType(partName, type)) failPart(KPL_ERR_PART_CONTENT_TYPE, __LINE__, partName);
    // Types are compared without regard to ASCII case.
    if (lowerAscii(type) != lowerAscii(nameText(xmlName(contentType))))
        failPart(KPL_ERR_PART_PROCESSING, __LINE__, partName);
    return parts;
}

std::unique_ptr<XPSJobNode> CXPSPackage::readDocumentSequence() {
    std::vector<shared_ptr<IXPSPart>> parts = requirePart(m_sequencePart, EXmlName::CtFixedDocumentSequence);
    auto sequence = std::make_unique<XPSJobNode>(XPSJobNode::eSequence);
    sequence->partName = m_sequencePart;
    CXPSPartParser parser;
    parser.handlers.addFixedDocumentSequenceHandlers(m_ns);
    parser.dispatch = &parser.handlers;
    // Ends with null and has to live until parsing is over, as the parser is given a pointer to
    // it.
    CKplNameData* understood[] = {m_ns, nullptr};
    parser.understood = understood;
    StructureState state{false, m_sequencePart};
    parseWhole(parser, parts, m_sequencePart, &state, sequence.get());
    // Elements without a handler are skipped quietly, so a part with some other root would parse
    // without complaint and give an empty job; this check catches it.
    if (!state.rootSeen) failPart(KPL_ERR_PART_PROCESSING, __LINE__, m_sequencePart);
    return sequence;
}

// Appends the pages to the node it is given. If it throws, pages read so far remain in that node,
// so callers should pass one they can discard.
void CXPSPackage::readFixedDocument(XPSJobNode& document) {
    std::vector<shared_ptr<IXPSPart>> parts = requirePart(document.partName, EXmlName::CtFixedDocument);
    CXPSPartParser parser;
    parser.handlers.addNamespace(m_ns, markupTables().fixedDocument);
    parser.dispatch = &parser.handlers;
    CKplNameData* understood[] = {m_ns, nullptr};
    parser.understood = understood;
    StructureState state{false, document.partName};
    parseWhole(parser, parts, document.partName, &state, &document);
    if (!state.rootSeen) failPart(KPL_ERR_PART_PROCESSING, __LINE__, document.partName);
}

// Passes the package itself as the source of resource parts, and m_shared so that all its pages
// work with the same shared resources.
CXPSPackage::PageInfo CXPSPackage::readFixedPage(std::string_view pagePart) {
    return readFixedPageParts(m_factory, m_openXps, requirePart(pagePart, EXmlName::CtFixedPage), pagePart, this,
                              &m_shared);
}

// More lenient than requirePart: a missing part gives an empty list and an unknown type an empty
// string, leaving the decision to the caller. A broken part still throws.
std::vector<shared_ptr<IXPSPart>> CXPSPackage::findResourcePart(std::string_view partName, std::string& contentType) {
    contentType.clear();
    std::vector<shared_ptr<IXPSPart>> parts = getParts(partName);
    if (!parts.empty() && !getContentType(partName, contentType)) contentType.clear();
    return parts;
}

// Works from its arguments alone, so a page can be read from parts without the package's index as
// long as a part source is supplied.
CXPSPackage::PageInfo CXPSPackage::readFixedPageParts(IKPLClassFactory* factory, bool openXps,
                                                      const std::vector<shared_ptr<IXPSPart>>& parts,
                                                      std::string_view pagePart, IXPSPartSource* source,
                                                      XPSSharedResources* shared) {
    CKplNameData* ns = xmlName(openXps ? EXmlName::NsOxps : EXmlName::NsXps);
    PageInfo info;
    CXPSPartParser parser;
    parser.handlers.addNamespace(ns, markupTables().fixedPage.data());
    parser.handlers.addNamespace(xmlName(EXmlName::NsMarkupCompatibility), xpsAlternateContentEntries());
    parser.dispatch = &parser.handlers;
    parser.startHook = &pushXPSChildRules;
    CKplNameData* keys = xmlName(openXps ? EXmlName::RelOxpsResourceDictionaryKey : EXmlName::RelXpsResourceDictionaryKey);
    // Lists the markup namespace and the resource key namespace of the same flavour, ended by
    // null.
    CKplNameData* understood[] = {ns, keys, nullptr};
    parser.understood = understood;
    PageState state;
    state.keyNamespace = keys;
    state.markupNamespace = ns;
    state.info = &info;
    state.part = std::string(pagePart);
    state.factory = factory;
    state.partSource = source;
    state.base = uriOf(pagePart);
    state.shared = shared;
    const CUri base = uriOf(pagePart);
    for (const shared_ptr<IXPSPart>& part : parts)
        if (!parseXPSPart(&parser, part, base, &state, nullptr)) failPart(KPL_ERR_PART_PROCESSING, __LINE__, pagePart);
    if (!state.rootSeen) failPart(KPL_ERR_PART_PROCESSING, __LINE__, pagePart);
    // The content is moved over once every piece is parsed and a page root was seen; size and
    // boxes were written straight into the result by onFixedPage.
    info.content = std::move(state.content);
    return info;
}

shared_ptr<IDOMJobTk> CXPSPackage::readPrintTicket(std::string_view partName, int32_t contentKind) {
    const EXmlName type = m_openXps ? EXmlName::RelOxpsPrintTicket : EXmlName::RelXpsPrintTicket;
    std::string ticketPart;
    for (const Relationship& r : getRelationships(partName))
        if (r.type == nameText(xmlName(type))) {
            ticketPart = r.target;
            break;
        }
    // Having no ticket is normal and gives null. Once a relationship names one, anything wrong
    // with that part is an error.
    if (ticketPart.empty()) return nullptr;
    std::vector<shared_ptr<IXPSPart>> parts = requirePart(ticketPart, EXmlName::CtPrintTicket);
    // The Print Schema reader takes the markup whole.
    std::string bytes;
    for (const shared_ptr<IXPSPart>& part : parts) {
        shared_ptr<IInputStream> stream = part->getStream();
        if (!stream || !stream->tryOpen()) failPart(KPL_ERR_PART_PROCESSING, __LINE__, ticketPart);
        char block[16384];
        for (;;) {
            const int32_t n = stream->read(block, sizeof block);
            if (n < 0) {
                stream->close();
                failPart(KPL_ERR_PART_PROCESSING, __LINE__, ticketPart);
            }
            if (n == 0) break;
            // The limit of 16 MiB counts all pieces together and is tested before appending. It
            // also keeps the size within the int32_t used for the memory stream below.
            if (int64_t(bytes.size()) + n > kMaxTicketBytes) {
                // The stream is closed by hand before each throw, as failPart leaves the function
                // at once.
                stream->close();
                failPart(KPL_ERR_PART_PROCESSING, __LINE__, ticketPart);
            }
            bytes.append(block, size_t(n));
        }
        stream->close();
    }
    auto ticket = createInstance<IDOMJobTk>(m_factory, DOMClassID::CDOMJobTk);
    IDOMJobTkContent::Data record;
    record.contentKind = contentKind;
    record.version = 1.0;
    auto content = createInstance<IDOMJobTkContent>(m_factory, DOMClassID::CDOMJobTkContent, &record);
    if (!ticket || !content) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    if (bytes.empty()) failPart(KPL_ERR_PART_PROCESSING, __LINE__, ticketPart);
    auto memory = dynamicCast<IRAInputStream>(
        IInputStream::createFromMemory(m_factory, bytes.data(), int32_t(bytes.size()), true, false));
    if (!memory) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    if (!content->loadFromStream(memory)) failPart(KPL_ERR_PART_PROCESSING, __LINE__, ticketPart);
    ticket->setContent(content);
    return ticket;
}

void CXPSPackage::readCoreProperties(IDOMMetadata& metadata) {
    // Core properties are optional, so the metadata is left as it came.
    if (m_corePropertiesPart.empty()) return;
    std::vector<shared_ptr<IXPSPart>> parts = requirePart(m_corePropertiesPart, EXmlName::CtCoreProperties);
    CXPSPartParser parser;
    parser.dispatch = &parser.handlers;
    // No namespace table is entered, so elements reach the default handlers and properties are
    // told apart by local name; the prefix does not matter.
    parser.defaultStart = &coreStart;
    parser.defaultEnd = &coreEnd;
    parser.defaultCharacters = &coreCharacters;
    CorePropertiesState state;
    parseWhole(parser, parts, m_corePropertiesPart, &state, nullptr);
    for (const auto& [name, text] : state.values) {
        KPLString wide;
        convertUTF8SysStringToKPLString(text, wide);
        if (name == "created" || name == "modified") {
            auto time = createInstance<IKPLTime>(m_factory, IKPLTime::classID);
            // A date that does not parse falls through and is stored as plain text instead of
            // being lost.
            if (time && time->fromXMPString(text)) {
                metadata.setProperty(0, name, PValue(shared_ptr<IKPLObject>(time)));
                continue;
            }
        }
        metadata.setProperty(0, name, PValue(wide));
        // Title and subject are stored twice: above with index 0 under their own names, and here
        // with index 1 under capitalised names.
        if (name == "title") metadata.setProperty(1, "Title", PValue(wide));
        if (name == "subject") metadata.setProperty(1, "Subject", PValue(wide));
    }
}

}  // namespace KPL
