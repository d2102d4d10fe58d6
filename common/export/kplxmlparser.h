// The SDK's event-based XML reader over Expat, with namespace processing.
//
// Every element, attribute, prefix and namespace name is interned
// (kplxmlnames.h) and each element is dispatched by (namespace record,
// element record) to the handlers of a CNameSpaceTbl. On the way the markup
// compatibility attributes (Ignorable, ProcessContent, MustUnderstand,
// PreserveElements, PreserveAttributes) are applied against the user's list
// of understood namespaces, and the child validators that start handlers
// push for their element are run. A document type declaration is refused
// (1006) before any element is dispatched: no DTD, internal subset or
// entity is ever processed and no external entity is ever loaded.
//
// Errors: SDK errors (codes 2, 6, 7, 1006, 1008, 1018, 1019, 1022, 1024, 1025,
// 1038, 1042, and whatever handlers and validators raise) come out of
// parse_stream unchanged; an error raised inside an Expat callback stops
// Expat and is raised again once Expat has returned, so it never unwinds
// through Expat's frames. After an error call reset before parsing again.
// Threads: one thread at a time per parser; handlers run on that thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kplhashtable.h"
#include "kplstream.h"
#include "kplstring.h"
#include "kplvector.h"
#include "kplxmlnames.h"

struct XML_ParserStruct;

namespace KPL {

class KplXMLParser;
struct KplElmFunc;

// One attribute handed to a start handler, in document order.
struct KplXMLAttribute {
    CKplNameData* localName = nullptr;
    // Its own namespace, or the element's for an attribute without a prefix.
    CKplNameData* ns = nullptr;
    // The attribute carried its own namespace.
    bool qualified = false;
    // It belongs to an ignorable namespace and stays because PreserveAttributes names it.
    bool preserved = false;
    // Expat's UTF-8 text, valid during the start call only.
    const char* value = nullptr;
};
using KplXMLAttributeList = CKPLVector<KplXMLAttribute, 8>;

// A negative result skips the element's content and its end.
using KplStartHandler = int32_t (*)(KplXMLParser* parser, CKplNameData* localName, CKplNameData* ns,
                                    const KplXMLAttributeList& attributes);
using KplEndHandler = void (*)(KplXMLParser* parser, CKplNameData* localName, CKplNameData* ns);
using KplCharHandler = void (*)(KplXMLParser* parser, KPLString text, uint32_t utf8Length, KplElmFunc* element);

// The default callbacks (their results are not acted on).
using KplDefaultStartCallback = int32_t (*)(KplXMLParser* parser, CKplNameData* localName, CKplNameData* ns,
                                            const KplXMLAttributeList& attributes);
using KplDefaultEndCallback = int32_t (*)(KplXMLParser* parser, CKplNameData* localName, CKplNameData* ns);
using KplDefaultCharCallback = int32_t (*)(KplXMLParser* parser, KPLString text, uint32_t utf8Length);
// prefix is null for the default namespace.
using KplNamespaceCallback = int32_t (*)(KplXMLParser* parser, CKplNameData* prefix, CKplNameData* uri);

// The handlers of one element name; any of the three may be null.
struct KplElmFunc {
    CKplNameData* name = nullptr;
    KplStartHandler start = nullptr;
    KplEndHandler end = nullptr;
    KplCharHandler characters = nullptr;
};

// Names hash by record address.
struct CKplNameAddressTraits {
    static uint32_t hash(const CKplNameData* p) noexcept { return uint32_t(uintptr_t(p) >> 3); }
    static bool equal(const CKplNameData* a, const CKplNameData* b) noexcept { return a == b; }
};

using CKplElementTable = CHashTable<CKplNameData*, KplElmFunc, CKplNameAddressTraits>;

// Namespace record (null for names without one) to the element handlers of
// that namespace; owns its inner tables.
class CNameSpaceTbl : public CHashTable<CKplNameData*, CKplElementTable*, CKplNameAddressTraits> {
public:
    CNameSpaceTbl() : CHashTable(64, 24575.0, nullptr) {}
    ~CNameSpaceTbl();
    CNameSpaceTbl(const CNameSpaceTbl&) = delete;
    CNameSpaceTbl& operator=(const CNameSpaceTbl&) = delete;

