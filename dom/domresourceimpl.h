// The template behind every stream-backed resource: its lock, its creation
// record, the class factory that made it and its cached hash.
#pragma once

#include "domresources.h"
#include "kplerror.h"
#include "kpllock.h"

namespace KPL {

template <class I>
class CDOMResourceImpl : public I {
public:
    // The creation function stores the factory before init.
    void setFactory(IKPLClassFactory* factory) {
        CKPLLock lock(m_lock);
        m_factory = factory;
        m_cachedHash = 0;
    }

    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const typename I::Data*>(&record);
        if (!r) return false;
        CKPLLock lock(m_lock);
        if (&r->name != &m_data.name) m_data.name = r->name;
        m_data.stream = r->stream;
        m_data.length = r->length;
        m_cachedHash = 0;
        copyRest(*r);
        return true;
    }

    shared_ptr<IInputStream> getStream() const override {
        CKPLLock lock(m_lock);
        if (!m_data.stream) return shared_ptr<IInputStream>();
        shared_ptr<IKPLObject> copy;
        if (!m_data.stream->clone(copy, m_factory) || !copy)
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, "dom\\domresources", __LINE__, "Unable to clone resource stream");
        return objectCast<IInputStream>(std::move(copy));
    }
    void setStream(const shared_ptr<IInputStream>& stream) override {
        CKPLLock lock(m_lock);
        m_data.stream = stream;
        m_data.length = 0;
        m_cachedHash = 0;
        streamChanged();
    }
    uint64_t getStreamLength() const override {
        CKPLLock lock(m_lock);
        return m_data.length;
    }
    const KPLSysString& getName() const override {
        CKPLLock lock(m_lock);
        return m_data.name;
    }
    void setName(const KPLSysString& name) override {
        CKPLLock lock(m_lock);
        if (&name != &m_data.name) m_data.name = name;
    }

    // The hash of the stream's content, kept once computed. (It overrides
    // the interface's hash where the interface is hashable.)
    virtual bool computeHash(uint64_t& hash) {
        CKPLLock lock(m_lock);
        if (m_cachedHash) {
            hash = m_cachedHash;
            return true;
        }
        shared_ptr<IInputStream> s = getStream();
        uint64_t h = 0;
        if (!s || !s->computeHash(h)) {
            m_cachedHash = 0;
            return false;
        }
        m_cachedHash = h;
        hash = h;
        return true;
    }

protected:
    virtual void copyRest(const typename I::Data&) {}
    virtual void streamChanged() {}

    mutable CKPLCriticalSection m_lock;
    typename I::Data m_data;
    IKPLClassFactory* m_factory = nullptr;
    uint64_t m_cachedHash = 0;
};

void registerResourceClasses(IKPLClassFactory* factory);

}  // namespace KPL
