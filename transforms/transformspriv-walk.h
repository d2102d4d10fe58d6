// The bodies of CTransformCommon<I>: the walk, the resource operations and
// the default hooks. Included by transformspriv.h only.
#pragma once

namespace TulnOrvo {

namespace walkdetail {

// As a default argument, the line number is that of the caller, so the reported place is the
// failing check itself.
[[noreturn]] inline void fail(int code, int line = __builtin_LINE()) {
    transformFail(code, kTransformsPrivPlace, line);
}

// The visual of a visual or tiling brush, or empty when it has none.
template <class B>
KPL::shared_ptr<KPL::IDOMNode> visualOf(const B& brush) {
    try {
        return brush->getVisual();
    } catch (const KPL::IKPLError& e) {
        // Only the bad-brush error means that there is no visual. Others are thrown on, so that a
        // real failure is not taken for an empty brush.
        if (e.getErrorCode() != KPL::KPL_ERR_BAD_BRUSH) throw;
        return {};
    }
}

// The same rule as visualOf, for the group of a soft mask: a bad-brush error becomes an empty
// pointer and any other error passes through.
inline KPL::shared_ptr<KPL::IDOMTransparencyGroup> groupOf(const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& brush) {
    try {
        return brush->getGroup();
    } catch (const KPL::IKPLError& e) {
        if (e.getErrorCode() != KPL::KPL_ERR_BAD_BRUSH) throw;
        return {};
    }
}

// For casts that the node or brush type has already promised. A mismatch is an error here and not
// a case to skip, and the line passed along is that of the caller.
template <class T, class U>
KPL::shared_ptr<T> castOrFail(const KPL::shared_ptr<U>& object, int line = __builtin_LINE()) {
    KPL::shared_ptr<T> t = KPL::objectCast<T>(object);
    if (!t) fail(KPL::KPL_ERR_UNDEFINED, line);
    return t;
}

}  // namespace walkdetail

// --- Set-up -----------------------------------------------------------------------

template <class I>
CTransformCommon<I>::~CTransformCommon() {
    // The session goes last, after the cache that was initialised with the session's class
    // factory.
    resultCache.reset();
    abortObject.reset();
    progressTick.reset();
    progressMonitor.reset();
    session.reset();
}

// Makes the transform ready for use, once: a second call after a successful one fails. The change
// and dependency flags should have their values by now, because the identity hash is computed from
// them here.
template <class I>
void CTransformCommon<I>::init(const KPL::shared_ptr<KPL::ISession>& sessionObject,
                               const KPL::shared_ptr<IAbort>& abort) {
    if (initialised) walkdetail::fail(KPL::KPL_ERR_UNDEFINED);
    if (!sessionObject) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    setProgressMonitor(IProgressMonitor::create(abort));
    session = sessionObject;
    classFactory = session->getClassFactory();
    if (!classFactory) walkdetail::fail(KPL::KPL_ERR_UNDEFINED);
    resultCache = KPL::makeObject<CTransformCache>();
    resultCache->init(kTransformCacheCost, classFactory);
    updateIdentityHash();
    // Set last. If a step above throws, the entry points that test this flag keep refusing to run,
    // and init can be called again.
    initialised = true;
}

// Folds the seed and the flags, one byte of 0 or 1 each in a fixed order, into a hash that becomes
// part of every cache key. Transforms that share a cache and differ in seed or flags thus get
// different keys for the same object. A flag changed after init needs another call, or results
// made under the old setting would still be found.
template <class I>
void CTransformCommon<I>::updateIdentityHash() {
    const bool flags[] = {changesColors,
                          changesColorSpaces,
                          changesImages,
                          changesOpenTypeFonts,
                          changesType3Fonts,
                          changesLinearGradients,
                          changesRadialGradients,
                          changesImageBrushes,
                          changesShadings,
                          dependsOnClip,
                          dependsOnGroupColorSpace,
                          dependsOnRenderingIntent,
                          dependsOnScale,
                          dependsOnTranslation,
                          dependsOnBrushUsage,
                          dependsOnEdgeMode,
                          dependsOnUncolouredPattern,
                          useResultCache};
    // The seed is the starting value of the hash, so two transforms with equal flags can still be
    // told apart.
    uint64_t h = identitySeed;
    for (bool f : flags) {
        const uint8_t b = f ? 1 : 0;
        KPL::hashData64(&b, 1, &h);
    }
    identityHash = h;
}

// Turns a requested abort into an exception. Hooks call it on entry, so a long walk stops at the
// next node, brush or colour. Without an abort object it does nothing.
template <class I>
void CTransformCommon<I>::poll(const char* place) const {
    if (abortObject && abortObject->isAborted()) transformFail(KPL::KPL_ERR_JOB_ABORTED, place, __LINE__);
}

// Replaces the monitor along with the abort object and tick taken from it. A null monitor clears
// all three, after which the walk neither aborts nor reports progress.
template <class I>
void CTransformCommon<I>::setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor) {
    // Collected in locals first: if a getter throws, the members still hold the previous, matching
    // set.
    KPL::shared_ptr<IAbort> abort;
    KPL::shared_ptr<IProgressTick> tick;
    if (monitor) {
        abort = monitor->getAbort();
        tick = monitor->getProgressTick();
    }
    progressMonitor = monitor;
    abortObject = std::move(abort);
    progressTick = std::move(tick);
}

// Swaps in a cache shared with other transforms. Results in the previous cache are not moved over.
template <class I>
void CTransformCommon<I>::setTransformCache(const KPL::shared_ptr<CTransformCache>& cache) {
    if (!cache) walkdetail::fail(KPL::KPL_ERR_UNDEFINED);
    resultCache = cache;
}

// With a shared cache this also drops the results of the other transforms that use it.
template <class I>
void CTransformCommon<I>::flushCaches() {
    if (resultCache) resultCache->flush();
}

// --- The walk ---------------------------------------------------------------------

template <class I>
void CTransformCommon<I>::transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                    bool* changed, bool walkChildren, const CTransformState& parentState) {
    using namespace KPL;
    // Lets callers pass null for changed, while the code and hooks below can write through the
    // pointer without testing it.
    bool ignored = false;
    if (!changed) changed = &ignored;
    if (!initialised) walkdetail::fail(KPL_ERR_PANIC);
    *changed = false;
    if (!node) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    poll();
    CWalkLevel level(walkDepth);
    // A reference of its own keeps the node alive while hooks detach or replace it, and keeps it
    // valid if out and node are the same pointer.
    const shared_ptr<IDOMNode> n = node;
    // The state as seen inside this node. It goes to the hook and from there to the children,
    // while parentState stays as it was for the siblings.
    const CTransformState state = CTransformState::enterNode(parentState, n, dependsOnScale || dependsOnTranslation,
                                                             dependsOnClip, dependsOnRenderingIntent,
                                                             dependsOnEdgeMode);
    // Node types without a case below come back as they are and unchanged, and their children are
    // not visited.
    shared_ptr<IDOMNode> result = n;
    // Kept in a local because the tick at the end depends on what the node was, even if the hook
    // replaced or removed it.
    const int32_t type = n->getNodeType();
    switch (type) {
        case eDOMFixedPageNode:
            transformFixedPage(result, walkdetail::castOrFail<IDOMFixedPage>(n), changed, walkChildren, state);
            break;
        case eDOMGroupNode:
            transformGroup(result, walkdetail::castOrFail<IDOMGroup>(n), changed, walkChildren, state);
            break;
        case eDOMCharPathGroupNode:
            transformCharPathGroup(result, walkdetail::castOrFail<IDOMCharPathGroup>(n), changed, walkChildren,
                                   state);
            break;
        case eDOMTransparencyGroupNode:
            transformTransparencyGroup(result, walkdetail::castOrFail<IDOMTransparencyGroup>(n), changed,
                                       walkChildren, state);
            break;
        case eDOMCanvasNode:
            transformCanvas(result, walkdetail::castOrFail<IDOMCanvas>(n), changed, walkChildren, state);
            break;
        case eDOMGlyphsNode:
            transformGlyphs(result, walkdetail::castOrFail<IDOMGlyphs>(n), changed, state);
            break;
        case eDOMGlyphNode:
            transformGlyph(result, walkdetail::castOrFail<IDOMGlyph>(n), changed, state);
            break;
        case eDOMPathNode:
            transformPathNode(result, walkdetail::castOrFail<IDOMPathNode>(n), changed, state);
            break;
        case eDOMVisualRootNode:
            transformVisualRoot(result, walkdetail::castOrFail<IDOMVisualRoot>(n), changed, walkChildren, state);
            break;
        case eDOMAnnotationAppearanceNode:
            // Passed on as a plain node, without a cast to a type of its own as in the other
            // cases.
            transformAnnotationAppearance(result, n, changed, walkChildren, state);
            break;
        case eDOMFormNode:
            transformForm(result, walkdetail::castOrFail<IDOMForm>(n), changed, walkChildren, state);
            break;
        case eDOMFormInstanceNode:
            transformFormInstance(result, walkdetail::castOrFail<IDOMFormInstance>(n), changed, walkChildren,
                                  state);
            break;
        // An unknown type is not an error, so the walk passes over nodes it has no hook for.
        default: break;
    }
    // May be null, which tells the caller to remove the node. Written only once the hook has
    // succeeded, so out is untouched if the walk throws.
    out = std::move(result);
    // Ticks after the node's subtree, so children are counted before their parent. A fixed page
    // counts as a page, other nodes as single steps.
    if (progressTick) {
        if (type == eDOMFixedPageNode)
            progressTick->tickPage();
        else
            progressTick->tick();
    }
}

