#include "kpluri.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kplerror.h"
#include "kpllock.h"

namespace KPL {

namespace {

// --- Character classes ----------------------------------------------------------------------------

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// IP literals take upper-case hexadecimal only.
bool isUpperHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return c && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

enum CharClass { kPchar, kUserInfo, kRegName, kQueryFragment };

// The length of one character of the class at p (3 for a percent escape), 0 when none.
size_t unitAt(const char* p, const char* end, CharClass cls) {
    if (p >= end) return 0;
    const char c = *p;
    if (c == '%') return end - p >= 3 && isHex(p[1]) && isHex(p[2]) ? 3 : 0;
    if (isUnreserved(c) || isSubDelim(c)) return 1;
    switch (cls) {
    case kPchar: return c == ':' || c == '@' ? 1 : 0;
    case kUserInfo: return c == ':' ? 1 : 0;
    case kRegName: return 0;
    case kQueryFragment: return c == ':' || c == '@' || c == '/' || c == '?' ? 1 : 0;
    }
    return 0;
}

const char* scan(const char* p, const char* end, CharClass cls) {
    while (size_t n = unitAt(p, end, cls)) p += n;
    return p;
}

// *( "/" segment )
const char* scanAbempty(const char* p, const char* end) {
    while (p < end && *p == '/') p = scan(p + 1, end, kPchar);
    return p;
}

// Four decimal numbers of one to three digits, each below 256 (leading zeros accepted).
const char* scanIPv4(const char* p, const char* end) {
    for (int i = 0; i < 4; ++i) {
        int value = 0, digits = 0;
        while (digits < 3 && p < end && isDigit(*p)) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || value > 255) return nullptr;
        if (i < 3) {
            if (p >= end || *p != '.') return nullptr;
            ++p;
        }
    }
    return p;
}

// The nine forms of IPv6address: without "::" eight groups, with it at most
// seven (an IPv4 tail counts two and must come last).
bool isIPv6(const char* p, const char* end) {
    if (p >= end) return false;
    int groups = 0;
    bool compressed = false;
    if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
        compressed = true;
        p += 2;
        if (p == end) return true;
    } else if (*p == ':') {
        return false;
    }
    for (;;) {
        const char* v4 = scanIPv4(p, end);
        if (v4 == end) {
            groups += 2;
            break;
        }
        int digits = 0;
        while (digits < 4 && p < end && isUpperHex(*p)) {
            ++digits;
            ++p;
        }
        if (digits == 0) return false;
        ++groups;
        if (p == end) break;
        if (*p != ':') return false;
        ++p;
        if (p < end && *p == ':') {
            if (compressed) return false;
            compressed = true;
            ++p;
            if (p == end) break;
            continue;
        }
        if (p == end) return false;
    }
    return compressed ? groups <= 7 : groups == 8;
}

bool isIPvFuture(const char* p, const char* end) {
    if (p >= end || (*p != 'v' && *p != 'V')) return false;
    ++p;
    const char* digits = p;
    while (p < end && isUpperHex(*p)) ++p;
    if (p == digits || p >= end || *p != '.') return false;
    ++p;
    if (p == end) return false;
    for (; p < end; ++p)
        if (!isUnreserved(*p) && !isSubDelim(*p) && *p != ':') return false;
    return true;
}

UriTextRange range(const char* from, const char* to) { return UriTextRange{from, uint32_t(to - from)}; }

// After "//": user information, host and port; what follows must begin the
// path, the query or the fragment, or end the text.
bool parseAuthority(const char*& p, const char* end, UriRecord& r) {
    const char* start = p;
    const char* u = scan(p, end, kUserInfo);
    const char* host = p;
    if (u < end && *u == '@') {
        r.userInfo = range(p, u);
        host = u + 1;
    }
    const char* hostEnd = nullptr;
    if (host < end && *host == '[') {
        const char* close = static_cast<const char*>(std::memchr(host, ']', size_t(end - host)));
        if (!close) return false;
        if (!isIPv6(host + 1, close) && !isIPvFuture(host + 1, close)) return false;
        hostEnd = close + 1;
    } else if (const char* v4 = scanIPv4(host, end)) {
        hostEnd = v4;
    } else {
        hostEnd = scan(host, end, kRegName);
    }
    r.host = range(host, hostEnd);
    const char* after = hostEnd;
    if (after < end && *after == ':') {
        const char* digits = after + 1;
        after = digits;
        while (after < end && isDigit(*after)) ++after;
        r.port = range(digits, after);
    }
    r.authority = range(start, after);
    if (after < end && *after != '/' && *after != '?' && *after != '#') return false;
    p = after;
    return true;
}

