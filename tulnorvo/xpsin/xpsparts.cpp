// Parts, the part parsing entry, part-name resolution and the child validators.
#include "xpsparts.h"

#include <cstdlib>

#include "kplerror.h"

namespace KPL {

namespace {

// Splits package entry names into parts and pieces, feeds a part's stream to the parser, resolves
// references to part names and enforces which children an element may have. The number and kind
// found when a part is constructed later decide whether parsing it finishes the document, so the
// pieces of one part go through the same parser in turn. The validators count children as they
// arrive in checkChild and judge the totals in checkComplete; both report through one helper that
// throws.
const char* const kValidationPlace = "tulnorvo\\xpsin\\xpsvalidation";

std::string_view nameText(const CKplNameData* name) { return name ? name->view() : std::string_view(); }

// Never returns, so a caller such as CZeroValidation::checkChild needs no return value after it. A
// null name becomes an empty parameter.
[[noreturn]] void raise(int code, int line, const CKplNameData* first, const CKplNameData* second) {
    CKPLError e(code, kValidationPlace, line);
    e.setParameterUTF8(0, nameText(first));
    e.setParameterUTF8(1, nameText(second));
    throw e;
}

}  // namespace

// --- Parts -------------------------------------------------------------------------------------

bool CXPSPart::parsePieceName(std::string_view entryName, std::string& partName, int32_t& number, bool& last) {
    // The last "/[" splits the name, so "/Pages/1.fpage/[3].last.piece" gives the part
    // "/Pages/1.fpage", number 3 and last true. On false the outputs are left untouched.
    const size_t open = entryName.rfind("/[");
    if (open == std::string_view::npos) return false;
    std::string_view tail = entryName.substr(open + 2);
    size_t digits = 0;
    while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
    // With at most nine digits the largest number, 999999999, still fits int32_t.
    if (digits == 0 || digits > 9 || digits >= tail.size() || tail[digits] != ']') return false;
    std::string_view rest = tail.substr(digits + 1);
    // Piece names are matched without regard to ASCII case, as part names are.
    auto equalsNoCase = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            // Only the first argument is folded, so the second must be given in lower case.
            if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    };
    if (equalsNoCase(rest, ".piece")) {
        last = false;
    } else if (equalsNoCase(rest, ".last.piece")) {
        last = true;
    } else {
        return false;
    }
    number = int32_t(std::strtol(std::string(tail.substr(0, digits)).c_str(), nullptr, 10));
    partName = std::string(entryName.substr(0, open));
    return true;
}

CXPSPart::CXPSPart(std::string_view entryName, const shared_ptr<IInputStream>& stream) : m_stream(stream) {
    std::string part;
    int32_t number = 0;
    bool last = false;
    if (parsePieceName(entryName, part, number, last)) {
        m_name = part;
        m_number = number;
        m_kind = last ? 1 : 0;
    } else {
        // Number 0 and kind 2 stay from the member defaults and mark a whole part.
        m_name = std::string(entryName);
    }
}

// --- The part parsing entry --------------------------------------------------------------------

bool parseXPSPart(CXPSPartParser* parser, const shared_ptr<IXPSPart>& part, const CUri& baseUri, void* userData,
                  XPSJobNode* jobNode) {
    if (!parser || !part) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "tulnorvo\\xpsin\\xpsparts", __LINE__);
    CXPSHandlerContext& context = parser->context;
    context.baseUri = baseUri;
    context.userData = userData;
    context.jobNode = jobNode;
    context.parser = parser;
    parser->owner = &context;

    shared_ptr<IInputStream> stream = part->getStream();
    if (!stream) return false;
    if (!stream->tryOpen()) return false;
    // Declared once tryOpen has succeeded, so each later exit, a parse error included, closes the
    // stream. An SDK error from close is swallowed because an exception leaving a destructor would
    // end the program.
    struct Closer {
        IInputStream* s;
        ~Closer() {
            try {
                s->close();
            } catch (const IKPLError&) {
            }
        }
    } closer{stream.get()};
    int32_t number = 0, kind = 0;
    part->getPieceInfo(number, kind);
    if (kind != 0 && kind != 1 && kind != 2) return false;
    const KPLSysString name = sysStr(part->getName());
    return parser->parse_stream(stream, name, kind);
}

void resetXPSPartParser(CXPSPartParser* parser) {
    if (parser) parser->reset();
}

bool resolveXPSPartName(std::string_view reference, const CUri& base, std::string& out) {
    // An empty reference would otherwise resolve to the base part itself.
    if (reference.empty()) return false;
    CUri resolved(sysStr(reference), base);
    if (!resolved.isValid()) return false;
    const UriRecord* record = resolved.getRecord();
    if (!record || record->scheme.text || record->authority.text) return false;
    KPLSysString path;
    if (!resolved.getPath(path) || path.empty() || path[0] != '/' || path.back() == '/') return false;
    out.assign(path.data(), path.size());
    return true;
}

// --- Validators ----------------------------------------------------------------------------------

bool CZeroOrOneValidation::checkChild(int32_t, CKplNameData*& name) {
    // The count is never reset, so one validator object serves one open parent element.
    if (++m_seen > 1) raise(KPL_ERR_XML_REPEATED_CHILD, __LINE__, m_parent, name);
    return true;
}

bool COneValidation::checkComplete() {
    if (m_seen == 0) raise(KPL_ERR_XML_MISSING_CHILD, __LINE__, m_parent, m_child);
    return true;
}

bool COneOrMoreValidation::checkComplete() {
    if (m_seen == 0) raise(KPL_ERR_XML_MISSING_CHILD, __LINE__, m_parent, m_child);
    return true;
}

bool CGroupOneOrMoreValidation::checkComplete() {
    if (m_checked) return true;
    // Set before the check, so later calls return true even when this one throws.
    m_checked = true;
    return COneOrMoreValidation::checkComplete();
}

bool CGradientStopsValidation::checkComplete() {
    if (m_seen < 2) raise(KPL_ERR_XML_MISSING_CHILD, __LINE__, m_parent, m_stop);
    return true;
}

bool CChoiceFallbackValidation::checkChild(int32_t, CKplNameData*& name) {
    // Names are matched by pointer, so the parser must pass the same name objects the validator
    // was built with. The sequence Choice, Fallback, Choice fails at its third child.
    if (name == m_choice) {
        if (m_fallbackSeen) raise(KPL_ERR_XML_BROKEN_SEQUENCE, __LINE__, m_parent, nullptr);
        ++m_choices;
    } else if (name == m_fallback) {
        if (m_fallbackSeen) raise(KPL_ERR_XML_REPEATED_CHILD, __LINE__, m_parent, name);
        m_fallbackSeen = true;
    } else {
        raise(KPL_ERR_XML_INVALID_CHILD, __LINE__, m_parent, name);
    }
    return true;
}

bool CChoiceFallbackValidation::checkComplete() {
    // A Fallback on its own fails here, since it does not count as a Choice.
    if (m_choices == 0) raise(KPL_ERR_XML_MISSING_CHILD, __LINE__, m_parent, m_choice);
    return true;
}

bool CZeroValidation::checkChild(int32_t, CKplNameData*& name) {
    raise(KPL_ERR_XML_INVALID_CHILD, __LINE__, m_parent, name);
}

}  // namespace KPL
