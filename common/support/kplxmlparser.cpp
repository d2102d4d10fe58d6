#include "kplxmlparser.h"

#include <expat.h>

#include <algorithm>
#include <cstring>

#include "kplerror.h"

namespace KPL {

namespace {

const char kPlace[] = "common\\support\\kplxmlparser";
const char kExportPlace[] = "common\\export\\kplxmlparser";
constexpr uint32_t kChunk = 0x8000;

[[noreturn]] void fail(int code, int line, const char* place = kPlace) { throwKPLError(code, place, line); }

std::string_view textOf(const CKplNameData* n) { return n ? n->view() : std::string_view(); }

[[noreturn]] void failWith(int code, int line, std::string_view p0, std::string_view p1 = {},
                           const char* place = kPlace) {
    CKPLError e(code, place, line);
    e.setParameterUTF8(0, p0);
    e.setParameterUTF8(1, p1);
    throw e;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// --- Handler tables ---------------------------------------------------------------------------

CNameSpaceTbl::~CNameSpaceTbl() {
    forEach([](CKplNameData* const&, CKplElementTable*& table) {
        delete table;
        table = nullptr;
    });
}

bool CNameSpaceTbl::addNamespace(CKplNameData* ns, const KplElmFunc* entries) {
    CKplElementTable* table = get(ns);
    if (!table) {
        table = new CKplElementTable(64, 24575.0, KplElmFunc());
        try {
            put(ns, table);
        } catch (...) {
            delete table;
            throw;
        }
    }
    for (const KplElmFunc* e = entries; e && e->name; ++e) table->put(e->name, *e);
    return true;
}

bool CChildValidation::checkChild(int32_t, CKplNameData*&) { return true; }
bool CChildValidation::checkComplete() { return true; }

// --- Scopes -------------------------------------------------------------------------------------

struct KplXMLParser::CompatibilityScope {
    int32_t depth = 0;
    std::vector<CKplNameData*> ignorable;  // the recorded ones: not understood
    std::vector<CKplNameData*> declared;   // every namespace its Ignorable names
    std::vector<NamePair> processContent;
    std::vector<NamePair> preserveElements;
    std::vector<NamePair> preserveAttributes;
};

struct KplXMLParser::ValidationScope {
    int32_t depth = 0;
    CKplNameData* parent = nullptr;
    int32_t counter = 0;
    std::vector<KplChildValidationEntry> entries;

    ~ValidationScope() {
        // Adjacent entries may share a validator: it is deleted once.
        CChildValidation* previous = nullptr;
        for (const KplChildValidationEntry& e : entries) {
            if (e.validator != previous) delete e.validator;
            previous = e.validator;
        }
    }
};

// --- Life cycle ---------------------------------------------------------------------------------

KplXMLParser::KplXMLParser() {
    // The parser keeps record pointers: it counts as a user of the name tables.
    CKplNameTable::registerUser();
    try {
        if (!xmlName(EXmlName::NsMarkupCompatibility)) internStandardXmlNames();
        m_nsCompatibility = xmlName(EXmlName::NsMarkupCompatibility);
        m_nsXml = xmlName(EXmlName::NsXml);
        m_ignorableName = xmlName(EXmlName::Ignorable);
        m_processContentName = xmlName(EXmlName::ProcessContent);
        m_preserveElementsName = xmlName(EXmlName::PreserveElements);
        m_preserveAttributesName = xmlName(EXmlName::PreserveAttributes);
        m_mustUnderstandName = xmlName(EXmlName::MustUnderstand);
        m_requiresName = xmlName(EXmlName::Requires);
        m_spaceName = xmlName(EXmlName::lc_space);
        m_langName = xmlName(EXmlName::lc_lang);
        m_alternateContentName = xmlName(EXmlName::AlternateContent);
        m_anyName = CKplNameTable::internName("*", 1);
        createExpat();
    } catch (...) {
        CKplNameTable::unregisterUser();
        throw;
    }
}

KplXMLParser::~KplXMLParser() {
    clearState();
    if (m_expat) XML_ParserFree(m_expat);
    CKplNameTable::unregisterUser();
}

void KplXMLParser::createExpat() {
    if (m_expat) XML_ParserFree(m_expat);
    m_expat = XML_ParserCreateNS(nullptr, '|');
    if (!m_expat) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    XML_SetUserData(m_expat, this);
    XML_SetElementHandler(m_expat, &onStart, &onEnd);
    XML_SetCharacterDataHandler(m_expat, &onCharacters);
    XML_SetNamespaceDeclHandler(m_expat, &onNamespaceStart, &onNamespaceEnd);
    XML_SetStartDoctypeDeclHandler(m_expat, &onDoctype);
    // Never reached (the DOCTYPE stops the parse first); kept so that no entity is ever declared.
    XML_SetEntityDeclHandler(m_expat, &onEntityDeclaration);
    XML_SetParamEntityParsing(m_expat, XML_PARAM_ENTITY_PARSING_NEVER);
}

void KplXMLParser::clearState() noexcept {
    m_skipping = false;
    m_skipDepth = 0;
    m_depth = 0;
    m_current = nullptr;
    understood = nullptr;
    m_fed = false;
    m_pending = nullptr;
    m_declarations.clear();
    while (!m_compatibility.empty()) popCompatibilityScope();
    while (!m_validation.empty()) popValidationScope();
    m_ignorable.clear();
    m_processContent.clear();
    m_preserveAttributes.clear();
}

void KplXMLParser::reset() {
    clearState();
    createExpat();
}

void KplXMLParser::popCompatibilityScope() noexcept {
    CompatibilityScope* s = m_compatibility.back();
    m_compatibility.pop_back();
    auto drop = [](auto& map, const auto& key) {
        auto it = map.find(key);
        if (it != map.end() && --it->second <= 0) map.erase(it);
    };
    for (CKplNameData* ns : s->ignorable) drop(m_ignorable, ns);
    for (const NamePair& p : s->processContent) drop(m_processContent, p);
    for (const NamePair& p : s->preserveAttributes) drop(m_preserveAttributes, p);
    delete s;
}

void KplXMLParser::popValidationScope() noexcept {
    ValidationScope* s = m_validation.back();
    m_validation.pop_back();
    delete s;
}

void KplXMLParser::pushChildValidation(CKplNameData* parent, const KplChildValidationEntry* entries) {
    if (!entries) return;
    ValidationScope* s = new ValidationScope;
    s->depth = m_depth;
    s->parent = parent;
    try {
        for (const KplChildValidationEntry* e = entries; e->validator; ++e) s->entries.push_back(*e);
        m_validation.push_back(s);
    } catch (...) {
        s->entries.clear();  // the caller still owns the validators
        delete s;
        throw;
    }
}

// --- Names --------------------------------------------------------------------------------------

void KplXMLParser::splitName(const char* name, CKplNameData*& local, CKplNameData*& ns) const {
    // A local name never holds the separator, a namespace might if Expat let one through: split at the last.
    const char* bar = std::strrchr(name, '|');
    if (!bar) {
        local = CKplNameTable::internName(name, uint32_t(std::strlen(name)));
        ns = nullptr;
        return;
    }
    ns = CKplNameTable::internName(name, uint32_t(bar - name));
    local = CKplNameTable::internName(bar + 1, uint32_t(std::strlen(bar + 1)));
}

bool KplXMLParser::isUnderstood(CKplNameData* ns) const noexcept {
    if (!understood) return true;
    if (ns && (ns == m_nsCompatibility || ns == m_nsXml)) return true;
    for (CKplNameData* const* p = understood; *p; ++p)
        if (*p == ns) return true;
    return false;
}

bool KplXMLParser::isIgnorable(CKplNameData* ns) const noexcept { return m_ignorable.count(ns) != 0; }

bool KplXMLParser::hasEntry(const std::unordered_map<NamePair, int32_t, NamePairHash>& map, CKplNameData* ns,
                            CKplNameData* local) const noexcept {
    return map.count(NamePair{ns, local}) != 0 || map.count(NamePair{ns, nullptr}) != 0;
}

CKplNameData* KplXMLParser::resolvePrefix(CKplNameData* prefix) const {
    auto it = m_declarations.find(prefix);
    return it == m_declarations.end() || it->second.empty() ? nullptr : it->second.back();
}

// --- Expat callbacks ----------------------------------------------------------------------------
// Nothing may unwind through Expat: every error is held, Expat is stopped,
// and parse_stream raises it again once Expat has returned.

void KplXMLParser::holdError() {
    m_pending = std::current_exception();
    XML_StopParser(m_expat, XML_FALSE);
}

void KplXMLParser::onStart(void* user, const char* name, const char** attributes) {
    KplXMLParser* p = static_cast<KplXMLParser*>(user);
    if (!p || p->m_pending) return;
    try {
        p->startElement(name, attributes);
    } catch (...) {
        p->holdError();
    }
}

void KplXMLParser::onEnd(void* user, const char* name) {
    KplXMLParser* p = static_cast<KplXMLParser*>(user);
    if (!p || p->m_pending) return;
    try {
        p->endElement(name);
    } catch (...) {
        p->holdError();
    }
}

void KplXMLParser::onCharacters(void* user, const char* text, int length) {
    KplXMLParser* p = static_cast<KplXMLParser*>(user);
    if (!p || p->m_pending) return;
    try {
        p->characters(text, length);
    } catch (...) {
        p->holdError();
    }
}

void KplXMLParser::onNamespaceStart(void* user, const char* prefix, const char* uri) {
    KplXMLParser* p = static_cast<KplXMLParser*>(user);
    if (!p || p->m_pending) return;
    try {
        p->namespaceStart(prefix, uri);
    } catch (...) {
        p->holdError();
    }
}

void KplXMLParser::onNamespaceEnd(void* user, const char* prefix) {
    KplXMLParser* p = static_cast<KplXMLParser*>(user);
    if (!p || p->m_pending) return;
    try {
        p->namespaceEnd(prefix);
    } catch (...) {
        p->holdError();
    }
}

void KplXMLParser::onDoctype(void* user, const char*, const char*, const char*, int) {
    KplXMLParser* p = static_cast<KplXMLParser*>(user);
    if (!p || p->m_pending) return;
    try {
        fail(KPL_ERR_DTD_CONTENT, __LINE__);
    } catch (...) {
        p->holdError();
    }
}

void KplXMLParser::onEntityDeclaration(void* user, const char*, int, const char*, int, const char*, const char*,
                                       const char*, const char*) {
    onDoctype(user, nullptr, nullptr, nullptr, 0);
}

// --- Elements -----------------------------------------------------------------------------------

void KplXMLParser::startElement(const char* name, const char** attributes) {
    if (!dispatch) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_skipping) {
        ++m_depth;
        return;
    }
    CKplNameData* local = nullptr;
    CKplNameData* ns = nullptr;
    splitName(name, local, ns);
    KplXMLAttributeList list;
    processAttributes(local, ns, attributes, list);

    if (understood && !isUnderstood(ns)) {
        if (hasEntry(m_processContent, ns, local)) {
            // Unwrapped: its children are processed in its place.
            ++m_depth;
            for (const KplXMLAttribute& a : list)
                if (a.ns == m_nsXml && (a.localName == m_spaceName || a.localName == m_langName))
                    failWith(KPL_ERR_INVALID_ATTRIBUTE, __LINE__, textOf(a.localName), textOf(local));
            return;
        }
        if (isIgnorable(ns)) {
            m_skipping = true;
            m_skipDepth = m_depth;
            ++m_depth;
            return;
        }
        failWith(KPL_ERR_UNKNOWN_NAMESPACE, __LINE__, textOf(ns));
    }

    if (!m_validation.empty()) {
        ValidationScope* scope = m_validation.back();
        if (scope->depth + 1 == m_depth) {
            KplChildValidationEntry* match = nullptr;
            for (KplChildValidationEntry& e : scope->entries)
                if (e.child == local || e.child == nullptr) {
                    match = &e;
                    break;
                }
            if (match) {
                CKplNameData* childName = local;
                match->validator->checkChild(scope->counter, childName);
                ++scope->counter;
            } else if (local != m_alternateContentName) {
                failWith(KPL_ERR_XML_INVALID_CHILD, __LINE__, textOf(scope->parent), textOf(local),
                         kExportPlace);
            }
        }
    }

    bool notified = false;
    if (notifyAll && defaultStart) {
        defaultStart(this, local, ns, list);
        notified = true;
    }

    CKplElementTable* table = dispatch->get(ns);
    KplElmFunc* entry = table ? table->find(local) : nullptr;
    if (entry && entry->start) {
        m_current = entry;
        if (startHook) startHook(this, local, ns, list);
        if (entry->start(this, local, ns, list) < 0) {
            m_skipping = true;
            m_skipDepth = m_depth;
        }
    } else if (entry && entry->end) {
        // Only an end handler: the current element record stays.
    } else if (!notified) {
        if (defaultStart) {
            defaultStart(this, local, ns, list);
            m_current = nullptr;
        } else {
            m_skipping = true;
            m_skipDepth = m_depth;
        }
    }
    ++m_depth;
}

void KplXMLParser::endElement(const char* name) {
    --m_depth;
    if (!m_compatibility.empty() && m_compatibility.back()->depth == m_depth) popCompatibilityScope();
    if (m_skipping) {
        if (m_skipDepth == m_depth) {
            m_skipping = false;
            // A scope pushed by a start handler that then asked to skip ends with its element, unchecked.
            while (!m_validation.empty() && m_validation.back()->depth >= m_depth) popValidationScope();
        }
        return;
    }
    CKplNameData* local = nullptr;
    CKplNameData* ns = nullptr;
    splitName(name, local, ns);

    if (!m_validation.empty() && m_validation.back()->depth == m_depth) {
        for (const KplChildValidationEntry& e : m_validation.back()->entries) e.validator->checkComplete();
        popValidationScope();
    }

    bool notified = false;
    if (notifyAll && defaultEnd) {
        defaultEnd(this, local, ns);
        notified = true;
    }

    if (CKplElementTable* table = dispatch ? dispatch->get(ns) : nullptr) {
        m_current = nullptr;
        KplElmFunc* entry = table->find(local);
        if (entry && entry->end) {
            if (endHook) endHook(this, local, ns);
            entry->end(this, local, ns);
        }
        if (entry && (entry->start || entry->end)) return;
    }
    if (defaultEnd && !notified) defaultEnd(this, local, ns);
}

void KplXMLParser::characters(const char* text, int length) {
    // No skipping test: text inside skipped elements is delivered like any other.
    KplElmFunc* current = m_current;
    const bool toDefault = defaultCharacters && (notifyAll || !current);
    const bool toHandler = current && current->characters;
    if (!toDefault && !toHandler) return;
    const uint32_t n = length > 0 ? uint32_t(length) : 0;
    KPLString wide;
    convertUTF8BytesToKPLString(text, n, wide);  // invalid UTF-8 gives the empty text
    if (toDefault) defaultCharacters(this, wide, n);
    if (toHandler) current->characters(this, wide, n, current);
}

void KplXMLParser::namespaceStart(const char* prefix, const char* uri) {
    CKplNameData* p = prefix ? CKplNameTable::internName(prefix, uint32_t(std::strlen(prefix))) : nullptr;
    if (!uri) {
        // An undeclared default namespace: nothing is bound inside, and its end pops this marker.
        m_declarations[p].push_back(nullptr);
        return;
    }
    CKplNameData* u = CKplNameTable::internName(uri, uint32_t(std::strlen(uri)));
    if (notifyAll && namespaceDeclaration) namespaceDeclaration(this, p, u);
    m_declarations[p].push_back(u);
}

void KplXMLParser::namespaceEnd(const char* prefix) {
    CKplNameData* p = prefix ? CKplNameTable::internName(prefix, uint32_t(std::strlen(prefix))) : nullptr;
    auto it = m_declarations.find(p);
    if (it == m_declarations.end() || it->second.empty()) return;
    it->second.pop_back();
    if (it->second.empty()) m_declarations.erase(it);
}

// --- Attributes and compatibility ---------------------------------------------------------------

void KplXMLParser::processAttributes(CKplNameData* elementLocal, CKplNameData* elementNs, const char** attributes,
                                     KplXMLAttributeList& out) {
    CompatibilityScope* created = nullptr;
    CKplNameData* lastCompatibility = nullptr;
    bool checkAgain = false;
    for (const char** a = attributes; a && a[0]; a += 2) {
        CKplNameData* local = nullptr;
        CKplNameData* ns = nullptr;
        splitName(a[0], local, ns);
        const bool qualified = ns != nullptr;
        if (!qualified) ns = elementNs;

        if (ns && ns == m_nsCompatibility) {
            if (local == m_ignorableName || local == m_processContentName || local == m_preserveElementsName ||
                local == m_preserveAttributesName || local == m_mustUnderstandName) {
                if (!qualified)
                    failWith(KPL_ERR_XML_UNPREFIXED_ATTRIBUTE, __LINE__, textOf(elementLocal), textOf(local),
                             kExportPlace);
                if (!created) {
                    created = new CompatibilityScope;
                    created->depth = m_depth;
                    try {
                        m_compatibility.push_back(created);
                    } catch (...) {
                        delete created;
                        throw;
                    }
                }
                processCompatibilityAttribute(*created, local, a[1]);
                lastCompatibility = local;
                continue;
            }
            if (local != m_requiresName)
                failWith(KPL_ERR_INVALID_ATTRIBUTE, __LINE__, textOf(local), textOf(elementLocal), kExportPlace);
        }

        bool preserved = false;
        if (understood && !isUnderstood(ns)) {
            if (isIgnorable(ns)) {
                if (!hasEntry(m_preserveAttributes, ns, local)) continue;
                preserved = true;
            } else if (lastCompatibility == m_ignorableName) {
                failWith(KPL_ERR_UNKNOWN_NAMESPACE, __LINE__, textOf(ns), {}, kExportPlace);
            } else {
                // A later Ignorable on this element may still cover it.
                checkAgain = true;
                continue;
            }
        }
        KplXMLAttribute& attr = out.emplace_back();
        attr.localName = local;
        attr.ns = ns;
        attr.qualified = qualified;
        attr.preserved = preserved;
        attr.value = a[1];
    }
    if (created) checkCompatibilityScope(*created);
    if (checkAgain) {
        for (const char** a = attributes; a[0]; a += 2) {
            CKplNameData* local = nullptr;
            CKplNameData* ns = nullptr;
            splitName(a[0], local, ns);
            if (!ns) ns = elementNs;
            if (ns == m_nsCompatibility && ns) continue;
            if (!isUnderstood(ns) && !isIgnorable(ns))
                failWith(KPL_ERR_UNKNOWN_NAMESPACE, __LINE__, textOf(ns), {}, kExportPlace);
        }
    }
}

void KplXMLParser::processCompatibilityAttribute(CompatibilityScope& scope, CKplNameData* which, const char* value) {
    const char* p = value ? value : "";
    auto skipSpace = [&] {
        while (*p && isSpace(*p)) ++p;
    };
    auto readPrefix = [&]() -> CKplNameData* {
        const char* start = p;
        while (*p && !isSpace(*p) && *p != ':') ++p;
        if (p == start) fail(KPL_ERR_UNDEFINED, __LINE__);
        return CKplNameTable::internName(start, uint32_t(p - start));
    };
    auto resolve = [&](CKplNameData* prefix) -> CKplNameData* {
        CKplNameData* uri = resolvePrefix(prefix);
        if (!uri) failWith(KPL_ERR_XML_UNDEFINED_PREFIX, __LINE__, textOf(prefix), {}, kExportPlace);
        return uri;
    };

    if (which == m_ignorableName || which == m_mustUnderstandName) {
        for (;;) {
            skipSpace();
            if (!*p) break;
            CKplNameData* uri = resolve(readPrefix());
            if (which == m_ignorableName) {
                scope.declared.push_back(uri);
                if (understood && !isUnderstood(uri)) {
                    scope.ignorable.push_back(uri);
                    ++m_ignorable[uri];
                }
            } else if (understood && !isUnderstood(uri)) {
                failWith(KPL_ERR_UNKNOWN_NAMESPACE, __LINE__, textOf(uri), {}, kExportPlace);
            }
        }
        return;
    }

    std::vector<NamePair>& list = which == m_processContentName    ? scope.processContent
                                  : which == m_preserveElementsName ? scope.preserveElements
                                                                    : scope.preserveAttributes;
    for (;;) {
        skipSpace();
        if (!*p) break;
        CKplNameData* prefix = readPrefix();
        skipSpace();
        if (*p != ':') fail(KPL_ERR_UNDEFINED, __LINE__);
        ++p;
        CKplNameData* uri = resolve(prefix);
        const char* start = p;
        while (*p && !isSpace(*p)) ++p;
        if (p == start) fail(KPL_ERR_UNDEFINED, __LINE__);
        CKplNameData* name = CKplNameTable::internName(start, uint32_t(p - start));
        if (name == m_anyName) name = nullptr;
        list.push_back(NamePair{uri, name});
        if (which == m_processContentName) ++m_processContent[NamePair{uri, name}];
        if (which == m_preserveAttributesName) ++m_preserveAttributes[NamePair{uri, name}];
        skipSpace();
    }
}

void KplXMLParser::checkCompatibilityScope(const CompatibilityScope& scope) const {
    auto declared = [&](CKplNameData* ns) {
        return std::find(scope.declared.begin(), scope.declared.end(), ns) != scope.declared.end();
    };
    for (const std::vector<NamePair>* list : {&scope.preserveAttributes, &scope.preserveElements})
        for (const NamePair& e : *list)
            if (!declared(e.ns))
                failWith(KPL_ERR_PRESERVE_NOT_IGNORABLE, __LINE__, textOf(e.ns), {}, kExportPlace);
    for (const NamePair& e : scope.processContent)
        if (!declared(e.ns)) failWith(KPL_ERR_PROCESS_CONTENT_NOT_IGNORABLE, __LINE__, textOf(e.ns), {}, kExportPlace);
}

// --- Reading ------------------------------------------------------------------------------------

bool KplXMLParser::parse_stream(shared_ptr<IInputStream> stream, const KPLSysString& name, int32_t final) {
    const shared_ptr<IInputStream> source = std::move(stream);
    if (!m_expat) createExpat();
    auto raisePending = [&] {
        if (m_pending) {
            std::exception_ptr e = m_pending;
            m_pending = nullptr;
            std::rethrow_exception(e);
        }
    };
    auto expatFailed = [&](int line) {
        const XML_Error code = XML_GetErrorCode(m_expat);
        if (code == XML_ERROR_NO_MEMORY) fail(KPL_ERR_OUT_OF_MEMORY, line);
        CKPLError e(KPL_ERR_XML_PARSER, kPlace, line);
        e.setParameterUTF8(0, std::string_view(name.data(), name.size()));
        e.setParameterInt64(1, int64_t(XML_GetCurrentLineNumber(m_expat)));
        e.setParameterInt64(2, int64_t(XML_GetCurrentColumnNumber(m_expat)));
        const XML_LChar* message = XML_ErrorString(code);
        e.setParameterUTF8(3, message ? message : "");
        throw e;
    };
    bool first = true;
    for (;;) {
        void* buffer = XML_GetBuffer(m_expat, int(kChunk));
        if (!buffer) expatFailed(__LINE__);
        const int32_t n = source ? source->read(buffer, kChunk) : 0;
        if (n < 0) {
            reportWarningMessage("KPL::KplXMLParser::parse_stream", "xps_in: error reading xps stream!");
            fail(KPL_ERR_READ, __LINE__);
        }
        if (first && n == 0) {
            // An empty last stream still ends a document begun by earlier ones.
            if (final && m_fed) {
                const XML_Status status = XML_Parse(m_expat, nullptr, 0, XML_TRUE);
                raisePending();
                if (status != XML_STATUS_OK) expatFailed(__LINE__);
            }
            return true;
        }
        first = false;
        m_fed = true;
        const XML_Status status = XML_ParseBuffer(m_expat, n, n == 0 && final != 0);
        raisePending();
        if (status != XML_STATUS_OK) expatFailed(__LINE__);
        if (n == 0) return true;
    }
}

}  // namespace KPL