enum class Outcome { kOk, kRetry, kFail };

// "?" query and "#" fragment; the fragment must end the text.
Outcome finishQueryFragment(const char* p, const char* end, UriRecord& r) {
    if (p < end && *p == '?') {
        const char* q = p + 1;
        p = scan(q, end, kQueryFragment);
        r.query = range(q, p);
    }
    if (p == end) return Outcome::kOk;
    if (*p != '#') return Outcome::kRetry;
    const char* f = p + 1;
    p = scan(f, end, kQueryFragment);
    r.fragment = range(f, p);
    return p == end ? Outcome::kOk : Outcome::kFail;
}

// "/" alone or "/" segment-nz *( "/" segment ).
const char* scanPathAbsolute(const char* p, const char* end) {
    ++p;
    if (unitAt(p, end, kPchar)) p = scanAbempty(scan(p, end, kPchar), end);
    return p;
}

Outcome parseAbsolute(const char* text, const char* end, UriRecord& r) {
    const char* p = text;
    while (p < end && *p == ' ') ++p;
    if (p == end || !isAlpha(*p)) return Outcome::kRetry;
    const char* q = p + 1;
    while (q < end && isSchemeChar(*q)) ++q;
    if (q == end || *q != ':') return Outcome::kRetry;
    r.scheme = range(p, q);
    p = q + 1;
    if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
        p += 2;
        if (!parseAuthority(p, end, r)) return Outcome::kRetry;
        const char* path = p;
        p = scanAbempty(p, end);
        r.path = range(path, p);
    } else if (p < end && *p == '/') {
        const char* path = p;
        p = scanPathAbsolute(p, end);
        r.path = range(path, p);
    } else if (unitAt(p, end, kPchar)) {
        const char* path = p;
        p = scanAbempty(scan(p, end, kPchar), end);
        r.path = range(path, p);
    }
    return finishQueryFragment(p, end, r);
}

bool parseRelative(const char* text, const char* end, UriRecord& r) {
    const char* p = text;
    if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
        p += 2;
        if (!parseAuthority(p, end, r)) return false;
        const char* path = p;
        p = scanAbempty(p, end);
        r.path = range(path, p);
    } else if (p < end && *p == '/') {
        const char* path = p;
        p = scanPathAbsolute(p, end);
        r.path = range(path, p);
    } else if (unitAt(p, end, kPchar)) {
        const char* path = p;
        while (size_t n = unitAt(p, end, kPchar)) {
            if (*p == ':') return false;  // a first segment with ":" would read as a scheme
            p += n;
        }
        p = scanAbempty(p, end);
        r.path = range(path, p);
    }
    return finishQueryFragment(p, end, r) == Outcome::kOk;
}

void clearComponents(UriRecord& r) {
    r.scheme = r.authority = r.host = r.userInfo = r.port = r.path = r.query = r.fragment = UriTextRange();
}

bool parseInto(UriRecord& r) {
    const char* end = r.text + r.textLength;
    const Outcome o = parseAbsolute(r.text, end, r);
    if (o == Outcome::kOk) return true;
    clearComponents(r);
    if (o == Outcome::kFail) return false;
    if (parseRelative(r.text, end, r)) return true;
    clearComponents(r);
    return false;
}

UriRecord* newRecord(const UriEngine* engine) {
    void* block = engine->allocator.allocate(sizeof(UriRecord));
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(UriRecord));
    UriRecord* r = static_cast<UriRecord*>(block);
    r->allocator = engine->allocator;
    r->text = "";
    return r;
}