// Walks the direct children in order and fits each result into the parent. Deeper levels follow
// because transform calls the hook of the child, and that calls back here.
template <class I>
void CTransformCommon<I>::transformChildren(const KPL::shared_ptr<KPL::IDOMNode>& parent, bool* changed,
                                            const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!parent) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMNode> child = parent->getFirstChild();
    while (child) {
        // Taken first: the child may leave the tree or be replaced.
        shared_ptr<IDOMNode> next = child->getNextSibling();
        shared_ptr<IDOMNode> result;
        bool childChanged = false;
        // Each child starts from the same parent state, so nothing from one sibling reaches the
        // next.
        transform(result, child, &childChanged, true, state);
        // Three outcomes: null removes the child, a different node reported as changed takes its
        // place, and a child changed in place needs no tree operation. A different node that is
        // not reported as changed is ignored.
        if (!result) {
            parent->extractChild(child);
        } else if (childChanged && result != child) {
            parent->replaceChild(child, result);
        }
        *changed |= childChanged;
        child = std::move(next);
    }
}

// The default keeps the space. A transform that changes spaces supplies its own hook, and the
// callers compare the returned pointer with the one they passed, so an unchanged space must come
// back as the same object.
template <class I>
void CTransformCommon<I>::transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out,
                                              const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                              const CTransformState&) {
    poll();
    out = space;
}

// Moves a colour into the space that transformColorSpace returns for its own. Without
// changesColorSpaces the colour comes back as the same object, so changesColors alone has no
// effect until a transform replaces this hook.
template <class I>
void CTransformCommon<I>::transformColor(KPL::shared_ptr<KPL::IDOMColor>& out,
                                         const KPL::shared_ptr<KPL::IDOMColor>& color, const CTransformState& state) {
    using namespace KPL;
    if (!initialised) walkdetail::fail(KPL_ERR_PANIC);
    if (!color) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    poll();
    // Holds the colour in case out and color name the same pointer.
    const shared_ptr<IDOMColor> c = color;
    if (!changesColorSpaces) {
        out = c;
        return;
    }
    shared_ptr<IDOMColorSpace> space = c->getColorSpace();
    if (!space) walkdetail::fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMColorSpace> newSpace;
    transformColorSpace(newSpace, space, state);
    if (newSpace == space) {
        out = c;
        return;
    }
    // The colour may be in use elsewhere, so the new space goes into a copy. The new pointer is
    // also what tells the caller that something changed.
    shared_ptr<IDOMColor> copy = cloneAs<IDOMColor>(c, classFactory);
    copy->setColorSpace(newSpace, false);
    out = std::move(copy);
}

// The cached front of transformImageUncached. The result is stored under a key made from the image
// and the state, so an image drawn repeatedly under an equal key is converted once.
template <class I>
void CTransformCommon<I>::transformImage(KPL::shared_ptr<KPL::IDOMImage>& out,
                                         const KPL::shared_ptr<KPL::IDOMImage>& image, const CTransformState& state) {
    using namespace KPL;
    if (!initialised) walkdetail::fail(KPL_ERR_PANIC);
    if (!image) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    poll();
    const shared_ptr<IDOMImage> img = image;
    // Tested before the key is made, because hashing an image can cost far more than this check.
    if (!changesColorSpaces && !changesImages) {
        out = img;
        return;
    }
    uint64_t key = 0;
    const bool keyed = makeCacheKey(img.get(), state, key, 0);
    if (keyed) {
        shared_ptr<IDOMImage> hit;
        resultCache->find(hit, img, key, nullptr);
        // An empty result from the cache counts as a miss, so an image that the hook removed is
        // worked out again.
        if (hit) {
            out = std::move(hit);
            return;
        }
    }
    shared_ptr<IDOMImage> result;
    transformImageUncached(result, img, state);
    // Stored under the key computed before the work, since lookups start from the source image and
    // not from the result.
    if (keyed) resultCache->insert(img, result, key, 0, true);
    out = std::move(result);
}

// Sends a brush to the hook for its type and caches the result. Null means that nothing is
// painted, the same pointer means no change, and any other pointer is a replacement the caller has
// to set.
template <class I>
void CTransformCommon<I>::transformBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                         const KPL::shared_ptr<KPL::IDOMBrush>& brush, int32_t usage,
                                         const CTransformState& state) {
    using namespace KPL;
    if (!initialised) walkdetail::fail(KPL_ERR_PANIC);
    if (!brush) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    poll();
    // A brush is a level of the walk too: masked sub-brushes and alternates
    // reach transformBrush again without a node between.
    CWalkLevel level(walkDepth);
    const shared_ptr<IDOMBrush> b = brush;
    const int32_t type = b->getBrushType();
    CTransformState brushState;
    // A masked brush only gets its usage noted. transformMaskedBrush enters the brush itself, for
    // the mask alone, because its sub-brush must start from the user's state. Entering it here as
    // well would apply it twice.
    if (type == eDOMMaskedBrush) {
        brushState = state;
        brushState.brushUsage = usage;
    } else {
        brushState = CTransformState::enterBrush(state, b, usage);
    }
    // An image brush this transform leaves as it is needs no key: its key
    // hashes every sample of the image.
    if (type == eDOMImageBrush && !changesImageBrushes && !changesImages && !changesColorSpaces) {
        out = b;
        return;
    }
    uint64_t key = 0;
    // Made from brushState, so the brush's usage, and the state it enters, can tell apart two uses
    // of one brush.
    const bool keyed = makeCacheKey(b.get(), brushState, key, 0);
    if (keyed) {
        shared_ptr<IDOMBrush> hit;
        resultCache->find(hit, b, key, nullptr);
        if (hit) {
            out = std::move(hit);
            return;
        }
    }
    // A change of colour spaces touches colours too, so either flag opens the colour-bearing
    // brushes below.
    const bool colours = changesColors || changesColorSpaces;
    // Starting from the brush itself, a type whose flags are clear falls through the switch as
    // unchanged.
    shared_ptr<IDOMBrush> result = b;
    switch (type) {
        case eDOMSolidColorBrush:
            if (colours)
                transformSolidColorBrush(result, walkdetail::castOrFail<IDOMSolidColorBrush>(b), brushState);
            break;
        case eDOMLinearGradientBrush:
            if (changesLinearGradients || colours)
                transformLinearGradientBrush(result, walkdetail::castOrFail<IDOMLinearGradientBrush>(b), brushState);
            break;
        case eDOMRadialGradientBrush:
            if (changesRadialGradients || colours)
                transformRadialGradientBrush(result, walkdetail::castOrFail<IDOMRadialGradientBrush>(b), brushState);
            break;
        case eDOMImageBrush:
            if (changesImageBrushes || changesImages || changesColorSpaces)
                transformImageBrush(result, walkdetail::castOrFail<IDOMImageBrush>(b), brushState);
            break;
        case eDOMMaskedBrush:
            // Masked, visual, soft mask and tiling brushes are entered whatever the flags say,
            // because their content may hold resources of another kind that this transform
            // changes.
            transformMaskedBrush(result, walkdetail::castOrFail<IDOMMaskedBrush>(b), brushState);
            break;
        case eDOMVisualBrush:
            transformVisualBrush(result, walkdetail::castOrFail<IDOMVisualBrush>(b), brushState);
            break;
        case eDOMSoftMaskBrush:
            transformSoftMaskBrush(result, walkdetail::castOrFail<IDOMSoftMaskBrush>(b), brushState);
            break;
        case eDOMTilingPatternBrush:
            transformTilingPatternBrush(result, walkdetail::castOrFail<IDOMTilingPatternBrush>(b), brushState);
            break;
        case eDOMShadingPatternType1Brush:
        case eDOMShadingPatternType2Brush:
        case eDOMShadingPatternType3Brush:
        case eDOMShadingPatternType4567Brush:
            if (changesShadings || colours)
                transformShadingPatternBrush(result, walkdetail::castOrFail<IDOMShadingPatternBrush>(b), brushState);
            break;
        case eDOMNullBrush:
            transformNullBrush(result, walkdetail::castOrFail<IDOMNullBrush>(b), brushState);
            break;
        default: break;
    }
    // Unchanged brushes are stored as well, so the next use under this key does not repeat the
    // walk that found nothing to do.
    if (keyed) resultCache->insert(b, result, key, 0, true);
    out = std::move(result);
}

