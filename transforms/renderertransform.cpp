// The stand-in of the CPU renderer transform: its option and a query that
// finds nothing to rasterise.
#include "renderertransform.h"

#include "kplerror.h"
#include "kpllock.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "transforms\\renderertransform";

class CRendererTransform : public IRendererTransform {
public:
    explicit CRendererTransform(KPL::IKPLClassFactory* root) : m_root(root) {}

    void setRenderTransparency(bool on) override {
        KPL::CKPLLock lock(m_lock);
        m_renderTransparency = on;
    }
    bool getRenderTransparency() const override {
        KPL::CKPLLock lock(m_lock);
        return m_renderTransparency;
    }
    bool needsRendering(const KPL::shared_ptr<KPL::IDOMNode>& node) override {
        if (!node) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        KPL::CKPLLock lock(m_lock);
        return false;
    }

private:
    KPL::shared_ptr<KPL::IKPLClassFactory> m_root;
    mutable KPL::CKPLCriticalSection m_lock;
    bool m_renderTransparency = false;
};

}  // namespace

KPL::shared_ptr<IRendererTransform> IRendererTransform::create(KPL::IKPLClassFactory* root) {
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return KPL::makeObject<CRendererTransform>(root);
}

}  // namespace TulnOrvo
