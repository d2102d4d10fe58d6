// The entry of a Type 3 glyph procedure that paints in place (a coloured
// glyph, or one the device did not capture): what it paints is kept together
// while it runs, then joins the parent as it is, or inside the entry's group
// when it composites, so that the glyph's marks blend as one.
#include "checktransparency.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "tuln\\domdv\\domdvtext";

class CDomDvBuildcharType3GlyphState : public IDomDvBuildcharType3GlyphState {
public:
    static shared_ptr<CDomDvBuildcharType3GlyphState> create(CDomDvInstance* builder) {
        if (!builder || !builder->getDevice()) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        shared_ptr<CDomDvBuildcharType3GlyphState> s = makeObject<CDomDvBuildcharType3GlyphState>();
        s->m_factory = builder->getFactory();
        s->m_device = builder->getDevice();
        s->m_container = IDOMTransparencyGroup::create(s->m_factory, DomDvMatrix(), nullptr, 1.0f, nullptr, 1,
                                                       nullptr, false, false);
        if (!s->m_container) domdvFail(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        return s;
    }
    int32_t getKind() const override { return eDomDvBuildcharType3GlyphState; }
    shared_ptr<IDOMNode> getContainer() override {
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return m_container;
    }
    void finishInto(const shared_ptr<IDOMNode>& parent) override {
        if (!parent) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IDOMTransparencyGroup> container = std::move(m_container);
        if (!container->hasChildren()) return;
        // A lone transparency group already keeps the glyph's marks together.
        shared_ptr<IDOMNode> first = container->getFirstChild();
        const bool loneGroup = !first->getNextSibling() && first->getNodeType() == eDOMTransparencyGroupNode;
        bool composites = false;
        for (shared_ptr<IDOMNode> c = first; c && !composites; c = c->getNextSibling())
            composites = m_device->rendererNeedsContent(c);
        if (!loneGroup && composites) {
            parent->appendChild(container);
            return;
        }
        while (shared_ptr<IDOMNode> c = container->getFirstChild()) {
            container->extractChild(c);
            parent->appendChild(c);
        }
    }

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<CDomDevice> m_device;
    shared_ptr<IDOMTransparencyGroup> m_container;
};

}  // namespace

void CDomDvInstance::beginBuildcharType3Glyph() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    pushState(CDomDvBuildcharType3GlyphState::create(this));
}

void CDomDvInstance::endBuildcharType3Glyph() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (topState()->getKind() != eDomDvBuildcharType3GlyphState)
        domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, "Unexpected state when a Type 3 glyph ended");
    popState();
}

}  // namespace TulnOrvo