    // Sets every entry of the array (ended by an entry with a null name) in
    // the namespace's table, made when missing; a later entry with the same
    // name replaces an earlier one. True.
    bool addNamespace(CKplNameData* ns, const KplElmFunc* entries);
    // The XPS input's handlers of the document sequence markup in the
    // namespace (the XPS or the OpenXPS one); built by the XPS input.
    bool addFixedDocumentSequenceHandlers(CKplNameData* ns);
};

// A child validator: the parser asks it about every direct child its scope
// maps to it and once more at the parent's end. Violations are SDK errors.
class CChildValidation {
public:
    explicit CChildValidation(CKplNameData* parent) : m_parent(parent) {}
    virtual ~CChildValidation() = default;
    // index: the child's position among the children this scope matched so far.
    virtual bool checkChild(int32_t index, CKplNameData*& name);
    virtual bool checkComplete();
    CKplNameData* getParentName() const noexcept { return m_parent; }

protected:
    CKplNameData* m_parent;
};

// One (child name or null for any child, validator) pair of a validation scope.
struct KplChildValidationEntry {
    CKplNameData* child = nullptr;
    CChildValidation* validator = nullptr;
};

// Listed children at most once each, in order, before any other child;
// some of them required.
class CSequencedValidation : public CChildValidation {
public:
    explicit CSequencedValidation(CKplNameData* parent) : CChildValidation(parent) {}
    // The names of the first count pairs, in array order.
    void setExpectedChildren(const KplChildValidationEntry* entries, int32_t count);
    // A position past the end of the list does nothing.
    void setRequired(int32_t position);
    // 1026 for a gap or a listed child after one listed later, 1021 for a repeat.
    bool checkChild(int32_t index, CKplNameData*& name) override;
    // 1020 naming the first required child not seen.
    bool checkComplete() override;

private:
    struct Expected {
        CKplNameData* name;
        bool seen;
        bool required;
    };
    int32_t m_lastIndex = -1;
    std::vector<Expected> m_expected;
    bool m_hasRequired = false;
};

class KplXMLParser {
public:
    KplXMLParser();
    ~KplXMLParser();
    KplXMLParser(const KplXMLParser&) = delete;
    KplXMLParser& operator=(const KplXMLParser&) = delete;

    // Clears the parse state (scopes, declarations, depth, the understood
    // list) and makes a new Expat parser; handlers, callbacks, hooks, owner
    // and the notify-all flag stay.
    void reset();
    // Reads the stream in 32 KB chunks and parses it; the last of several
    // streams of one document is given with final set. True. The stream
    // reference is released before returning.
    bool parse_stream(shared_ptr<IInputStream> stream, const KPLSysString& name, int32_t final);
    // Pushes a validation scope for the element whose start handler runs;
    // pairs ended by one whose validator is null (the scope owns the
    // validators from then on). A null array does nothing.
    void pushChildValidation(CKplNameData* parent, const KplChildValidationEntry* entries);

    // --- Set by the user ------------------------------------------------
    void* owner = nullptr;
    KplStartHandler startHook = nullptr;  // called just before a registered start handler
    KplEndHandler endHook = nullptr;      // called just before a registered end handler
    KplDefaultStartCallback defaultStart = nullptr;
    KplDefaultEndCallback defaultEnd = nullptr;
    KplDefaultCharCallback defaultCharacters = nullptr;
    // Called only while notifyAll is set.
    KplNamespaceCallback namespaceDeclaration = nullptr;
    // The default callbacks see every element and all text.
    bool notifyAll = true;
    // Not owned; parsing without one is error 2.
    CNameSpaceTbl* dispatch = nullptr;
    // Null-terminated array of namespace records; null: every namespace is
    // understood (reset clears it). The compatibility and XML namespaces are
    // always understood.
    CKplNameData* const* understood = nullptr;

