// The renderer transform's page operation: the page content rendered when it
// needs it, and every annotation appearance that needs rendering replaced by
// its rendering over a copy of the page content beneath the annotation.
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "kplerror.h"
#include "pdfinteractive.h"
#include "pvalue.h"
#include "renderertransform-priv.h"
#include "tulnorvo.h"
#include "tulnpage.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Forwards the caller's __LINE__, so the error names the failed check rather than this helper. As
// it never returns, callers use the checked value straight after it.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kRendererPlace, line); }

// Start state for rendering a tree of its own: no clip in force, and a clip rectangle with the
// negative extents that this code reads as no area.
CTransformState plainState() {
    CTransformState s;
    s.hasClip = false;
    s.clipRect = RectTmpl<double>(0, 0, -1, -1);
    return s;
}

// Anything that is not a markup annotation counts as fully opaque, so the opacity test in
// collectAppearancesNeedingRendering never selects it.
float markupOpacity(const shared_ptr<IAnnotation>& annotation) {
    auto* markup = dynamic_cast<IMarkupAnnotation*>(annotation.get());
    return markup ? markup->getOpacity() : 1.0f;
}

}  // namespace

// Content is handled before annotations, because the appearances are composited over the content
// as the first step leaves it. Either step can be left out by its flag.
void CRendererTransform::transformPage(const shared_ptr<IPage>& page, bool transformContent,
                                       bool transformAnnotations) {
    if (!page) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Both states are read before getContent or edit can change them. The release at the end needs
    // them to tell content loaded here from content that was already loaded or now holds changes.
    const bool wasLoaded = page->isLoaded();
    bool edited = page->isEdited();
    shared_ptr<IDOMFixedPage> newContent;
    if (transformContent) {
        shared_ptr<IDOMFixedPage> content = page->getContent();
        if (needsRendering(content)) {
            content = page->edit();
            shared_ptr<IDOMNode> out;
            bool changed = false;
            transform(out, content, &changed, true, plainState());
            shared_ptr<IDOMFixedPage> result = objectCast<IDOMFixedPage>(out);
            if (!result) fail(KPL_ERR_UNDEFINED, __LINE__);
            page->setContent(result);
            edited = true;
            newContent = result;
        }
    }
    if (transformAnnotations) {
        bool renderTransparency = false;
        {
            // The lock covers just this read. One value then serves the collecting, the rendering
            // and the opacity reset, even if the parameters change meanwhile.
            CKPLLock lock(m_lock);
            renderTransparency = m_parameters.renderTransparency;
        }
        // The list is complete before the first replacement, because renderAppearance calls
        // setAppearance on the very annotations this walk goes through. The opacities are reset
        // after that loop, since renderAppearance still reads them.
        const CAppearanceList list = collectAppearancesNeedingRendering(page, renderTransparency);
        if (!list.empty()) {
            shared_ptr<IDOMFixedPage> pageContent = newContent ? newContent : page->getContent();
            for (const CAppearanceNeedingRendering& entry : list)
                renderAppearance(pageContent, entry, renderTransparency);
        }
        // The opacity now lives in the rendered appearances.
        if (renderTransparency)
            for (const shared_ptr<IAnnotation>& annotation : page->getAnnotations())
                if (auto* markup = dynamic_cast<IMarkupAnnotation*>(annotation.get())) markup->setOpacity(1.0f);
    }
    // Content loaded only for this operation goes again.
    if (!wasLoaded && !edited) page->releaseContent();
}

CRendererTransform::CAppearanceList CRendererTransform::collectAppearancesNeedingRendering(
    const shared_ptr<IPage>& page, bool renderTransparency) {
    CAppearanceList list;
    if (!page) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (const shared_ptr<IAnnotation>& annotation : page->getAnnotations()) {
        if (!annotation) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const float opacity = markupOpacity(annotation);
        for (const shared_ptr<IAnnotationAppearance>& appearance : annotation->getAppearances()) {
            if (!appearance) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            // With renderTransparency on, an opacity other than 1 selects the appearance whatever
            // its content holds; with it off, the content alone decides.
            const bool needed = (renderTransparency && opacity != 1.0f) || needsRendering(appearance->getContent());
            if (needed) list.push_back({appearance, annotation});
        }
    }
    return list;
}