const UriTextRange& rangeOf(const UriRecord& r, uint32_t selector, bool& known) {
    static const UriTextRange none;
    known = true;
    switch (selector) {
    case kUriScheme: return r.scheme;
    case kUriAuthority: return r.authority;
    case kUriHost: return r.host;
    case kUriUserInfo: return r.userInfo;
    case kUriPort: return r.port;
    case kUriPath: return r.path;
    case kUriQuery: return r.query;
    case kUriFragment: return r.fragment;
    default: known = false; return none;
    }
}

}  // namespace

// --- Engine -----------------------------------------------------------------------------------------

bool uriEngineCreate(UriEngine*& engine, const UriAllocator& allocator) {
    engine = nullptr;
    if (!allocator.allocate || !allocator.free) return false;
    void* block = allocator.allocate(sizeof(UriEngine));
    if (!block) return false;
    engine = static_cast<UriEngine*>(block);
    engine->allocator = allocator;
    return true;
}

void uriEngineDestroy(UriEngine*& engine) {
    if (!engine) return;
    void (*release)(void*) = engine->allocator.free;
    release(engine);
    engine = nullptr;
}

bool uriCreateEmpty(const UriEngine* engine, UriRecord*& out) {
    out = engine ? newRecord(engine) : nullptr;
    return out != nullptr;
}

bool uriParse(const UriEngine* engine, UriRecord*& out, const char* text, uint32_t length, bool copy) {
    out = nullptr;
    if (!engine || (!text && length)) return false;
    UriRecord* r = newRecord(engine);
    if (!r) return false;
    if (copy && length) {
        char* buffer = static_cast<char*>(engine->allocator.allocate(length));
        if (!buffer) {
            uriFree(r);
            return false;
        }
        std::memcpy(buffer, text, length);
        r->text = buffer;
        r->ownsText = 1;
    } else if (text) {
        r->text = text;
    }
    r->textLength = length;
    if (!parseInto(*r)) {
        uriFree(r);
        return false;
    }
    out = r;
    return true;
}

bool uriCopy(const UriEngine* engine, const UriRecord* source, UriRecord*& out) {
    out = nullptr;
    if (!engine || !source) return false;
    return uriParse(engine, out, source->text, source->textLength, true);
}

void uriFree(UriRecord* record) {
    if (!record) return;
    void (*release)(void*) = record->allocator.free;
    if (record->ownsText) release(const_cast<char*>(record->text));
    release(record);
}

bool uriGetComponent(const UriRecord* record, const char*& text, uint32_t& length, uint32_t selector) {
    text = nullptr;
    length = 0;
    if (!record) return false;
    if (selector == kUriWhole) {
        text = record->text;
        length = record->textLength;
        return length != 0;
    }
    bool known = false;
    const UriTextRange& r = rangeOf(*record, selector, known);
    if (!known) return false;
    text = r.text;
    length = r.length;
    return length != 0;
}

bool uriRemoveDotSegments(const UriEngine* engine, UriRecord* target, UriTextRange path, char*& scratch) {
    scratch = nullptr;
    if (!engine || !target) return false;
    const size_t size = path.length ? path.length : 1;
    char* out = static_cast<char*>(engine->allocator.allocate(size));
    if (!out) return false;
    scratch = out;
    const char* s = path.text;
    size_t n = path.length;
    size_t o = 0;
    auto starts = [&](const char* prefix, size_t k) { return n >= k && std::memcmp(s, prefix, k) == 0; };
    auto dropLastSegment = [&] {
        while (o > 0 && out[o - 1] != '/') --o;
        if (o > 0) --o;
    };
    while (n > 0) {
        if (starts("../", 3)) {
            s += 3, n -= 3;
        } else if (starts("./", 2)) {
            s += 2, n -= 2;
        } else if (starts("/./", 3)) {
            s += 2, n -= 2;
        } else if (n == 2 && starts("/.", 2)) {
            out[o++] = '/';
            n = 0;
        } else if (starts("/../", 4)) {
            s += 3, n -= 3;
            dropLastSegment();
        } else if (n == 3 && starts("/..", 3)) {
            dropLastSegment();
            out[o++] = '/';
            n = 0;
        } else if ((n == 1 && s[0] == '.') || (n == 2 && starts("..", 2))) {
            n = 0;
        } else {
            size_t k = s[0] == '/' ? 1 : 0;
            while (k < n && s[k] != '/') ++k;
            std::memcpy(out + o, s, k);
            o += k;
            s += k, n -= k;
        }
    }
    target->path = UriTextRange{out, uint32_t(o)};
    return true;
}

