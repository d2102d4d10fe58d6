// The link scanner: records link targets and destination nodes page by page
// while the walk passes over the content unchanged.
#include "linkscanner.h"

#include "domtarget.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Collects the links of each page, and the rectangles of nodes that carry a user value, during a
// walk that must not change anything. The overrides for canvases, glyphs and paths hand their link
// targets to record, which fills a list for the page in progress. When transform comes back from a
// fixed page node, that list is filed and the page count goes up. Page numbers come from this
// count alone, so pages have to be walked or skipped in document order.
constexpr const char* kPlace = "transforms\\linkscanner";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// The rectangle mapped through the matrix, translation included; an empty one stays empty.
RectTmpl<double> mapped(RectTmpl<double> r, const CTransformMatrix<double>& m) {
    m.transformRect(r);
    return r;
}

class CLinkScannerTransform : public CTransformCommon<ILinkScannerTransform> {
    using Base = CTransformCommon<ILinkScannerTransform>;

public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        // No result cache: a form drawn on several pages is walked on each,
        // so every page's entry lists the links it shows.
        useResultCache = false;
        // The recorded rectangles are mapped through the state's transform, so the same node at
        // another place or scale gives another result.
        dependsOnScale = dependsOnTranslation = stateInCacheKey = true;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = false;
        dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        identitySeed = transformIdentitySeed("ILinkScannerTransform");
        updateIdentityHash();
    }

    // Keeps the list index equal to the page index. After walking page 0, skipping page 1 and
    // walking page 2, the links of page 2 are at index 2 and index 1 is empty.
    void skipPage() override {
        ++m_pageCount;
        m_pageLinks.emplace_back();
    }
    // Returned by value, so what the caller holds does not change when further pages are scanned.
    std::map<uint64_t, CTargetInfo> getTargets() const override { return m_targets; }
    PageLinks getLinks() const override { return m_pageLinks; }

    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& state) override {
        poll(kPlace);
        bool local = false;
        // The caller may pass null, but the check after the walk needs a flag to look at.
        bool* c = changed ? changed : &local;
        *c = false;
        Base::transform(out, node, c, walkChildren, state);
        // A changed or absent result means that the walk altered the content, which breaks the
        // contract of a scanner.
        if (!out || *c) fail(KPL_ERR_UNDEFINED);
        // A user value marks a possible destination. The pointer serves as a number and is not
        // followed; if the same value turns up again, the later node replaces the earlier entry.
        if (void* value = out->getUserValue()) {
            CTargetInfo target;
            target.pageIndex = m_pageCount;
            target.rect = mapped(out->getBounds(true, true), state.transform);
            m_targets[uint64_t(reinterpret_cast<uintptr_t>(value))] = target;
        }
        // Comes after the destination step above, so that a page node which is itself a
        // destination is recorded under its own index and not the next one. Clearing the list
        // keeps these links out of the following page.
        if (out->getNodeType() == eDOMFixedPageNode) {
            m_pageLinks.push_back(m_currentLinks);
            m_currentLinks.clear();
            ++m_pageCount;
        }
    }
    // The brush is returned without being entered, so links in content drawn by a brush are not
    // collected.
    void transformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& brush, int32_t,
                        const CTransformState&) override {
        poll(kPlace);
        out = brush;
    }
    void transformCanvas(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMCanvas>& canvas, bool* changed,
                         bool walkChildren, const CTransformState& state) override {
        poll(kPlace);
        bool local = false;
        bool* c = changed ? changed : &local;
        Base::transformCanvas(out, canvas, c, walkChildren, state);
        if (!out || *c) fail(KPL_ERR_UNDEFINED);
        // After the links inside it.
        if (shared_ptr<IDOMTarget> target = canvas->getLinkTarget()) record(target, canvas, state);
    }
    void transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override {
        poll(kPlace);
        if (changed) *changed = false;
        out = glyphs;
        if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS);
        if (shared_ptr<IDOMTarget> target = glyphs->getLinkTarget()) record(target, glyphs, state);
    }
    void transformPathNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMPathNode>& path, bool* changed,
                           const CTransformState& state) override {
        if (changed) *changed = false;
        out = path;
        if (!path) fail(KPL_ERR_BAD_ARGUMENTS);
        if (shared_ptr<IDOMTarget> target = path->getLinkTarget()) record(target, path, state);
    }

private:
    // Turns one target into a link entry for the page in progress. A kind that is not handled, or
    // a target that does not cast to its kind, is dropped without an error, since the content
    // itself is still fine.
    void record(const shared_ptr<IDOMTarget>& target, const shared_ptr<IDOMNode>& node, const CTransformState& state) {
        if (!target || !node) fail(KPL_ERR_UNDEFINED);
        CLinkInfo link;
        switch (target->getTargetType()) {
            case eDOMTargetExternal: {
                auto external = objectCast<IDOMExternalTarget>(target);
                if (!external) return;
                link.type = eLinkExternal;
                link.uri = KPLSysString(external->getAddress());
                link.isMap = external->getValue() != 0;
                break;
            }
            case eDOMTargetInternal: {
                auto internal = objectCast<IDOMInternalTarget>(target);
                // An internal link without a destination could match nothing, because transform
                // records only user values that are not null.
                if (!internal || !internal->getTarget()) return;
                link.type = eLinkInternal;
                // The same conversion from pointer to number as for the keys of m_targets, so the
                // two can be compared.
                link.targetId = uint64_t(reinterpret_cast<uintptr_t>(internal->getTarget()));
                break;
            }
            case eDOMTargetPage: {
                auto page = objectCast<IDOMPageTarget>(target);
                if (!page) return;
                link.type = eLinkPage;
                link.pageNumber = int32_t(page->getPageNumber());
                break;
            }
            default: return;
        }
        // Reached only by the cases that filled in the link; the rectangle is found the same way
        // for all of them.
        link.rect = mapped(node->getBounds(false, false), state.transform);
        m_currentLinks.push_back(link);
    }

    int32_t m_pageCount = 0;
    // Links of the page being walked, in the order they were met. A canvas comes after its
    // contents.
    CKPLVector<CLinkInfo, 1> m_currentLinks;
    PageLinks m_pageLinks;
    std::map<uint64_t, CTargetInfo> m_targets;
};

}  // namespace

shared_ptr<ILinkScannerTransform> ILinkScannerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                               const shared_ptr<IAbort>& abort) {
    shared_ptr<CLinkScannerTransform> t = makeObject<CLinkScannerTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