// Transforms the content and the annotations of a page, each on request. They are independent: new
// content is installed before the annotations start, and it stays if an annotation then fails.
template <class I>
void CTransformCommon<I>::transformPage(const KPL::shared_ptr<IPage>& page, bool content, bool annotations) {
    using namespace KPL;
    if (!page) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    // Read first, since getting the content below may load the page.
    const bool wasLoaded = page->isLoaded();
    const bool installed = content && transformPageContent(page);
    if (annotations)
        for (const shared_ptr<IAnnotation>& annotation : page->getAnnotations()) transformAnnotation(annotation);
    // Releases content that was loaded for this call. After setContent the page holds the new
    // content and must keep it, and a page that came in loaded is left so.
    if (!installed && !wasLoaded) page->releaseContent();
}

// Returns true if new content was set on the page. For a page that is not edited the walk runs on
// a deep copy, so an unchanged page just loses the copy and keeps its own content.
template <class I>
bool CTransformCommon<I>::transformPageContent(const KPL::shared_ptr<IPage>& page) {
    using namespace KPL;
    shared_ptr<IDOMFixedPage> root;
    // The content of an edited page is walked directly, so hooks that work in place change it
    // before setContent is reached.
    if (page->isEdited()) {
        root = page->getContent();
    } else {
        shared_ptr<IDOMFixedPage> source = page->getContent();
        if (!source) walkdetail::fail(KPL_ERR_UNDEFINED);
        root = objectCast<IDOMFixedPage>(source->cloneDeep(classFactory));
    }
    if (!root) walkdetail::fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMNode> result;
    bool changed = false;
    transform(result, root, &changed, true, CTransformState());
    // The walk may replace the root, but the page needs a fixed page as its content. Another kind
    // of node is an error, even if nothing was reported as changed.
    shared_ptr<IDOMFixedPage> resultPage = objectCast<IDOMFixedPage>(result);
    if (!resultPage) walkdetail::fail(KPL_ERR_UNDEFINED);
    if (!changed) return false;
    page->setContent(resultPage);
    return true;
}

template <class I>
void CTransformCommon<I>::transformAnnotation(const KPL::shared_ptr<IAnnotation>& annotation) {
    using namespace KPL;
    // No poll of its own: the appearances' walks poll.
    if (!annotation) walkdetail::fail(KPL_ERR_UNDEFINED);
    // Read once, before any appearance is replaced, so the appearances are all placed by the same
    // rectangle.
    const RectTmpl<double> rect = annotation->getRect();
    // A copy of the list: setAppearance may change the annotation's own.
    for (const shared_ptr<IAnnotationAppearance>& appearance : annotation->getAppearances()) {
        shared_ptr<IAnnotationAppearance> result;
        transformAppearance(result, appearance, rect);
        // The same pointer means unchanged, and then the annotation is not written to at all.
        if (result != appearance) annotation->setAppearance(result);
    }
}

// Wraps a changed form in a new appearance with the type and state name of the old one. The old
// appearance is not modified, and it is returned as it is when its form did not change.
template <class I>
void CTransformCommon<I>::transformAppearance(KPL::shared_ptr<IAnnotationAppearance>& out,
                                              const KPL::shared_ptr<IAnnotationAppearance>& appearance,
                                              const KPL::RectTmpl<double>& rect) {
    using namespace KPL;
    if (!appearance) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMForm> content = appearance->getContent();
    if (!content) walkdetail::fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMForm> form;
    bool changed = false;
    transformAppearanceForm(form, content, rect, &changed);
    if (!changed) {
        out = appearance;
        return;
    }
    // Creating an appearance needs the ITulnOrvo interface. It is looked up only after a change,
    // so a session without it still handles appearances that stay as they are.
    auto* sdk = dynamic_cast<ITulnOrvo*>(session.get());
    if (!sdk) walkdetail::fail(KPL_ERR_UNDEFINED);
    const KPLSysString name = appearance->getStateName();
    out = IAnnotationAppearance::create(shared_ptr<ITulnOrvo>(sdk), form, appearance->getType(),
                                        std::string_view(name.data(), name.size()));
}

// Walks a deep copy of the form and returns either the changed copy or the form that was passed
// in. Callers can therefore keep using the source until they install the result.
template <class I>
void CTransformCommon<I>::transformAppearanceForm(KPL::shared_ptr<KPL::IDOMForm>& out,
                                                  const KPL::shared_ptr<KPL::IDOMForm>& form,
                                                  const KPL::RectTmpl<double>& rect, bool* changed) {
    using namespace KPL;
    *changed = false;
    if (!form) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMForm> original = form;
    shared_ptr<IDOMForm> copy = objectCast<IDOMForm>(original->cloneDeep(classFactory));
    if (!copy) walkdetail::fail(KPL_ERR_UNDEFINED);
    CTransformState state;
    // The walk does not start from the default state here. The matrix is built from the form's
    // bounds and the annotation's rectangle, so hooks that look at scale or position see where the
    // appearance is placed.
    state.transform = appearanceMatrix(copy->getBounds(true, true), rect);
    shared_ptr<IDOMNode> result;
    transform(result, copy, changed, true, state);
    if (!*changed) {
        out = original;
        return;
    }
    shared_ptr<IDOMForm> resultForm = objectCast<IDOMForm>(result);
    if (!resultForm) walkdetail::fail(KPL_ERR_UNDEFINED);
    out = std::move(resultForm);
}