bool uriRecompose(const UriEngine* engine, UriRecord* r) {
    if (!engine || !r) return false;
    const uint64_t length = (r->scheme.length ? r->scheme.length + 1ull : 0) +
                            (r->authority.length ? r->authority.length + 2ull : 0) + r->path.length +
                            (r->query.length ? r->query.length + 1ull : 0) +
                            (r->fragment.length ? r->fragment.length + 1ull : 0);
    if (length > 0xFFFFFFFFull) return false;
    char* buffer = static_cast<char*>(engine->allocator.allocate(length ? size_t(length) : 1));
    if (!buffer) return false;
    char* p = buffer;
    auto put = [&](const UriTextRange& from, UriTextRange& to) {
        if (from.length) std::memcpy(p, from.text, from.length);
        to = UriTextRange{p, from.length};
        p += from.length;
    };
    UriRecord next = *r;
    clearComponents(next);
    if (r->scheme.length) {
        put(r->scheme, next.scheme);
        *p++ = ':';
    }
    if (r->authority.length) {
        *p++ = '/';
        *p++ = '/';
        put(r->authority, next.authority);
    }
    put(r->path, next.path);  // present, even when empty
    if (r->query.length) {
        *p++ = '?';
        put(r->query, next.query);
    }
    if (r->fragment.length) {
        *p++ = '#';
        put(r->fragment, next.fragment);
    }
    if (r->ownsText) r->allocator.free(const_cast<char*>(r->text));
    next.text = buffer;
    next.textLength = uint32_t(length);
    next.ownsText = 1;
    *r = next;
    return true;
}

bool uriResolve(const UriEngine* engine, UriRecord*& out, const UriRecord* base, const char* reference,
                uint32_t length) {
    out = nullptr;
    if (!engine || !base) return false;
    UriRecord* ref = nullptr;
    if (!uriParse(engine, ref, reference, length, false)) return false;
    UriRecord* t = newRecord(engine);
    char* merged = nullptr;
    char* dotFree = nullptr;
    bool ok = t != nullptr;
    auto removeDots = [&](UriTextRange path) { ok = ok && uriRemoveDotSegments(engine, t, path, dotFree); };
    if (ok) {
        if (ref->scheme.length) {
            t->scheme = ref->scheme;
            t->authority = ref->authority;
            t->query = ref->query;
            removeDots(ref->path);
        } else if (ref->authority.length) {
            t->authority = ref->authority;
            t->query = ref->query;
            removeDots(ref->path);
            t->scheme = base->scheme;
        } else {
            if (ref->path.length == 0) {
                t->path = base->path;
                t->query = ref->query.length ? ref->query : base->query;
            } else if (ref->path.text[0] == '/') {
                removeDots(ref->path);
                t->query = ref->query;
            } else {
                // Merge: the base path up to its last "/" (or "/" for an authority with an empty path).
                uint32_t keep = 0;
                const bool rootOnly = base->authority.length && base->path.length == 0;
                if (!rootOnly)
                    for (uint32_t i = base->path.length; i > 0; --i)
                        if (base->path.text[i - 1] == '/') {
                            keep = i;
                            break;
                        }
                const uint64_t size = uint64_t(rootOnly ? 1 : keep) + ref->path.length;
                merged = size <= 0xFFFFFFFFull ? static_cast<char*>(engine->allocator.allocate(size_t(size)))
                                               : nullptr;
                if (!merged) {
                    ok = false;
                } else {
                    if (rootOnly)
                        merged[0] = '/';
                    else if (keep)
                        std::memcpy(merged, base->path.text, keep);
                    std::memcpy(merged + (rootOnly ? 1 : keep), ref->path.text, ref->path.length);
                    removeDots(UriTextRange{merged, uint32_t(size)});
                }
                t->query = ref->query;
            }
            t->authority = base->authority;
            t->scheme = base->scheme;
        }
        t->fragment = ref->fragment;
        ok = ok && uriRecompose(engine, t);
    }
    if (merged) engine->allocator.free(merged);
    if (dotFree) engine->allocator.free(dotFree);
    uriFree(ref);
    if (!ok) {
        if (t) {
            // The components point into other buffers: only the record goes.
            if (!t->ownsText) t->text = nullptr;
            uriFree(t);
        }
        return false;
    }
    out = t;
    return true;
}

