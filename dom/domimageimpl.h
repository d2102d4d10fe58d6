// The template behind the DOM image classes: the resource template with the
// image-wide operations (the lazily made property store, the image type, the
// raw test, record-based copies).
#pragma once

#include "domimage.h"
#include "domresourceimpl.h"

namespace KPL {

template <class I>
class CDOMImageResourceImpl : public CDOMResourceImpl<I> {
public:
    shared_ptr<IDOMImageProperties> getImageProperties() override {
        CKPLLock lock(this->m_lock);
        if (!m_properties) CDOMImageProperties::create(m_properties);
        return m_properties;
    }
    int32_t getImageType() const override { return this->m_data.type; }
    bool isRawImage() const override {
        CKPLLock lock(this->m_lock);
        return getImageType() == eDITRaw;
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>&, const shared_ptr<IOutputStream>&,
                                                 const shared_ptr<IDOMImageProperties>&) override {
        throwKPLError(KPL_ERR_UNSUPPORTED, "dom\\domresources", __LINE__);
    }
    // A new image of the same class initialised with a copy of the record:
    // it shares the stream and the objects the record refers to.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(this->m_lock);
        out.reset();
        return factory && factory->createInstance(out, this->getClassID(), &this->m_data) && out;
    }

protected:
    // The hash kept once computed: compute adds to a running hash, false when
    // the image cannot be hashed. Under the lock.
    template <class F>
    bool hashOnce(uint64_t& hash, F&& compute) {
        CKPLLock lock(this->m_lock);
        if (this->m_cachedHash) {
            hash = this->m_cachedHash;
            return true;
        }
        uint64_t h = 0;
        if (!compute(h)) return false;
        hash = this->m_cachedHash = h;
        return true;
    }

private:
    shared_ptr<IDOMImageProperties> m_properties;
};

// Parts of registerImageClasses.
void registerPDFImageClasses(IKPLClassFactory* factory);
void registerDerivedImageClasses(IKPLClassFactory* factory);
void registerImageFilterClasses(IKPLClassFactory* factory);
void registerImagePropertiesClass(IKPLClassFactory* factory);

}  // namespace KPL