// Adds to the key those parts of the state that this transform depends on. Two uses that differ
// only in a part it ignores get the same key and share one result, for instance the same brush at
// two positions when dependsOnTranslation is clear.
template <class I>
void CTransformCommon<I>::hashState(uint64_t* key, const CTransformState& state) {
    // Packed without gaps and zero-filled: parts whose flag is clear stay 0.
    uint8_t record[4 * 8 + 2 * 8 + 4 * 8 + 8 + 1 + 1 + 4 + 4 + 4 + 4 + 1] = {};
    size_t at = 0;
    // Moves on by the full size even when nothing is copied, so each part has a fixed offset. With
    // dependsOnClip alone, bytes 48 to 79 hold the rectangle and byte 88 the valid mark, while the
    // rest of the 107 bytes stay zero. A new part needs room in the record size above.
    auto put = [&](const void* value, size_t size, bool copy) {
        if (copy) std::memcpy(record + at, value, size);
        at += size;
    };
    const KPL::CTransformMatrix<double>& m = state.transform;
    const double linear[4] = {m.xx, m.xy, m.yx, m.yy};
    const double translation[2] = {m.dx, m.dy};
    const double clip[4] = {state.clipRect.x, state.clipRect.y, state.clipRect.width, state.clipRect.height};
    uint64_t spaceHash = 0;
    const bool withSpace = dependsOnGroupColorSpace && state.groupColorSpace;
    if (withSpace) {
        // The space enters by content hash and not by address. A space that cannot be hashed is an
        // error, because leaving it out would mix up results made for different group spaces.
        auto* hashable = dynamic_cast<KPL::IDOMHashable*>(state.groupColorSpace.get());
        if (!hashable || !hashable->computeHash(spaceHash)) walkdetail::fail(KPL::KPL_ERR_UNDEFINED);
    }
    const uint8_t clipValid = state.hasClip ? 1 : 0;
    const uint8_t intentValid = state.renderingIntentSet ? 1 : 0;
    const uint8_t uncoloured = state.uncolouredPattern ? 1 : 0;
    put(linear, sizeof linear, dependsOnScale);
    put(translation, sizeof translation, dependsOnTranslation);
    put(clip, sizeof clip, dependsOnClip && state.hasClip);
    put(&spaceHash, sizeof spaceHash, withSpace);
    // Separates having no clip from a clip whose rectangle is all zeros: the rectangle bytes are
    // the same in both cases and only this mark differs.
    put(&clipValid, 1, dependsOnClip);
    put(&intentValid, 1, dependsOnRenderingIntent);
    put(&state.renderingIntent, 4, dependsOnRenderingIntent && state.renderingIntentSet);
    put(&state.blackPointCompensation, 4, dependsOnRenderingIntent);
    put(&state.brushUsage, 4, dependsOnBrushUsage);
    put(&state.aliased, 4, dependsOnEdgeMode);
    put(&uncoloured, 1, dependsOnUncolouredPattern);
    KPL::hashData64(record, uint32_t(sizeof record), key);
}

// Makes the key for looking up an object, or returns false if it is not to be cached. The key
// comes from the content hash if there is one, then from a form's unique ID, then from the
// address. The transform's identity, the extra value and, if wanted, the state are mixed in after
// that.
template <class I>
bool CTransformCommon<I>::makeCacheKey(const KPL::IRCObject* object, const CTransformState& state, uint64_t& key,
                                       uint32_t extra) {
    using namespace KPL;
    if (!object) walkdetail::fail(KPL_ERR_UNDEFINED);
    if (!useResultCache) return false;
    // Solid colour brushes are left out of the cache and transformed on each use.
    if (dynamic_cast<const IDOMSolidColorBrush*>(object)) return false;
    bool identity = false;
    key = 0;
    auto* hashable = dynamic_cast<IDOMHashable*>(const_cast<IRCObject*>(object));
    if (hashable && hashable->computeHash(key)) {
        // a content key
    } else if (auto* form = dynamic_cast<const IDOMForm*>(object); form && form->getUniqueID() != 0) {
        // Cleared again because a computeHash that returned false may already have written to the
        // key.
        key = 0;
        const uint64_t id = form->getUniqueID();
        // The prefix keeps a form's ID apart from other eight-byte values hashed from zero, such
        // as the address below.
        hashData64("FormById", 8, &key);
        hashData64(&id, 8, &key);
    } else if (dynamic_cast<const IDOMBrush*>(object) || dynamic_cast<const IDOMForm*>(object) ||
               dynamic_cast<const IDOMType3Font*>(object)) {
        key = 0;
        // The last resort, for objects without a content hash or ID. Only the very same object can
        // hit: two equal brushes at different addresses are transformed separately.
        const uintptr_t address = reinterpret_cast<uintptr_t>(object);
        const uint64_t a = address;
        hashData64(&a, 8, &key);
        identity = true;
    } else {
        // Other objects, such as an image that gives no hash, are not cached and the caller does
        // the work each time.
        return false;
    }
    // The extra value separates results that depend on more than object and state. transformFont
    // passes the font index here, the other callers pass 0.
    const uint64_t tail[2] = {identityHash, uint64_t(extra)};
    hashData64(tail, 16, &key);
    // With stateInCacheKey clear, one result serves an object under every state.
    if (stateInCacheKey) hashState(&key, state);
    // The lowest bit records the kind of key: a hash ending in 6 becomes 7 for an address key, and
    // one ending in 7 becomes 6 for a content or ID key. The two kinds can therefore never be
    // equal.
    key = identity ? (key | 1u) : (key & ~uint64_t(1));
    return true;
}

// --- Helpers of the hooks ---------------------------------------------------------

template <class I>
template <class Get, class Set>
bool CTransformCommon<I>::brushStep(Get get, Set set, int32_t usage, const CTransformState& state) {
    poll();
    // An absent brush is no change and never reaches transformBrush, which rejects null.
    const KPL::shared_ptr<KPL::IDOMBrush> brush = get();
    if (!brush) return false;
    KPL::shared_ptr<KPL::IDOMBrush> result;
    transformBrush(result, brush, usage, state);
    // A null result differs from the brush as well, so it goes to the setter and takes the brush
    // off its owner.
    if (result == brush) return false;
    set(result);
    return true;
}

// Returns the state with its clip cut down to the node's bounds, for use by the node's brushes and
// font. Without dependsOnClip the state passes through and the bounds are not computed.
template <class I>
CTransformState CTransformCommon<I>::narrowedState(const KPL::IDOMNode& node, const CTransformState& state) const {
    if (!dependsOnClip) return state;
    CTransformState s = state;
    KPL::RectTmpl<double> bounds = node.getBounds(false, true);
    if (bounds.isEmpty()) {
        bounds = KPL::RectTmpl<double>::emptyRect();
    } else {
        // Brings the bounds into the coordinates of clipRect before the two are combined. With a
        // clip of 0, 0, 100, 100 and bounds mapped to 50, 50, 100, 100, the clip becomes 50, 50,
        // 50, 50.
        s.transform.transformRect(bounds);
    }
    if (s.hasClip) {
        s.clipRect.intersect(bounds);
    } else {
        // Without a clip so far, the bounds become the clip, so below this point hasClip is set in
        // either case.
        s.clipRect = bounds;
        s.hasClip = true;
    }
    // Empty results come in many shapes. Reducing them to one value gives them the same bytes in
    // hashState and so the same cache key.
    if (s.clipRect.isEmpty()) s.clipRect = KPL::RectTmpl<double>::emptyRect();
    return s;
}

// Walks a deep copy of content that brushes may share, so the source never changes. Returns false
// for no change, with result left alone. True with an empty result means that the walk removed the
// content, and callers must test for that.
template <class I>
bool CTransformCommon<I>::walkContentCopy(const KPL::shared_ptr<KPL::IDOMNode>& content, const CTransformState& state,
                                          KPL::shared_ptr<KPL::IDOMNode>& result,
                                          KPL::shared_ptr<KPL::IDOMNode>* copyOut) {
    // Copies come without completed marks; a kept result gets them back.
    KPL::shared_ptr<KPL::IDOMNode> copy = content->cloneDeep(classFactory);
    if (!copy) walkdetail::fail(KPL::KPL_ERR_UNDEFINED);
    bool changed = false;
    KPL::shared_ptr<KPL::IDOMNode> walked;
    transform(walked, copy, &changed, true, state);
    // Handed out before the test for changes, so a caller can have the copy even when the walk
    // left it unchanged. transformSoftMaskBrush needs it in that case.
    if (copyOut) *copyOut = copy;
    if (!changed) return false;
    if (walked) walked->setCompletedRecursive();
    result = std::move(walked);
    return true;
}

// --- Default node hooks -----------------------------------------------------------

template <class I>
void CTransformCommon<I>::transformFixedPage(KPL::shared_ptr<KPL::IDOMNode>& out,
                                             const KPL::shared_ptr<KPL::IDOMFixedPage>& page, bool* changed,
                                             bool walkChildren, const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!page) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMFixedPage> p = page;
    // The page group matters here for its colour space alone, so transforms that leave spaces as
    // they are skip it.
    if (changesColorSpaces) {
        if (shared_ptr<IDOMTransparencyGroup> group = p->getPageGroup()) {
            shared_ptr<IDOMTransparencyGroup> copy = cloneAs<IDOMTransparencyGroup>(group, classFactory);
            shared_ptr<IDOMNode> result;
            bool groupChanged = false;
            // The group is walked without children. They are not page content, which follows
            // through transformChildren below.
            transform(result, copy, &groupChanged, false, state);
            if (groupChanged) {
                p->setPageGroup(objectCast<IDOMTransparencyGroup>(result));
                *changed = true;
            }
        }
    }
    if (walkChildren) {
        bool childrenChanged = false;
        transformChildren(p, &childrenChanged, state);
        *changed |= childrenChanged;
    }
    out = p;
}

