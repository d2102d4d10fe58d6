// Property values and qualified names.
#pragma once

#include <cstdint>

#include "kplobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {

// An XML namespace declaration: a prefix and a URI, two UTF-8 texts (the DOM
// core implements it). Each operation answers whether the text could be
// read or stored; the DOM's namespace class always answers true.
class IKPLNamespace : public virtual IRCObject {
public:
    virtual bool getPrefix(KPLSysString& prefix) const = 0;
    virtual bool setPrefix(std::string_view prefix) = 0;
    virtual bool getUri(KPLSysString& uri) const = 0;
    virtual bool setUri(std::string_view uri) = 0;

    // The two texts as wide strings (empty when they cannot be read).
    KPLString getURI() const {
        KPLSysString s;
        return getUri(s) ? toKPLString(s) : KPLString();
    }
    KPLString getPrefix() const {
        KPLSysString s;
        return getPrefix(s) ? toKPLString(s) : KPLString();
    }
};

// A qualified name: namespace (may be null) and wide local name.
class CQName {
public:
    CQName() = default;
    CQName(const shared_ptr<IKPLNamespace>& ns, std::u16string_view localName) : m_ns(ns), m_local(localName) {}
    CQName(const shared_ptr<IKPLNamespace>& ns, std::string_view utf8LocalName);

    const shared_ptr<IKPLNamespace>& getNamespace() const { return m_ns; }
    const KPLString& getLocalName() const { return m_local; }
    bool isEmpty() const { return !m_ns && m_local.empty(); }
    // "prefix:local", or the local name alone without a namespace.
    KPLString toString() const;
    bool operator==(const CQName& o) const;

private:
    shared_ptr<IKPLNamespace> m_ns;
    KPLString m_local;
};

// The property value variant.
class PValue {
public:
    enum Tag : uint8_t {
        kEmpty = 0,
        kBool = 1,
        kInt = 2,
        kDouble = 3,
        kString = 4,
        kPointer = 5,
        kObject = 6,     // an SDK object (IKPLObject)
        kQName = 7,
        kReference = 8,  // any reference-counted object
        kStringVector = 9,
    };
    // The extra word of a string vector in XMP use.
    enum VectorKind : uint32_t { kNone = 0, kAlt = 1, kBag = 2, kSeq = 3 };

    PValue() noexcept {}
    explicit PValue(bool v) : m_tag(kBool) { m_u.b = v; }
    explicit PValue(int32_t v) : m_tag(kInt) { m_u.i = v; }
    explicit PValue(double v) : m_tag(kDouble) { m_u.d = v; }
    explicit PValue(std::u16string_view s);
    explicit PValue(const KPLString& s) : PValue(std::u16string_view(s)) {}
    explicit PValue(const char16_t* s) : PValue(std::u16string_view(s)) {}
    // Wide string from UTF-8 text (empty when not valid UTF-8).
    explicit PValue(const KPLSysString& utf8);
    explicit PValue(void* p) : m_tag(kPointer) { m_u.p = p; }
    explicit PValue(const shared_ptr<IKPLObject>& o);
    explicit PValue(const shared_ptr<IRCObject>& o);
    explicit PValue(const CQName& q);
    PValue(const CKPLVector<KPLString>& v, uint32_t kind);
    PValue(const PValue& o);
    PValue(PValue&& o) noexcept;
    PValue& operator=(const PValue& o);
    PValue& operator=(PValue&& o) noexcept;
    ~PValue() { clear(); }

    Tag getTag() const noexcept { return m_tag; }
    bool isEmpty() const noexcept { return m_tag == kEmpty; }
    void clear() noexcept;

    // Flags are true only for a boolean value whose byte is not 0.
    bool getBool() const noexcept { return m_tag == kBool && m_u.b; }
    int32_t getInt() const noexcept { return m_tag == kInt ? m_u.i : 0; }
    double getDouble() const noexcept { return m_tag == kDouble ? m_u.d : (m_tag == kInt ? m_u.i : 0.0); }
    void* getPointer() const noexcept { return m_tag == kPointer ? m_u.p : nullptr; }
    // The wide string of a string value, else empty.
    KPLString getString() const;
    // The object of an object or reference value, else empty.
    shared_ptr<IRCObject> getObject() const;
    shared_ptr<IKPLObject> getKPLObject() const;
    CQName getQName() const;
    const CKPLVector<KPLString>* getStringVector() const noexcept;
    uint32_t getVectorKind() const noexcept { return m_tag == kStringVector ? m_extra : 0; }
    // The decimal text of an integer value (empty for others).
    KPLString toIntString() const;

    bool operator==(const PValue& o) const;

private:
    void copyFrom(const PValue& o);
    Tag m_tag = kEmpty;
    uint32_t m_extra = 0;
    union U {
        bool b;
        int32_t i;
        double d;
        void* p;
        KPLString* s;
        IRCObject* o;  // counted
        CQName* q;
        CKPLVector<KPLString>* v;
    } m_u{};
};

}  // namespace KPL
