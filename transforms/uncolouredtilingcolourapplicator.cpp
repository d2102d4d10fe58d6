// The uncoloured tiling colour applicator: null brushes of a pattern cell
// become one solid brush of the pattern's colour.
#include "uncolouredtilingcolourapplicator.h"

#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Recolours a pattern cell by replacing null brushes in glyph fills, path fills and path strokes
// with a single solid brush. An object is made either through
// IUncolouredTilingColourApplicator::create or through the registered factory function followed by
// init, and both ways end in setUp, which builds the brush and fixes the overprint choice. The
// node methods pass their brushes to brushStep, and transformNullBrush supplies the shared brush.
// Nodes are edited in place and returned as the result, with overprint switched on where a brush
// step reported a change.
constexpr const char* kPlace = "transforms\\uncolouredtilingcolourapplicator";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

class CUncolouredTilingColourApplicator : public CTransformCommon<IUncolouredTilingColourApplicator>,
                                          public IKPLObject {
    using Base = CTransformCommon<IUncolouredTilingColourApplicator>;

public:
    // The factory is the one a class-factory creation came through.
    explicit CUncolouredTilingColourApplicator(IKPLClassFactory* factory = nullptr) : m_creator(factory) {}

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams& record) override {
        auto* data = dynamic_cast<const Data*>(&record);
        // A dynamic_cast of a null pointer gives null, so an object made without a factory returns
        // false here, as does a record of another type. A null colour in a fitting record leaves
        // through fail in setUp instead.
        auto* root = dynamic_cast<ITulnOrvo*>(m_creator);
        if (!data || !root) return false;
        setUp(shared_ptr<ITulnOrvo>(root), data->colour, data->overprint, data->abort);
        return true;
    }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void setUp(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IDOMColor>& colour, bool overprint,
               const shared_ptr<IAbort>& abort) {
        if (!colour) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(root.get()), abort);
        // Built once per setUp; every null brush replaced later receives this same object, not a
        // copy.
        m_colourBrush = IDOMSolidColorBrush::create(classFactory, colour, 1.0f);
        m_overprint = overprint;
        stateInCacheKey = false;
        // transformNullBrush ignores its state argument and gives the same brush for fill and
        // stroke, so the replacement does not vary with any of these conditions.
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        // With and without overprint never share results; the colour is the
        // cache's own concern (every applicator has its own).
        identitySeed = transformIdentitySeed("IUncolouredTilingColourApplicator");
        const uint8_t option = overprint ? 1 : 0;
        hashData64(&option, 1, &identitySeed);
        updateIdentityHash();
    }

    void transformNullBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMNullBrush>&,
                            const CTransformState&) override {
        // The brush stays empty until setUp has run, so a factory-made object used before a
        // successful init ends here.
        if (!m_colourBrush)
            transformFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: bad state in color applicator transform");
        out = m_colourBrush;
    }

    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override {
        poll(kPlace);
        *changed = false;
        if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS);
        // The copied pointer still refers to the caller's node, so setFill changes that node
        // itself and out hands the same one back.
        const shared_ptr<IDOMGlyphs> g = glyphs;
        // Only the fill takes the colour; the mask, clip and font stay.
        if (brushStep([&] { return g->getFill(); }, [&](const shared_ptr<IDOMBrush>& b) { g->setFill(b); },
                      eBrushUsageFill, state)) {
            *changed = true;
            // Overprint is raised here but not cleared: with m_overprint false the node keeps the
            // setting it came with.
            if (m_overprint) g->setOverprint(true);
        }
        out = g;
    }

    void transformPathNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMPathNode>& path, bool* changed,
                           const CTransformState& state) override {
        poll(kPlace);
        *changed = false;
        if (!path) fail(KPL_ERR_BAD_ARGUMENTS);
        const shared_ptr<IDOMPathNode> p = path;
        // Fill and stroke are judged apart. If the fill step reports a change and the stroke step
        // does not, *changed is true but only the fill gets overprint.
        if (brushStep([&] { return p->getFill(); }, [&](const shared_ptr<IDOMBrush>& b) { p->setFill(b); },
                      eBrushUsageFill, state)) {
            *changed = true;
            if (m_overprint) p->setFillOverprint(true);
        }
        if (brushStep([&] { return p->getStroke(); }, [&](const shared_ptr<IDOMBrush>& b) { p->setStroke(b); },
                      eBrushUsageStroke, state)) {
            *changed = true;
            if (m_overprint) p->setStrokeOverprint(true);
        }
        out = p;
    }

private:
    // Read by init alone, so the factory must live until then. It is null on the create route,
    // which calls setUp directly.
    IKPLClassFactory* m_creator;  // not counted
    shared_ptr<IDOMSolidColorBrush> m_colourBrush;
    bool m_overprint = false;
};

// The record is ignored here; the object comes back without a brush and takes its colour in init.
shared_ptr<IKPLObject> createApplicator(const CClassParams*, IKPLClassFactory* factory) {
    return makeObject<CUncolouredTilingColourApplicator>(factory);
}

}  // namespace

shared_ptr<IUncolouredTilingColourApplicator> IUncolouredTilingColourApplicator::create(
    const shared_ptr<ITulnOrvo>& root, const shared_ptr<IDOMColor>& colour, bool overprint,
    const shared_ptr<IAbort>& abort) {
    // Stops before an object is built; setUp repeats the test because init reaches it too.
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CUncolouredTilingColourApplicator> applicator = makeObject<CUncolouredTilingColourApplicator>();
    applicator->setUp(root, colour, overprint, abort);
    return applicator;
}

void registerTransformClasses(IKPLClassFactory* factory) {
    if (!factory) fail(KPL_ERR_BAD_ARGUMENTS);
    factory->registerClass(IUncolouredTilingColourApplicator::classID, &createApplicator);
}

}  // namespace TulnOrvo
