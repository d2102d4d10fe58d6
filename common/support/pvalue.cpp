/*
 * Holds one value of a run-time type in a tagged union, along with the qualified name type that
 * such a value can carry. Strings, names and string vectors are heap copies owned by the value,
 * while objects and references are counted through addRef and release. The tag says which union
 * member is live, so copying, clearing and comparing all switch on it, and the getters here return
 * an empty result when it does not match. A move empties its source, so a payload keeps one owner.
 */
#include "pvalue.h"

#include <cstdio>

namespace KPL {

CQName::CQName(const shared_ptr<IKPLNamespace>& ns, std::string_view utf8LocalName)
    : m_ns(ns), m_local(toKPLString(utf8LocalName)) {}

KPLString CQName::toString() const {
    if (!m_ns) return m_local;
    KPLString s = m_ns->getPrefix();
    s += u':';
    s += m_local;
    return s;
}

// Prefixes play no part: two names are equal when their local parts match and their namespaces are
// the same object or have equal URIs. A name without a namespace equals only another name without
// one.
bool CQName::operator==(const CQName& o) const {
    if (m_local != o.m_local) return false;
    if (m_ns == o.m_ns) return true;
    if (!m_ns || !o.m_ns) return false;
    return m_ns->getURI() == o.m_ns->getURI();
}

PValue::PValue(std::u16string_view s) : m_tag(kString) { m_u.s = new KPLString(s.data(), s.size()); }

PValue::PValue(const KPLSysString& utf8) : m_tag(kString) { m_u.s = new KPLString(toKPLString(utf8)); }

PValue::PValue(const shared_ptr<IKPLObject>& o) {
    if (o) {
        m_tag = kObject;
        IRCObject* rc = o.get();
        rc->addRef();
        m_u.o = rc;
    }
}

PValue::PValue(const shared_ptr<IRCObject>& o) {
    if (o) {
        m_tag = kReference;
        o->addRef();
        m_u.o = o.get();
    }
}

PValue::PValue(const CQName& q) : m_tag(kQName) { m_u.q = new CQName(q); }

PValue::PValue(const CKPLVector<KPLString>& v, uint32_t kind) : m_tag(kStringVector), m_extra(kind) {
    m_u.v = new CKPLVector<KPLString>(v);
}

PValue::PValue(const PValue& o) { copyFrom(o); }

PValue::PValue(PValue&& o) noexcept : m_tag(o.m_tag), m_extra(o.m_extra), m_u(o.m_u) {
    o.m_tag = kEmpty;
    o.m_u = U{};
}

PValue& PValue::operator=(const PValue& o) {
    if (this != &o) {
        // The copy is made first, so an allocation that throws leaves this value as it was; the
        // move that follows cannot throw.
        PValue copy(o);
        *this = std::move(copy);
    }
    return *this;
}

PValue& PValue::operator=(PValue&& o) noexcept {
    if (this != &o) {
        clear();
        m_tag = o.m_tag;
        m_extra = o.m_extra;
        m_u = o.m_u;
        o.m_tag = kEmpty;
        o.m_u = U{};
    }
    return *this;
}

void PValue::copyFrom(const PValue& o) {
    m_extra = o.m_extra;
    switch (o.m_tag) {
        case kString: m_u.s = new KPLString(*o.m_u.s); break;
        case kObject:
        case kReference:
            o.m_u.o->addRef();
            m_u.o = o.m_u.o;
            break;
        case kQName: m_u.q = new CQName(*o.m_u.q); break;
        case kStringVector: m_u.v = new CKPLVector<KPLString>(*o.m_u.v); break;
        default: m_u = o.m_u; break;
    }
    // The tag is set last, once the payload exists, so a throwing allocation cannot leave a tag
    // that claims one.
    m_tag = o.m_tag;
}

void PValue::clear() noexcept {
    switch (m_tag) {
        case kString: delete m_u.s; break;
        case kObject:
        case kReference: m_u.o->release(); break;
        case kQName: delete m_u.q; break;
        case kStringVector: delete m_u.v; break;
        default: break;
    }
    m_tag = kEmpty;
    m_extra = 0;
    m_u = U{};
}

KPLString PValue::getString() const { return m_tag == kString ? *m_u.s : KPLString(); }

shared_ptr<IRCObject> PValue::getObject() const {
    if (m_tag == kObject || m_tag == kReference) return shared_ptr<IRCObject>(m_u.o);
    return shared_ptr<IRCObject>();
}

shared_ptr<IKPLObject> PValue::getKPLObject() const {
    // A reference whose object does not implement IKPLObject makes the cast yield null, so the
    // result is empty although the value is not.
    if (m_tag == kObject || m_tag == kReference) return shared_ptr<IKPLObject>(dynamic_cast<IKPLObject*>(m_u.o));
    return shared_ptr<IKPLObject>();
}

CQName PValue::getQName() const { return m_tag == kQName ? *m_u.q : CQName(); }

const CKPLVector<KPLString>* PValue::getStringVector() const noexcept {
    return m_tag == kStringVector ? m_u.v : nullptr;
}

KPLString PValue::toIntString() const {
    if (m_tag != kInt) return KPLString();
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%d", m_u.i);
    return toKPLString(buf);
}

bool PValue::operator==(const PValue& o) const {
    if (m_tag != o.m_tag) return false;
    switch (m_tag) {
        case kEmpty: return true;
        case kBool: return m_u.b == o.m_u.b;
        case kInt: return m_u.i == o.m_u.i;
        case kDouble: return m_u.d == o.m_u.d;
        case kString: return *m_u.s == *o.m_u.s;
        case kPointer: return m_u.p == o.m_u.p;
        case kObject:
        case kReference: return m_u.o == o.m_u.o;
        case kQName: return *m_u.q == *o.m_u.q;
        // The kind given at construction counts too: equal strings under different kinds compare
        // unequal.
        case kStringVector: return m_extra == o.m_extra && *m_u.v == *o.m_u.v;
    }
    return false;
}

}  // namespace KPL