// The shared body of hooks for nodes that have nothing of their own to transform. The node stays,
// and changed tells whether something below it did.
template <class I>
void CTransformCommon<I>::keepWalkingChildren(KPL::shared_ptr<KPL::IDOMNode>& out,
                                              const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                                              bool walkChildren, const CTransformState& state) {
    poll();
    *changed = false;
    if (!node) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    const KPL::shared_ptr<KPL::IDOMNode> n = node;
    if (walkChildren) transformChildren(n, changed, state);
    out = n;
}

template <class I>
void CTransformCommon<I>::transformGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                         const KPL::shared_ptr<KPL::IDOMGroup>& group, bool* changed,
                                         bool walkChildren, const CTransformState& state) {
    keepWalkingChildren(out, group, changed, walkChildren, state);
}

template <class I>
void CTransformCommon<I>::transformVisualRoot(KPL::shared_ptr<KPL::IDOMNode>& out,
                                              const KPL::shared_ptr<KPL::IDOMVisualRoot>& root, bool* changed,
                                              bool walkChildren, const CTransformState& state) {
    keepWalkingChildren(out, root, changed, walkChildren, state);
}

template <class I>
void CTransformCommon<I>::transformAnnotationAppearance(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                        const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                                                        bool walkChildren, const CTransformState& state) {
    keepWalkingChildren(out, node, changed, walkChildren, state);
}

// Takes no walkChildren argument: the children of a glyph are walked even if the caller asked for
// the node alone.
template <class I>
void CTransformCommon<I>::transformGlyph(KPL::shared_ptr<KPL::IDOMNode>& out,
                                         const KPL::shared_ptr<KPL::IDOMGlyph>& glyph, bool* changed,
                                         const CTransformState& state) {
    poll();
    *changed = false;
    if (!glyph) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    const KPL::shared_ptr<KPL::IDOMGlyph> g = glyph;
    transformChildren(g, changed, state);
    out = g;
}

// A canvas is handled as a transparency group, so a transform that replaces the group hook covers
// canvases too.
template <class I>
void CTransformCommon<I>::transformCanvas(KPL::shared_ptr<KPL::IDOMNode>& out,
                                          const KPL::shared_ptr<KPL::IDOMCanvas>& canvas, bool* changed,
                                          bool walkChildren, const CTransformState& state) {
    poll();
    *changed = false;
    if (!canvas) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    const KPL::shared_ptr<KPL::IDOMTransparencyGroup> group = canvas;
    transformTransparencyGroup(out, group, changed, walkChildren, state);
}

// Changes the group in place, in the order colour space, soft mask, children. The group must
// therefore belong to the walk, and callers with a shared group pass a copy.
template <class I>
void CTransformCommon<I>::transformTransparencyGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                     const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group,
                                                     bool* changed, bool walkChildren, const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!group) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    // Keeps the group referenced for the whole hook, because the children's walk can change the
    // tree around it.
    const shared_ptr<IDOMTransparencyGroup> g = group;
    if (changesColorSpaces) {
        if (shared_ptr<IDOMColorSpace> space = g->getColorSpace()) {
            shared_ptr<IDOMColorSpace> newSpace;
            transformColorSpace(newSpace, space, state);
            if (newSpace != space) {
                g->setColorSpace(newSpace);
                *changed = true;
            }
        }
    }
    // The mask is handled before the children and under the same state. A null result removes the
    // mask and keeps the group.
    if (brushStep([&] { return g->getSoftMask(); }, [&](const shared_ptr<IDOMBrush>& b) { g->setSoftMask(b); },
                  eBrushUsageOpacityMask, state))
        *changed = true;
    if (walkChildren) {
        bool childrenChanged = false;
        transformChildren(g, &childrenChanged, state);
        *changed |= childrenChanged;
    }
    out = g;
}

// Handles a group that has an outline and content clipped to it. The two parts are walked as
// copies and set on the group only if they changed, then the ordinary children follow.
template <class I>
void CTransformCommon<I>::transformCharPathGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                 const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group, bool* changed,
                                                 bool walkChildren, const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!group) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMCharPathGroup> g = group;
    const shared_ptr<IDOMNode> pathNode = g->getStrokePaths();
    const shared_ptr<IDOMNode> content = g->getClippedContent();
    if (pathNode) {
        shared_ptr<IDOMPathNode> copy = cloneAs<IDOMPathNode>(pathNode, classFactory);
        shared_ptr<IDOMNode> result;
        bool pathChanged = false;
        transform(result, copy, &pathChanged, true, state);
        if (pathChanged) {
            *changed = true;
            shared_ptr<IDOMPathNode> newPath = objectCast<IDOMPathNode>(result);
            if (!newPath) {
                // Without its outline the group draws nothing: its parent removes it.
                out = nullptr;
                // Returns before the clipped content and children are walked, since their result
                // would be dropped with the group.
                return;
            }
            g->setStrokePaths(newPath);
        }
    }
    if (content) {
        // Walked as a deep copy, so content that is reported as unchanged remains exactly as it
        // was on the group.
        shared_ptr<IDOMGroup> copy = objectCast<IDOMGroup>(content->cloneDeep(classFactory));
        if (!copy) walkdetail::fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMNode> result;
        bool contentChanged = false;
        transform(result, copy, &contentChanged, true, state);
        if (contentChanged) {
            shared_ptr<IDOMGroup> newGroup;
            if (result) {
                newGroup = objectCast<IDOMGroup>(result);
                if (!newGroup) {
                    // The clipped content has to be a group. If the walk returned some other node,
                    // a new group is put around it.
                    newGroup = createInstance<IDOMGroup>(classFactory, DOMClassID::CDOMGroup);
                    if (!newGroup) walkdetail::fail(KPL_ERR_UNDEFINED);
                    newGroup->appendChild(result);
                }
                newGroup->setCompletedRecursive();
            }
            // A walk that removed the content leaves the outline without it.
            g->setClippedContent(newGroup);
            *changed = true;
        }
    }
    if (walkChildren) {
        bool childrenChanged = false;
        transformChildren(g, &childrenChanged, state);
        *changed |= childrenChanged;
    }
    out = g;
}

// Transforms the fill, the opacity mask and the font of a glyph run in place. The node itself
// stays, even if a brush is removed.
template <class I>
void CTransformCommon<I>::transformGlyphs(KPL::shared_ptr<KPL::IDOMNode>& out,
                                          const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, bool* changed,
                                          const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!glyphs) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMGlyphs> g = glyphs;
    // Used for both brushes and the font, so with dependsOnClip they see only the area that the
    // run covers.
    const CTransformState s = narrowedState(*g, state);
    if (brushStep([&] { return g->getFill(); }, [&](const shared_ptr<IDOMBrush>& b) { g->setFill(b); },
                  eBrushUsageFill, s))
        *changed = true;
    if (brushStep([&] { return g->getOpacityMask(); }, [&](const shared_ptr<IDOMBrush>& b) { g->setOpacityMask(b); },
                  eBrushUsageOpacityMask, s))
        *changed = true;
    if (changesOpenTypeFonts || changesType3Fonts) {
        const shared_ptr<IDOMFont> font = g->getFont();
        const double emSize = g->getFontRenderingEmSize();
        const int32_t oldIndex = g->getFontIndex();
        int32_t fontIndex = oldIndex;
        // The font's state includes the em size in the four linear parts: at size 12 under a scale
        // of 2, xx becomes 24. The translation is not scaled, so the origin stays where it was.
        // One font at two sizes can thus give two results.
        CTransformState fontState = s;
        fontState.transform.xx *= emSize;
        fontState.transform.xy *= emSize;
        fontState.transform.yx *= emSize;
        fontState.transform.yy *= emSize;
        shared_ptr<IDOMFont> newFont;
        transformFont(newFont, font, &fontIndex, fontState);
        // The index counts as well, because a hook can keep the font object and choose another
        // index.
        if (newFont != font || fontIndex != oldIndex) {
            g->setFont(newFont);
            g->setFontIndex(fontIndex);
            *changed = true;
        }
    }
    out = g;
}

