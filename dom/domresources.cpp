// ICC profile resources.
#include "dombase.h"
#include "domcolorspace.h"
#include "dompaint.h"
#include "domresourceimpl.h"

namespace KPL {

using namespace paint;

namespace {

[[noreturn]] void resFail(int code, int line, const char* text = nullptr) { domFail(code, kResourcesPlace, line, text); }

class CDOMICCProfile : public CDOMResourceImpl<IDOMICCProfile> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMICCProfile; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMICCProfile> p = makeObject<CDOMICCProfile>();
        p->setFactory(factory);
        return p;
    }

    CClassID getClassID() const override { return classID(); }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        out.reset();
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    void getVersion(uint8_t& major, uint8_t& minor) override {
        CKPLLock lock(m_lock);
        if (!m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
        if (m_major || m_minor) {
            major = m_major;
            minor = m_minor;
            return;
        }
        Query q(*this);
        q.cm->getProfileVersion(q.space, m_major, m_minor);
        major = m_major;
        minor = m_minor;
    }
    uint32_t getProfileClass() override {
        CKPLLock lock(m_lock);
        Query q(*this);
        return q.cm->getDeviceClass(q.space);
    }
    uint32_t getColorSpaceSignature() override {
        CKPLLock lock(m_lock);
        if (!m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
        Query q(*this);
        return q.cm->getColorSpaceSignature(q.space);
    }
    uint32_t getPCS() override {
        CKPLLock lock(m_lock);
        Query q(*this);
        return q.cm->getPCSSignature(q.space);
    }
    bool isIntentSupported(int32_t intent, bool input) override {
        CKPLLock lock(m_lock);
        Query q(*this);
        return q.cm->isIntentSupported(q.space, intent, input);
    }
    KPLSysString getDescription() override {
        CKPLLock lock(m_lock);
        if (!m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
        Query q(*this);
        KPLSysString text;
        q.cm->getProfileDescription(q.space, text);
        return text;
    }

private:
    // The colour manager and a transient ICC-based space over this profile.
    struct Query {
        explicit Query(CDOMICCProfile& p) {
            cm = IColorManager::create(p.m_factory);
            if (!p.m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
            space = IDOMColorSpaceICCBased::create(p.m_factory, shared_ptr<IDOMICCProfile>(&p), nullptr);
        }
        shared_ptr<IColorManager> cm;
        shared_ptr<IDOMColorSpace> space;
    };

    void streamChanged() override { m_major = m_minor = 0; }

    uint8_t m_major = 0, m_minor = 0;
};

}  // namespace

shared_ptr<IDOMICCProfile> IDOMICCProfile::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                                  uint64_t length, const KPLSysString& name) {
    if (!factory || !stream) resFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.name = name;
    record.stream = stream;
    record.length = length;
    if (length == 0) {
        if (auto ra = dynamicCast<IRAInputStream>(stream)) {
            if (!ra->tryOpen()) resFail(KPL_ERR_GENERAL, __LINE__, "Unable to open ICC profile stream");
            const int64_t n = ra->getLength();
            ra->close();
            if (n < 0) resFail(KPL_ERR_GENERAL, __LINE__, "Unable to determine profile length");
            record.length = uint64_t(n);
        } else {
            if (!stream->tryOpen()) resFail(KPL_ERR_FILE_NOT_FOUND, __LINE__);
            uint64_t total = 0;
            for (;;) {
                const int64_t skipped = stream->skip(1024);
                if (skipped < 0) {
                    stream->close();
                    resFail(KPL_ERR_IO, __LINE__);
                }
                if (skipped == 0) break;
                total += uint64_t(skipped);
            }
            stream->close();
            record.length = total;
        }
    }
    shared_ptr<IDOMICCProfile> profile = createInstance<IDOMICCProfile>(factory);
    if (!profile) resFail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (!profile->init(record)) resFail(KPL_ERR_UNDEFINED, __LINE__);
    return profile;
}

void registerResourceClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMICCProfile::classID(), &CDOMICCProfile::createObject);
}

}  // namespace KPL
