// URIs: a small procedural engine that splits URI text into its RFC 3986
// components in place, checks it against the RFC 3986 grammar, resolves a
// reference against a base (strict RFC 3986 5.2) and recomposes the result;
// and KPL::CUri, the value type over one process-wide engine that
// KPL::initUri starts and KPL::finishUri stops in balanced pairs.
//
// The engine throws nothing and reports nothing: every operation answers a
// boolean, and all its memory comes from the allocator table it was made
// with. CUri never throws either: a text that does not parse (or any URI
// made while the engine is stopped) is an invalid URI, reported through the
// warning callback. Threads: the engine has no mutable shared state; one
// record or CUri belongs to one thread at a time; initUri and finishUri may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplstring.h"

namespace KPL {

struct UriAllocator {
    void* (*allocate)(size_t size);
    void* (*reallocate)(void* block, size_t size);  // not used by the engine
    void (*free)(void* block);
};

struct UriEngine {
    UriAllocator allocator;
};

// A range of a record's text: absent when text is null, present but empty
// when text is set and length 0.
struct UriTextRange {
    const char* text = nullptr;
    uint32_t length = 0;
};

struct UriRecord {
    // The record keeps its own copy of the allocator, so that freeing it
    // never reads an engine that has gone.
    UriAllocator allocator;
    uint32_t ownsText;
    const char* text;
    uint32_t textLength;
    UriTextRange scheme;
    UriTextRange authority;  // without the leading "//"
    UriTextRange host;
    UriTextRange userInfo;
    UriTextRange port;
    UriTextRange path;
    UriTextRange query;
    UriTextRange fragment;
};

enum eUriComponent : uint32_t {
    kUriScheme = 1,
    kUriAuthority = 4,
    kUriHost = 8,
    kUriUserInfo = 16,
    kUriPort = 32,
    kUriPath = 128,
    kUriQuery = 256,
    kUriFragment = 512,
    kUriWhole = 2048,
};

bool uriEngineCreate(UriEngine*& engine, const UriAllocator& allocator);
void uriEngineDestroy(UriEngine*& engine);
bool uriCreateEmpty(const UriEngine* engine, UriRecord*& out);
// With copy and a non-empty text the record owns a copy; otherwise it refers
// to the caller's text, which must outlive it.
bool uriParse(const UriEngine* engine, UriRecord*& out, const char* text, uint32_t length, bool copy);
bool uriCopy(const UriEngine* engine, const UriRecord* source, UriRecord*& out);
void uriFree(UriRecord* record);
// One selector bit (or kUriWhole); true when the length is not zero.
bool uriGetComponent(const UriRecord* record, const char*& text, uint32_t& length, uint32_t selector);
// The new record owns its recomposed text.
bool uriResolve(const UriEngine* engine, UriRecord*& out, const UriRecord* base, const char* reference,
                uint32_t length);
bool uriRecompose(const UriEngine* engine, UriRecord* record);
// Writes the dot-free form of the path into the target's path, in a scratch
// buffer the caller frees (with the engine's free) after recomposition.
bool uriRemoveDotSegments(const UriEngine* engine, UriRecord* target, UriTextRange path, char*& scratch);

// Starts the process-wide engine or counts one more user; false when it cannot be made.
bool initUri();
// Counts one user less and stops the engine with the last; warns "Unbalanced
// finishUri()!!" when there is none.
void finishUri();
// The running engine, null while stopped.
const UriEngine* currentUriEngine() noexcept;

class CUri {
public:
    // Valid, with every component absent.
    CUri();
    explicit CUri(const KPLSysString& text);
    // The reference resolved against the base when the base is valid and has
    // a path (even an empty one); otherwise the reference alone. The text is
    // the reference.
    CUri(const KPLSysString& reference, const CUri& base);
    CUri(const CUri& other);
    CUri& operator=(const CUri& other);
    ~CUri();

    // False when invalid or the component is absent or empty. The texts are
    // returned as written (no escape decoded).
    bool getScheme(KPLSysString& out) const;
    bool getPath(KPLSysString& out) const;
    bool getFragment(KPLSysString& out) const;

    const KPLSysString& getText() const noexcept { return m_text; }
    bool isValid() const noexcept { return m_valid; }
    const UriRecord* getRecord() const noexcept { return m_record; }

private:
    bool component(uint32_t selector, KPLSysString& out) const;
    void warnInvalid() const;

    KPLSysString m_text;
    UriRecord* m_record = nullptr;
    bool m_valid = false;
};

}  // namespace KPL