// --- The process-wide engine ----------------------------------------------------------------------

namespace {

CKPLSpinLock g_uriLock;
int32_t g_uriUsers = 0;
std::atomic<UriEngine*> g_uriEngine{nullptr};

void* crtAllocate(size_t size) { return std::malloc(size); }
void* crtReallocate(void* block, size_t size) { return std::realloc(block, size); }
void crtFree(void* block) { std::free(block); }

}  // namespace

bool initUri() {
    CKPLSpinLockGuard guard(g_uriLock);
    if (g_uriUsers != 0) {
        ++g_uriUsers;
        return true;
    }
    UriEngine* engine = nullptr;
    if (!uriEngineCreate(engine, UriAllocator{&crtAllocate, &crtReallocate, &crtFree})) return false;
    g_uriEngine.store(engine, std::memory_order_release);
    g_uriUsers = 1;
    return true;
}

void finishUri() {
    CKPLSpinLockGuard guard(g_uriLock);
    if (g_uriUsers == 0) {
        reportWarningMessage("KPL::finishUri", "Unbalanced finishUri()!!");
        return;
    }
    if (--g_uriUsers == 0) {
        UriEngine* engine = g_uriEngine.exchange(nullptr, std::memory_order_acq_rel);
        uriEngineDestroy(engine);
    }
}

const UriEngine* currentUriEngine() noexcept { return g_uriEngine.load(std::memory_order_acquire); }

// --- CUri -------------------------------------------------------------------------------------------

void CUri::warnInvalid() const {
    const std::string message = "Encountered invalid URI : " + std::string(m_text.data(), m_text.size());
    reportWarningMessage("KPL::CUri::CUri", message.c_str());
}

CUri::CUri() {
    m_valid = uriCreateEmpty(currentUriEngine(), m_record);
    if (!m_valid) warnInvalid();
}

CUri::CUri(const KPLSysString& text) : m_text(text) {
    m_valid = m_text.size() <= 0xFFFFFFFFu &&
              uriParse(currentUriEngine(), m_record, m_text.data(), uint32_t(m_text.size()), false);
    if (!m_valid) warnInvalid();
}

CUri::CUri(const KPLSysString& reference, const CUri& base) : m_text(reference) {
    const UriEngine* engine = currentUriEngine();
    const uint32_t length = uint32_t(m_text.size());
    if (m_text.size() > 0xFFFFFFFFu) {
        m_valid = false;
    } else if (base.m_valid && base.m_record && base.m_record->path.text) {
        m_valid = uriResolve(engine, m_record, base.m_record, m_text.data(), length);
    } else {
        m_valid = uriParse(engine, m_record, m_text.data(), length, false);
    }
    if (!m_valid) warnInvalid();
}

CUri::CUri(const CUri& other) : m_text(other.m_text) {
    if (other.m_record) {
        m_valid = uriCopy(currentUriEngine(), other.m_record, m_record);
        if (!m_valid) warnInvalid();
    }
}

CUri& CUri::operator=(const CUri& other) {
    if (this != &other) {
        m_text = other.m_text;
        uriFree(m_record);
        m_record = nullptr;
        m_valid = false;
        if (other.m_record) {
            m_valid = uriCopy(currentUriEngine(), other.m_record, m_record);
            if (!m_valid) warnInvalid();
        }
    }
    return *this;
}

CUri::~CUri() { uriFree(m_record); }

bool CUri::component(uint32_t selector, KPLSysString& out) const {
    if (!m_valid || !m_record) return false;
    const char* text = nullptr;
    uint32_t length = 0;
    if (!uriGetComponent(m_record, text, length, selector)) return false;
    out.assign(text, length);
    return true;
}

bool CUri::getScheme(KPLSysString& out) const { return component(kUriScheme, out); }
bool CUri::getPath(KPLSysString& out) const { return component(kUriPath, out); }
bool CUri::getFragment(KPLSysString& out) const { return component(kUriFragment, out); }

}  // namespace KPL
