// The tool's calls bound to the SDK. The root object is a class factory with
// the stream and DOM classes and a session over it (the colour manager
// comes with the DOM classes). Document input and the GPU renderer object
// are not part of the SDK yet: asking for them is refused with error 100.
#include "dombase.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "toolconsole.h"
#include "toolsdk.h"

namespace {

constexpr const char* kPlace = "tool\\sdkbinding";

class CSdkToolRoot : public IToolRoot {
public:
    explicit CSdkToolRoot(FILE* err) : m_err(err) {
        m_factory = KPL::createClassFactory();
        KPL::registerStreamClasses(m_factory.get());
        KPL::registerDOMClasses(m_factory.get());
        m_session = KPL::createSession(m_factory.get());
    }

    KPL::IKPLClassFactory* getClassFactory() override { return m_factory.get(); }
    KPL::shared_ptr<KPL::ISession> getSession() override { return m_session; }

    KPL::shared_ptr<IToolInput> createInput(int32_t format) override {
        refuseUnsupported(m_err, kPlace, __LINE__,
                          "Document input (format " + std::to_string(format) + ") is not available yet");
    }
    KPL::shared_ptr<IToolRenderer> createRenderer(int32_t) override {
        refuseUnsupported(m_err, kPlace, __LINE__, "The GPU renderer is not available yet");
    }
    void enumerateGpuDevices(KPL::CKPLVector<TulnOrvo::CVornGpuDeviceInfo, 1>& devices) override {
        devices.clear();
    }

private:
    FILE* m_err;
    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    KPL::shared_ptr<KPL::ISession> m_session;
};

}  // namespace

KPL::shared_ptr<IToolRoot> createSdkToolRoot(FILE* err) { return KPL::makeObject<CSdkToolRoot>(err); }