// Transforms the fill, stroke and opacity mask in place, each with its own usage value. Under
// dependsOnBrushUsage the same brush used for fill and stroke therefore gets separate cache
// entries.
template <class I>
void CTransformCommon<I>::transformPathNode(KPL::shared_ptr<KPL::IDOMNode>& out,
                                            const KPL::shared_ptr<KPL::IDOMPathNode>& path, bool* changed,
                                            const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!path) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMPathNode> p = path;
    const CTransformState s = narrowedState(*p, state);
    if (brushStep([&] { return p->getFill(); }, [&](const shared_ptr<IDOMBrush>& b) { p->setFill(b); },
                  eBrushUsageFill, s))
        *changed = true;
    if (brushStep([&] { return p->getStroke(); }, [&](const shared_ptr<IDOMBrush>& b) { p->setStroke(b); },
                  eBrushUsageStroke, s))
        *changed = true;
    if (brushStep([&] { return p->getOpacityMask(); }, [&](const shared_ptr<IDOMBrush>& b) { p->setOpacityMask(b); },
                  eBrushUsageOpacityMask, s))
        *changed = true;
    out = p;
}

// Transforms a form through the cache. Unlike the group hooks it never modifies the node passed
// in: a change comes back as a new form, which transformFormInstance then sets on the instance.
template <class I>
void CTransformCommon<I>::transformForm(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMForm>& form,
                                        bool* changed, bool walkChildren, const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!form) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMForm> f = form;
    // Without its children a form has nothing to transform here, so no key or copy is made.
    if (!walkChildren) {
        out = f;
        return;
    }
    uint64_t key = 0;
    // The state is part of the key if the transform wants it, so a form drawn at two scales can
    // have two results.
    const bool keyed = makeCacheKey(f.get(), state, key, 0);
    if (keyed) {
        shared_ptr<IDOMForm> hit;
        resultCache->find(hit, f, key, nullptr);
        if (hit) {
            *changed = hit != f;
            out = std::move(hit);
            return;
        }
    }
    // Forms are shared by every instance that draws them: never changed in place.
    shared_ptr<IDOMForm> copy = objectCast<IDOMForm>(f->cloneDeep(classFactory));
    if (!copy) walkdetail::fail(KPL_ERR_UNDEFINED);
    transformChildren(copy, changed, state);
    shared_ptr<IDOMForm> result = f;
    if (*changed) {
        // The deep copy comes without completed marks, so they are put back on a form that is
        // kept. An unchanged copy is dropped and the source form is returned.
        copy->setCompletedRecursive();
        result = copy;
    }
    if (keyed) {
        // The cache is asked again because the walk above may itself have stored a result under
        // this key. Taking that one lets users of the form share a single object.
        shared_ptr<IDOMForm> meanwhile;
        resultCache->find(meanwhile, f, key, nullptr);
        if (meanwhile)
            result = std::move(meanwhile);
        else
            resultCache->insert(f, result, key, 0, false);
    }
    out = std::move(result);
}

// Transforms the form behind the instance and sets a new one on the instance if it changed. Other
// instances keep the old form until the walk reaches them, where the cache can supply the same
// result.
template <class I>
void CTransformCommon<I>::transformFormInstance(KPL::shared_ptr<KPL::IDOMNode>& out,
                                                const KPL::shared_ptr<KPL::IDOMFormInstance>& instance, bool* changed,
                                                bool walkChildren, const CTransformState& state) {
    using namespace KPL;
    poll();
    *changed = false;
    if (!instance) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMFormInstance> fi = instance;
    if (walkChildren) {
        // An instance without a form passes unchanged.
        if (shared_ptr<IDOMForm> form = fi->getForm()) {
            shared_ptr<IDOMNode> result;
            // Goes through transform and not straight to transformForm, so the form enters its own
            // state, counts as a level and ticks.
            transform(result, form, changed, true, state);
            if (*changed) {
                shared_ptr<IDOMForm> newForm = objectCast<IDOMForm>(result);
                if (!newForm) {
                    // An instance cannot be without its form: it draws nothing, so it goes.
                    out = nullptr;
                    return;
                }
                fi->setForm(newForm);
            }
        }
    }
    out = fi;
}

// --- Default resource hooks -------------------------------------------------------

template <class I>
void CTransformCommon<I>::transformImageUncached(KPL::shared_ptr<KPL::IDOMImage>& out,
                                                 const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                 const CTransformState& state) {
    using namespace KPL;
    poll();
    const shared_ptr<IDOMImage> img = image;
    // With changesImages alone this default leaves the image as it is: other changes to an image
    // need a hook that replaces this one.
    if (!changesColors && !changesColorSpaces) {
        out = img;
        return;
    }
    // The frame is opened only to learn the colour space of the image.
    shared_ptr<IImageFrame> frame = img->getImageFrame(classFactory);
    if (!frame) walkdetail::fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
    shared_ptr<IDOMColorSpace> newSpace;
    transformColorSpace(newSpace, space, state);
    if (newSpace == space)
        out = img;
    else
        out = img->withSubstitutedColorSpace(classFactory, newSpace);
}

// The cached front of the two font hooks. fontIndex is both input and output and must not be null
// when a hook or the cache is used.
template <class I>
void CTransformCommon<I>::transformFont(KPL::shared_ptr<KPL::IDOMFont>& out, const KPL::shared_ptr<KPL::IDOMFont>& font,
                                        int32_t* fontIndex, const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!font) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMFont> f = font;
    const int32_t kind = f->getFontType();
    // Kinds without a hook pass unchanged.
    if ((kind == eDOMFontType3 && !changesType3Fonts) || (kind == eDOMFontOpenType && !changesOpenTypeFonts) ||
        (kind != eDOMFontType3 && kind != eDOMFontOpenType)) {
        out = f;
        return;
    }
    uint64_t key = 0;
    // The incoming index is part of the key, because one font object can hold several faces or
    // variants under different indexes, each with its own result.
    const bool keyed = makeCacheKey(f.get(), state, key, uint32_t(*fontIndex));
    if (keyed) {
        shared_ptr<IDOMFont> hit;
        int32_t stored = 0;
        resultCache->find(hit, f, key, &stored);
        if (hit) {
            *fontIndex = stored;
            out = std::move(hit);
            return;
        }
    }
    shared_ptr<IDOMFont> result;
    if (kind == eDOMFontType3)
        transformType3Font(result, walkdetail::castOrFail<IDOMType3Font>(f), fontIndex, state);
    else
        transformOpenTypeFont(result, walkdetail::castOrFail<IDOMFontOpenType>(f), fontIndex, state);
    // The key holds the old index and the stored value is the new one, which the hook may just
    // have written.
    if (keyed) resultCache->insert(f, result, key, *fontIndex, true);
    out = std::move(result);
}

// Walks the content of each glyph and builds a new font if at least one of them changed. The
// source font is only read, as other glyph runs may use it.
template <class I>
void CTransformCommon<I>::transformType3Font(KPL::shared_ptr<KPL::IDOMFont>& out,
                                             const KPL::shared_ptr<KPL::IDOMType3Font>& font, int32_t*,
                                             const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!font) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMType3Font> f = font;
    // Made before it is known whether it will be needed. If no glyph changes, it is dropped and
    // the source font is returned.
    shared_ptr<IDOMType3Font> fontCopy = cloneAs<IDOMType3Font>(f, classFactory);
    bool any = false;
    for (const shared_ptr<IDOMGlyph>& glyph : f->getGlyphs()) {
        if (!glyph) walkdetail::fail(KPL_ERR_UNDEFINED);
        // A glyph procedure's content is its children: the copy takes them along.
        shared_ptr<IDOMGlyph> copy = objectCast<IDOMGlyph>(glyph->cloneDeep(classFactory));
        if (!copy) walkdetail::fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMNode> result;
        bool changed = false;
        transform(result, copy, &changed, true, state);
        shared_ptr<IDOMGlyph> newGlyph = objectCast<IDOMGlyph>(result);
        // A glyph cannot be removed from a font by its walk: a result that is not a glyph is an
        // error.
        if (!newGlyph) walkdetail::fail(KPL_ERR_UNDEFINED);
        if (changed) {
            newGlyph->setCompletedRecursive();
            // Unchanged glyphs are not added. Their walked copies are dropped.
            fontCopy->addGlyph(newGlyph);
            any = true;
        }
    }
    if (any)
        out = fontCopy;
    else
        out = f;
}