// Lays a copy of the page content on a temporary page the size of the annotation's rectangle, puts
// the appearance on top, renders the page, and keeps just the top group's children as the new
// appearance.
void CRendererTransform::renderAppearance(const shared_ptr<IDOMFixedPage>& pageContent,
                                          const CAppearanceNeedingRendering& entry, bool renderTransparency) {
    if (!pageContent || !entry.appearance || !entry.annotation) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto* sdk = dynamic_cast<ITulnOrvo*>(m_root.get());
    if (!sdk || !m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    IKPLClassFactory* f = m_factory;
    shared_ptr<IDOMForm> appContent = entry.appearance->getContent();
    const RectTmpl<double> rect = entry.annotation->getRect();
    shared_ptr<IDOMForm> replacement;
    // A rectangle without area gives no page to render, so the appearance becomes a form with no
    // children.
    if (rect.width <= 0 || rect.height <= 0) {
        replacement = IDOMForm::create(f, CTransformMatrix<double>(), rect, nullptr);
    } else {
        shared_ptr<IDOMFixedPage> tempPage = IDOMFixedPage::create(f, rect.width, rect.height);
        // Shifts page coordinates so that the rectangle's corner lands on the temporary page's
        // origin: with rect.x = 200, content at x = 230 lands at 30.
        shared_ptr<IDOMGroup> backdrop = IDOMGroup::create(f, CTransformMatrix<double>(1, 0, 0, 1, -rect.x, -rect.y), nullptr);
        tempPage->appendChild(backdrop);
        const CTransformState state = CTransformState::forRootNode(pageContent);
        for (shared_ptr<IDOMNode> child = pageContent->getFirstChild(); child; child = child->getNextSibling())
            copyContentUnderRect(child, backdrop, state, rect);

        // The appearance's bounding box lands on (0, 0, w, h).
        const CTransformMatrix<double> m = appContent->getTransform();
        const RectTmpl<double> box = appContent->getBounds(true, true);
        if (box.width < 0 || box.height < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
        // Stays at its default when the box has no width or no height, which avoids a division by
        // zero. Otherwise, a box of (10, 20, 50, 40) for a 100 by 60 rectangle gives sx = 2, sy =
        // 1.5 and offsets -20 and -30, so corner (60, 60) lands on (100, 60).
        CTransformMatrix<double> fit;
        if (box.width > 0 && box.height > 0) {
            const double sx = rect.width / box.width, sy = rect.height / box.height;
            fit = CTransformMatrix<double>(sx, 0, 0, sy, -box.x * sx, -box.y * sy);
        }
        // The form's own transform applies first and the fit second; the other order would scale
        // and shift coordinates the box was not measured in.
        CTransformMatrix<double> c = m;
        c.postMultiply(fit);

        float opacity = 1.0f;
        // Without renderTransparency the opacity is not baked in here, and transformPage leaves it
        // on the annotation.
        if (renderTransparency) opacity = markupOpacity(entry.annotation);
        shared_ptr<IDOMGroup> wrapper = IDOMGroup::create(f, CTransformMatrix<double>(), nullptr);
        shared_ptr<IDOMGroup> inner;
        if (opacity == 1.0f)
            inner = IDOMGroup::create(f, c, nullptr);
        else
            inner = IDOMTransparencyGroup::create(f, c, nullptr, opacity, nullptr, kDOMBlendModeNormal, nullptr,
                                                  false, false);
        for (shared_ptr<IDOMNode> child = appContent->getFirstChild(); child; child = child->getNextSibling())
            child->cloneDeepInto(f, inner);
        wrapper->setProperty("Annotation", PValue(true));
        wrapper->setProperty("AnnotationState", PValue(true));
        wrapper->appendChild(inner);
        // Appended after the backdrop, so the wrapper is the page's last child; the search after
        // rendering relies on this order.
        tempPage->appendChild(wrapper);

        shared_ptr<IDOMNode> rendered;
        bool changed = false;
        transform(rendered, tempPage, &changed, true, plainState());
        if (!rendered) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IDOMNode> last = rendered->getLastChild();
        PValue mark;
        // The mark proves that the last child is the wrapper. Without this check, rendered
        // backdrop could end up inside the appearance.
        if (!objectCast<IDOMGroup>(last) || !last->getProperty("Annotation", mark)) fail(KPL_ERR_UNDEFINED, __LINE__);
        replacement = IDOMForm::create(f, CTransformMatrix<double>(), RectTmpl<double>(0, 0, rect.width, rect.height),
                                       nullptr);
        while (shared_ptr<IDOMNode> child = last->getFirstChild()) replacement->appendChild(last->extractChild(child));
    }
    // The new appearance carries over the type and state name of the one it replaces.
    shared_ptr<IAnnotationAppearance> made = IAnnotationAppearance::create(
        shared_ptr<ITulnOrvo>(sdk), replacement, entry.appearance->getType(),
        std::string_view(entry.appearance->getStateName().c_str()));
    entry.annotation->setAppearance(made);
}

// Copies the part of a tree that meets rect. A node that misses it is dropped with its whole
// subtree, and the ancestors of a kept node are copied too, so their transforms and clips still
// apply.
void CRendererTransform::copyContentUnderRect(const shared_ptr<IDOMNode>& node, const shared_ptr<IDOMNode>& target,
                                              const CTransformState& parentState, const RectTmpl<double>& rect) {
    poll(__LINE__);
    if (!node || !target) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const CTransformState nodeState = CTransformState::enterNode(parentState, node, true, true, true, true);
    // The bounds are brought into rect's coordinates by the state gathered on the way down.
    // Negative extents mean no bounds and are left alone.
    RectTmpl<double> b = node->getBounds(false, true);
    if (b.width >= 0 && b.height >= 0) nodeState.transform.transformRect(b);
    RectTmpl<double> meets = rect;
    meets.intersect(b);
    // Only negative extents count as a miss, so a node that just touches the edge of rect is still
    // copied.
    if (meets.width < 0 || meets.height < 0) return;
    shared_ptr<IDOMNode> copy = cloneAs<IDOMNode>(node, m_factory);
    target->appendChild(copy);
    for (shared_ptr<IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
        copyContentUnderRect(child, copy, nodeState, rect);
}

}  // namespace TulnOrvo