    // --- Read by handlers -------------------------------------------------
    KplElmFunc* currentElement() const noexcept { return m_current; }
    int32_t depth() const noexcept { return m_depth; }
    // The URI a prefix is bound to here (null prefix: the default namespace), or null.
    CKplNameData* resolvePrefix(CKplNameData* prefix) const;

private:
    struct CompatibilityScope;
    struct ValidationScope;
    struct NamePair {
        CKplNameData* ns;
        CKplNameData* name;  // null: any name
        bool operator==(const NamePair& o) const noexcept { return ns == o.ns && name == o.name; }
    };
    struct NamePairHash {
        size_t operator()(const NamePair& p) const noexcept {
            return (uintptr_t(p.ns) >> 3) * 31 + (uintptr_t(p.name) >> 3);
        }
    };

    static void onStart(void* user, const char* name, const char** attributes);
    static void onEnd(void* user, const char* name);
    static void onCharacters(void* user, const char* text, int length);
    static void onNamespaceStart(void* user, const char* prefix, const char* uri);
    static void onNamespaceEnd(void* user, const char* prefix);
    static void onDoctype(void* user, const char* name, const char* sysid, const char* pubid, int internalSubset);
    static void onEntityDeclaration(void* user, const char* name, int isParameter, const char* value, int length,
                                    const char* base, const char* sysid, const char* pubid, const char* notation);
    void holdError();

    void startElement(const char* name, const char** attributes);
    void endElement(const char* name);
    void characters(const char* text, int length);
    void namespaceStart(const char* prefix, const char* uri);
    void namespaceEnd(const char* prefix);

    void createExpat();
    void clearState() noexcept;
    void splitName(const char* name, CKplNameData*& local, CKplNameData*& ns) const;
    bool isUnderstood(CKplNameData* ns) const noexcept;
    bool isIgnorable(CKplNameData* ns) const noexcept;
    bool hasEntry(const std::unordered_map<NamePair, int32_t, NamePairHash>& map, CKplNameData* ns,
                  CKplNameData* local) const noexcept;
    void processAttributes(CKplNameData* elementLocal, CKplNameData* elementNs, const char** attributes,
                           KplXMLAttributeList& out);
    void processCompatibilityAttribute(CompatibilityScope& scope, CKplNameData* which, const char* value);
    void checkCompatibilityScope(const CompatibilityScope& scope) const;
    void popCompatibilityScope() noexcept;
    void popValidationScope() noexcept;

    XML_ParserStruct* m_expat = nullptr;
    // Standard names the parser compares against (kept while it is a user of the name tables).
    CKplNameData* m_nsCompatibility = nullptr;
    CKplNameData* m_nsXml = nullptr;
    CKplNameData* m_ignorableName = nullptr;
    CKplNameData* m_processContentName = nullptr;
    CKplNameData* m_preserveElementsName = nullptr;
    CKplNameData* m_preserveAttributesName = nullptr;
    CKplNameData* m_mustUnderstandName = nullptr;
    CKplNameData* m_requiresName = nullptr;
    CKplNameData* m_spaceName = nullptr;
    CKplNameData* m_langName = nullptr;
    CKplNameData* m_alternateContentName = nullptr;
    CKplNameData* m_anyName = nullptr;
    KplElmFunc* m_current = nullptr;
    int32_t m_depth = 0;
    bool m_skipping = false;
    int32_t m_skipDepth = 0;
    bool m_fed = false;
    std::exception_ptr m_pending;
    // The declarations in scope, by prefix (null: the default namespace), innermost last.
    std::unordered_map<CKplNameData*, std::vector<CKplNameData*>> m_declarations;
    std::vector<CompatibilityScope*> m_compatibility;  // innermost last
    std::vector<ValidationScope*> m_validation;        // innermost last
    // What the open compatibility scopes declare, counted over all of them.
    std::unordered_map<CKplNameData*, int32_t> m_ignorable;
    std::unordered_map<NamePair, int32_t, NamePairHash> m_processContent;
    std::unordered_map<NamePair, int32_t, NamePairHash> m_preserveAttributes;
};

}  // namespace KPL