// The default keeps the font and its index. It is reached only if changesOpenTypeFonts is set, so
// a transform that sets the flag brings its own hook.
template <class I>
void CTransformCommon<I>::transformOpenTypeFont(KPL::shared_ptr<KPL::IDOMFont>& out,
                                                const KPL::shared_ptr<KPL::IDOMFontOpenType>& font, int32_t*,
                                                const CTransformState&) {
    poll();
    out = font;
}

template <class I>
void CTransformCommon<I>::transformSolidColorBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                   const KPL::shared_ptr<KPL::IDOMSolidColorBrush>& brush,
                                                   const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!brush) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMSolidColorBrush> b = brush;
    const shared_ptr<IDOMColor> color = b->getColor();
    shared_ptr<IDOMColor> newColor;
    transformColor(newColor, color, state);
    // A colour hook that returns null removes the whole brush, since a solid brush has nothing
    // else to paint.
    if (!newColor) {
        out = nullptr;
    } else if (newColor == color) {
        out = b;
    } else {
        // The brush may be shared by many nodes, so the new colour goes into a copy.
        shared_ptr<IDOMSolidColorBrush> copy = cloneAs<IDOMSolidColorBrush>(b, classFactory);
        copy->setColor(newColor);
        out = std::move(copy);
    }
}

// The common part of linear and radial gradients: transforms the colour of each stop. Geometry is
// left to hooks that replace the linear or radial one.
template <class I>
void CTransformCommon<I>::transformGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                 const KPL::shared_ptr<KPL::IDOMGradientBrush>& brush,
                                                 const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!brush) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMGradientBrush> b = brush;
    if (!changesColorSpaces && !changesColors) {
        out = b;
        return;
    }
    CDOMGradientStops stops = b->getStops();
    for (auto& stop : stops) {
        const shared_ptr<IDOMColor> color = stop->getColor();
        shared_ptr<IDOMColor> newColor;
        transformColor(newColor, color, state);
        // A removed stop colour becomes transparent white: the stop must keep a colour.
        if (!newColor)
            newColor = IDOMColor::createWith3Components(classFactory, IDOMColorSpacesRGB::create(classFactory), 0.0,
                                                        1.0, 1.0, 1.0);
        if (newColor != color) {
            // The list is local but its stops still belong to the source brush, so a stop is
            // copied before its colour is set. Stops whose colour stayed the same are passed on as
            // they are.
            shared_ptr<IDOMGradientStop> copy = cloneAs<IDOMGradientStop>(stop, classFactory);
            copy->setColor(newColor);
            stop = std::move(copy);
        }
    }
    shared_ptr<IDOMGradientBrush> copy = cloneAs<IDOMGradientBrush>(b, classFactory);
    copy->setStops(stops);
    out = std::move(copy);
}

// Reached for changesLinearGradients as well as for colours. With the first flag alone,
// transformGradientBrush returns the brush unchanged.
template <class I>
void CTransformCommon<I>::transformLinearGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                       const KPL::shared_ptr<KPL::IDOMLinearGradientBrush>& brush,
                                                       const CTransformState& state) {
    poll();
    if (!brush) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    const KPL::shared_ptr<KPL::IDOMGradientBrush> b = brush;
    transformGradientBrush(out, b, state);
}

// The radial counterpart of the linear hook, with the same hand-over to the shared stop handling.
template <class I>
void CTransformCommon<I>::transformRadialGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                       const KPL::shared_ptr<KPL::IDOMRadialGradientBrush>& brush,
                                                       const CTransformState& state) {
    poll();
    if (!brush) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    const KPL::shared_ptr<KPL::IDOMGradientBrush> b = brush;
    transformGradientBrush(out, b, state);
}

// Walks the node that the brush paints with, as a copy. The brush is cloned only if that walk
// changed something.
template <class I>
void CTransformCommon<I>::transformVisualBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                               const KPL::shared_ptr<KPL::IDOMVisualBrush>& brush,
                                               const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!brush) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMVisualBrush> b = brush;
    const shared_ptr<IDOMNode> visual = walkdetail::visualOf(b);
    shared_ptr<IDOMNode> result;
    // Covers both a brush without a visual and a walk without changes. After this test an empty
    // result can only mean that the content was removed.
    if (!visual || !walkContentCopy(visual, state, result)) {
        out = b;
        return;
    }
    if (!result) {
        // Its content gone, the brush paints nothing.
        out = nullptr;
        return;
    }
    shared_ptr<IDOMVisualBrush> copy = cloneAs<IDOMVisualBrush>(b, classFactory);
    copy->setVisual(result);
    out = std::move(copy);
}

// Transforms the alternate images first, then the main image. The brush is copied at the first
// change and that copy takes any later one, so at most one clone is made. transformMaskedBrush
// also calls it, for the mask.
template <class I>
void CTransformCommon<I>::transformImageBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                              const KPL::shared_ptr<KPL::IDOMImageBrush>& brush,
                                              const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!brush) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMImageBrush> b = brush;
    if (!changesImages && !changesColorSpaces) {
        out = b;
        return;
    }
    // A separate state for the image, because the alternates are transformed under the brush's
    // state without the mapping added below.
    CTransformState imageState = state;
    shared_ptr<IDOMImageBrush> current = b;
    const CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternates = b->getAlternateImages();
    if (!alternates.empty()) {
        const RectTmpl<double> viewport = b->getViewport();
        // An alternate must cover the same viewport as the main brush and have no transform of its
        // own. One that does not is an error.
        auto matches = [&](const shared_ptr<IDOMImageBrush>& other) {
            return other->getViewport() == viewport && other->getBrushTransform().isIdentity();
        };
        CKPLVector<shared_ptr<IDOMPDFAlternateImage>> newList;
        bool altChanged = false;
        for (const shared_ptr<IDOMPDFAlternateImage>& alternate : alternates) {
            // Empty entries are passed over. That alone does not count as a change, so the brush
            // then keeps its list as it was.
            if (!alternate) continue;
            const shared_ptr<IDOMImageBrush> altBrush = alternate->getImageBrush();
            if (!altBrush) continue;
            if (!matches(altBrush)) walkdetail::fail(KPL_ERR_UNDEFINED);
            // In a masked alternate an image sub-brush must fit the viewport as well, not just the
            // mask around it.
            if (shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(altBrush)) {
                shared_ptr<IDOMImageBrush> sub = objectCast<IDOMImageBrush>(masked->getSubBrush());
                if (sub && !matches(sub)) walkdetail::fail(KPL_ERR_UNDEFINED);
            }
            shared_ptr<IDOMBrush> transformed;
            // Runs the full brush transform, with its cache, and with a usage value of its own
            // that sets alternates apart from fills.
            transformBrush(transformed, altBrush, eBrushUsageAlternateImage, state);
            shared_ptr<IDOMImageBrush> newAlt = objectCast<IDOMImageBrush>(transformed);
            // An alternate that was removed, or is no longer an image brush, drops out of the list
            // while the main image stays.
            if (!newAlt) {
                altChanged = true;
            } else if (newAlt == altBrush) {
                newList.push_back(alternate);
            } else {
                newList.push_back(IDOMPDFAlternateImage::create(classFactory, newAlt, alternate->isDefaultForPrinting(),
                                                                alternate->getOptionalContentDetails()));
                altChanged = true;
            }
        }
        if (altChanged) {
            current = cloneAs<IDOMImageBrush>(b, classFactory);
            current->setAlternateImages(newList);
        }
    }
    // Adds the mapping from viewbox to viewport, so the image's state tells how large and where it
    // is drawn. It is needed only if the transform depends on scale or translation.
    if (dependsOnScale || dependsOnTranslation) {
        const RectTmpl<double> port = b->getViewport();
        const RectTmpl<double> box = b->getViewbox();
        CTransformMatrix<double> m;
        // Guards the divisions: with a side of zero or less, m stays as constructed. For a viewbox
        // of 40, 0, 200, 100 and a viewport of 10, 20, 100, 50 both scales are 0.5 and the offsets
        // are -10 and 20, so the corner at 40, 0 lands on 10, 20.
        if (box.width > 0 && port.width > 0 && box.height > 0 && port.height > 0) {
            const double sx = port.width / box.width, sy = port.height / box.height;
            m = CTransformMatrix<double>(sx, 0, 0, sy, port.x - sx * box.x, port.y - sy * box.y);
        }
        imageState.transform.preMultiply(m);
    }
    const shared_ptr<IDOMImage> image = b->getImage();
    shared_ptr<IDOMImage> newImage;
    transformImage(newImage, image, imageState);
    // Without its main image the brush is gone, and the alternates already transformed go with it.
    if (!newImage) {
        out = nullptr;
        return;
    }
    if (newImage != image) {
        // Cloned only if the alternates have not already led to a copy. Cloning again would lose
        // the new list.
        if (current == b) current = cloneAs<IDOMImageBrush>(b, classFactory);
        current->setImage(newImage);
    }
    out = std::move(current);
}

// Handles a brush that is both an image brush, whose image is the mask, and a holder of the
// sub-brush seen through it. The two halves need different states, so each is started from the
// state passed in.
template <class I>
void CTransformCommon<I>::transformMaskedBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                               const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                                               const CTransformState& state) {
    using namespace KPL;
    poll();
    const shared_ptr<IDOMMaskedBrush> b = brush;
    // The mask is an image brush's image, under the masked brush's own state.
    const CTransformState brushState = CTransformState::enterBrush(state, b, state.brushUsage);
    shared_ptr<IDOMBrush> result;
    transformImageBrush(result, shared_ptr<IDOMImageBrush>(b), brushState);
    // If the mask step returned null or something that is no longer a masked brush, that result
    // stands and the sub-brush is not visited.
    shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(result);
    if (!masked) {
        out = std::move(result);
        return;
    }
    // The sub-brush enters its own transform under its user's state.
    const shared_ptr<IDOMBrush> sub = masked->getSubBrush();
    shared_ptr<IDOMBrush> newSub;
    // The sub-brush keeps the usage of the masked brush: under a fill it is a fill too. It gets
    // state and not brushState, because transformBrush enters the sub-brush itself.
    transformBrush(newSub, sub, state.brushUsage, state);
    if (!newSub) {
        out = nullptr;
        return;
    }
    if (newSub != sub) {
        // A changed mask has already produced a copy, which is then used for the sub-brush as
        // well.
        if (masked == b) masked = cloneAs<IDOMMaskedBrush>(b, classFactory);
        masked->setSubBrush(newSub);
    }
    out = std::move(masked);
}

// Handles the pattern colour and then the content of the tile. Either one can remove the brush,
// and changes to both end up in a single copy.
template <class I>
void CTransformCommon<I>::transformTilingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                      const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& brush,
                                                      const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!brush) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMTilingPatternBrush> b = brush;
    shared_ptr<IDOMTilingPatternBrush> current = b;
    // The separate pattern colour is transformed only for paint type 2. For other paint types only
    // the tile's content is handled.
    if ((changesColors || changesColorSpaces) && b->getPaintType() == 2) {
        const shared_ptr<IDOMColor> color = b->getPatternColor();
        shared_ptr<IDOMColor> newColor;
        transformColor(newColor, color, state);
        if (!newColor) {
            out = nullptr;
            return;
        }
        if (newColor != color) {
            current = cloneAs<IDOMTilingPatternBrush>(b, classFactory);
            current->setPatternColor(newColor);
        }
    }
    const shared_ptr<IDOMNode> visual = walkdetail::visualOf(b);
    shared_ptr<IDOMNode> result;
    // A pattern without a visual, or with one that did not change, keeps what the colour step left
    // in current.
    if (visual && walkContentCopy(visual, state, result)) {
        if (!result) {
            out = nullptr;
            return;
        }
        if (current == b) current = cloneAs<IDOMTilingPatternBrush>(b, classFactory);
        current->setVisual(result);
    }
    out = std::move(current);
}

// Handles the mask's group and its backdrop colour, which are tied together by the group's colour
// space. A change to either yields a newly created mask brush, and the source brush and its group
// stay as they were.
template <class I>
void CTransformCommon<I>::transformSoftMaskBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                 const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& brush,
                                                 const CTransformState& state) {
    using namespace KPL;
    poll();
    if (!brush) walkdetail::fail(KPL_ERR_BAD_ARGUMENTS);
    const shared_ptr<IDOMSoftMaskBrush> b = brush;
    shared_ptr<IDOMTransparencyGroup> group = walkdetail::groupOf(b);
    bool groupChanged = false;
    bool colourChanged = false;
    if (group) {
        shared_ptr<IDOMNode> result, copy;
        if (walkContentCopy(group, state, result, &copy)) {
            groupChanged = true;
            if (!result) {
                // The content was removed by the walk: the new mask is created without a group.
                group = nullptr;
            } else if (!(group = objectCast<IDOMTransparencyGroup>(result))) {
                // The walk returned a node that is not a transparency group, so a new group is
                // made to hold it, as a mask can only take such a group.
                group = createInstance<IDOMTransparencyGroup>(classFactory, DOMClassID::CDOMTransparencyGroup);
                if (!group) walkdetail::fail(KPL_ERR_UNDEFINED);
                group->appendChild(result);
            }
        } else {
            // The copy, so that a new backdrop space never reaches the shared group.
            group = objectCast<IDOMTransparencyGroup>(copy);
        }
    }
    shared_ptr<IDOMColor> backdrop = b->getBackdrop();
    // Like the group, the backdrop is optional. A mask without one skips the colour and space
    // handling.
    if (backdrop && (changesColors || changesColorSpaces)) {
        shared_ptr<IDOMColor> newColor;
        transformColor(newColor, backdrop, state);
        if (newColor != backdrop) {
            if (group) {
                // A group needs the space of the backdrop, so a hook may not remove the colour
                // while there is a group. Without a group, a null colour simply leaves the new
                // mask with no backdrop.
                if (!newColor) walkdetail::fail(KPL_ERR_UNDEFINED);
                const shared_ptr<IDOMColorSpace> oldSpace = backdrop->getColorSpace();
                const shared_ptr<IDOMColorSpace> newSpace = newColor->getColorSpace();
                if (!oldSpace || !newSpace) walkdetail::fail(KPL_ERR_UNDEFINED);
                // The backdrop must be in its group's space.
                if (newSpace != oldSpace) {
                    group->setColorSpace(newSpace);
                    groupChanged = true;
                }
            }
            backdrop = std::move(newColor);
            colourChanged = true;
        }
    }
    // A copied group that nothing changed is dropped here, and the source brush comes back as the
    // same object.
    if (!groupChanged && !colourChanged) {
        out = b;
        return;
    }
    // walkContentCopy marks only a changed result as completed. An unchanged copy, or a group
    // created above, still needs its marks before it goes into the new brush.
    if (group) group->setCompletedRecursive();
    out = IDOMSoftMaskBrush::create(classFactory, group, b->getMaskType(), b->getBrushTransform(), backdrop,
                                    b->getTransferFunction());
}

// Shadings pass through by default. The hook is reached for changesShadings, changesColors or
// changesColorSpaces, and a transform that has to alter shadings replaces it.
template <class I>
void CTransformCommon<I>::transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                                       const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                                       const CTransformState&) {
    poll();
    if (!brush) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    out = brush;
}

// Returned as the same object, never as null, so a node keeps its null brush and brushStep reports
// no change.
template <class I>
void CTransformCommon<I>::transformNullBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                             const KPL::shared_ptr<KPL::IDOMNullBrush>& brush, const CTransformState&) {
    poll();
    if (!brush) walkdetail::fail(KPL::KPL_ERR_BAD_ARGUMENTS);
    out = brush;
}

}  // namespace TulnOrvo
