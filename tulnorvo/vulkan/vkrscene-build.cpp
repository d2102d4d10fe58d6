// The scene build: a tile's DOM content walked into scene items.
#include <vector>

#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "optionalcontent.h"
#include "pdfcontentdetails.h"
#include "domhashing.h"
#include "dompage.h"
#include "dompath.h"
#include "domstroker.h"
#include "kplerror.h"
#include "kplhash.h"
#include "pvalue.h"
#include "transformstate.h"
#include "vkrcolour.h"
#include "vkrcommandbuffers.h"
#include "vkrscene.h"
#include "vkrshade.h"
#include "vkrshademesh.h"
#include "vkrtiling.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Turns DOM content into the items of a scene for one tile. The second build overload prepares the
// scene and a build state, then the walk recurses through buildNode, which hands each node kind to
// its own builder; paths end in buildBrush, which picks the fill routine for the brush. Matrices
// in the transform state lead to page pixels, while clips and finished shapes are in tile pixels,
// so the tile's origin is subtracted from a shape before it meets a clip. The state is passed by
// reference through the walk, so a builder that changes a field for its children must restore it.
constexpr const char* kPlace = kVkRScenePlace;
// Nested groups, forms and char-path groups deeper than this end the build
// (content that nests without end). It is the XPS input's bound of 1,000
// canvases with room for what the page and the inputs add around content,
// so that a page an input takes renders.
constexpr int32_t kMaxNesting = kVkRMaxContentNesting;

// The default argument __builtin_LINE() is evaluated where the helper is called, so the error
// carries the line of the failed check and not this one. Both helpers are noreturn, which lets
// callers go on without a return value.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// True only for an integer property equal to 1. A missing property, another value or a value of
// another type counts as false.
bool alphaIsShapeOf(const KPL::IDOMNode& node) {
    KPL::PValue v;
    return node.getProperty("AlphaIsShape", v) && v.getTag() == KPL::PValue::kInt && v.getInt() == 1;
}

// Merges several name lists into one set. The lists come as pointers, so they are not copied here
// and must outlive the call; finalize runs once, after the last list is in.
std::shared_ptr<CVkRColorantNameSet> makeSet(std::initializer_list<const KPL::CKPLVector<KPL::KPLSysString>*> lists) {
    auto set = std::make_shared<CVkRColorantNameSet>();
    for (const auto* list : lists) set->addNames(std::span<const KPL::KPLSysString>(list->data(), list->size()));
    set->finalize();
    return set;
}

// Levels open on this thread, so builds on different threads do not count against each other. No
// build resets it: it returns to its old value because each CVkRBuildNesting gives its level back,
// also when an exception unwinds the walk.
thread_local int32_t t_nesting = 0;
// The nodes the running build visited (see vkrMaxContentVisits).
thread_local uint64_t t_visits = 0;

}  // namespace

// Opens one level for as long as the object lives. Level kMaxNesting is still accepted and the
// next one raises the error.
CVkRBuildNesting::CVkRBuildNesting() {
    if (++t_nesting > kMaxNesting) {
        // A constructor that throws gets no destructor call, so the level must be given back here.
        // Otherwise later builds on this thread would start with too high a count.
        --t_nesting;
        internal("Internal Error: Content nested too deeply");
    }
}

CVkRBuildNesting::~CVkRBuildNesting() { --t_nesting; }

// --- The build ----------------------------------------------------------------------------

KPL::shared_ptr<CVkRScene> CVkRScene::build(CVulkanRenderer& renderer, const KPL::shared_ptr<KPL::IDOMNode>& content,
                                            const KPL::shared_ptr<KPL::IDOMColorSpace>& processSpace,
                                            const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                                            const KPL::CKPLVector<KPL::KPLSysString>& separationNames,
                                            const KPL::CKPLVector<KPL::KPLSysString>& colorantNames, uint32_t width,
                                            uint32_t height, const KPL::RectTmpl<double>& source, uint8_t makeAlpha,
                                            const KPL::shared_ptr<IOptionalContent>& optionalContent,
                                            uint32_t optionalContentEvent) {
    // Only negative sizes are refused here. A source of zero width or height passes and leaves
    // pageToDevice as constructed, while a zero pixel size is refused by the overload called
    // below.
    if (source.width < 0 || source.height < 0) badArguments();
    KPL::CTransformMatrix<double> pageToDevice;
    if (source.width > 0 && source.height > 0 && width > 0 && height > 0) {
        // Scales the source rectangle to the pixel size and moves its corner to 0, 0. A source at
        // 10, 20 of 100 by 200 on 200 by 400 pixels gives scale 2 and offsets -20 and -40, so 10,
        // 20 lands on 0, 0 and 110, 220 on 200, 400.
        const double sx = width / source.width, sy = height / source.height;
        pageToDevice = KPL::CTransformMatrix<double>(sx, 0, 0, sy, -sx * source.x, -sy * source.y);
    }
    // Origin 0, 0 makes the whole output a single tile: page pixels and tile pixels are then the
    // same.
    return build(renderer, content, processSpace, intercepts, separationNames, colorantNames, width, height,
                 pageToDevice, 0, 0, makeAlpha, optionalContent, optionalContentEvent);
}

// Builds the scene of one tile of width by height pixels whose corner lies at originX, originY in
// page pixels. With originX 1024, a shape at page pixel 1100 lands at 76 in the tile. pageToDevice
// must be the page's matrix without the tile offset, since the builders subtract the origin
// themselves.
KPL::shared_ptr<CVkRScene> CVkRScene::build(CVulkanRenderer& renderer, const KPL::shared_ptr<KPL::IDOMNode>& content,
                                            const KPL::shared_ptr<KPL::IDOMColorSpace>& processSpace,
                                            const KPL::shared_ptr<CVkRColourIntercepts>& intercepts,
                                            const KPL::CKPLVector<KPL::KPLSysString>& separationNames,
                                            const KPL::CKPLVector<KPL::KPLSysString>& colorantNames, uint32_t width,
                                            uint32_t height, const KPL::CTransformMatrix<double>& pageToDevice,
                                            int32_t originX, int32_t originY, uint8_t makeAlpha,
                                            const KPL::shared_ptr<IOptionalContent>& optionalContent,
                                            uint32_t optionalContentEvent, uint8_t antiAliasFactor) {
    // At most four separation names fit, because the scene's colour space below has exactly four
    // channels. The size test also keeps the divisions by width and height from meeting zero.
    if (!content || !processSpace || !intercepts || separationNames.size() > 4 || width == 0 || height == 0)
        badArguments();
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    if (!factory) badArguments();
    // The count covers one build, so it starts again here; buildNode adds to it and checks the
    // limit.
    t_visits = 0;

    // The walk maps onto the whole page: every tile scan-converts the same
    // geometry under the same matrix, so tiles meet without a seam.
    CTransformState transform;
    transform.transform = pageToDevice;
    transform.hasClip = true;
    // The content's bounds are turned into page pixels by the line after next. This clip rectangle
    // therefore covers the page content, while tileClip covers the tile and starts at 0, 0.
    transform.clipRect = content->getBounds(true, true);
    transform.transform.transformRect(transform.clipRect);
    // Maps tile pixels to the -1 to 1 range of Vulkan's clip coordinates. At width 400, x 0
    // becomes -1, 200 becomes 0 and 400 becomes 1.
    const KPL::CTransformMatrix<double> toDevice(2.0 / width, 0, 0, 2.0 / height, -1, -1);
    KPL::shared_ptr<KPL::IDOMShape> tileClip =
        KPL::IDOMShape::create(factory, 96.0f, KPL::RectTmpl<int>(0, 0, int32_t(width), int32_t(height)));

    KPL::shared_ptr<KPL::IDOMColorSpace> sceneSpace = processSpace;
    if (!separationNames.empty()) {
        // The separations, padded to four channels with colorants that paint nothing.
        KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
        // Channel i belongs to separationNames[i], so the caller's order is the channel order. Two
        // names A and B give the channels A, B, None, None.
        for (uint32_t i = 0; i < 4; ++i) {
            KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
            info.name = i < separationNames.size() ? separationNames[i] : KPL::KPLSysString("None");
            info.values = {0.0f, 0.0f, 0.0f, 0.0f};
            infos.push_back(info);
        }
        KPL::shared_ptr<KPL::IDOMColorSpace> cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(factory);
        sceneSpace = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory, infos, cmyk, nullptr);
    }
    // The scene gets the separation space if there is one. The state keeps processSpace apart from
    // it, so the builders can reach both.
    KPL::shared_ptr<CVkRScene> scene =
        create(factory, &renderer.getDevice(), sceneSpace, 1, 0, intercepts, toDevice);

    CVkRBuildSceneState state;
    state.scene = scene;
    state.commandPool = renderer.getCommandPools().takeCommandPool();
    // Gives the command pool back on return and on an exception alike. It holds a reference to the
    // state's pointer and is declared after the state, so it is destroyed first, while that
    // pointer still exists. Its destructor swallows errors because one that escaped during
    // unwinding would end the program.
    struct CPoolBack {
        CVulkanRenderer& r;
        KPL::shared_ptr<CVkRCommandPool>& pool;
        ~CPoolBack() {
            try {
                if (pool) r.getCommandPools().returnCommandPool(pool);
            } catch (...) {
            }
        }
    } poolBack{renderer, state.commandPool};
    state.processColourSpace = processSpace;
    state.intercepts = intercepts;
    state.cmFirst = renderer.getColourManagementFirst() ? 1 : 0;
    state.cmSecond = renderer.getColourManagementSecond() ? 1 : 0;
    state.makeAlpha = makeAlpha;
    state.optionalContent = optionalContent;
    state.optionalContentEvent = optionalContentEvent;
    // Only a process space of four components gets the process colorant names; for others
    // processColorants stays unset.
    if (processSpace->getNumComponents() == 4) {
        static const KPL::CKPLVector<KPL::KPLSysString> process = {"Cyan", "Magenta", "Yellow", "Black"};
        state.processColorants = makeSet({&process});
    }
    if (!separationNames.empty()) state.separationColorants = makeSet({&separationNames});
    // The separations count as known colorants too, but only if colorantNames has entries. With an
    // empty colorantNames the set stays unset even when there are separations.
    if (!colorantNames.empty()) state.knownColorants = makeSet({&colorantNames, &separationNames});
    state.tileWidth = width;
    state.tileHeight = height;
    state.originX = originX;
    state.originY = originY;
    // Thin strokes are adjusted only without anti-aliasing. Factor 0 is treated as 1: 0 gives
    // adjustment on and factor 1, while 4 gives adjustment off and factor 4.
    state.strokeAdjust = antiAliasFactor <= 1 ? 1 : 0;
    state.antiAliasFactor = antiAliasFactor < 1 ? 1 : antiAliasFactor;
    state.opacityChecker = std::make_shared<CheckIfOpaque>(factory);

    // A fixed page must be sent to its own builder here, because buildNode has no case for it and
    // would paint nothing.
    if (content->getNodeType() == KPL::eDOMFixedPageNode)
        buildFixedPage(renderer, state, transform, tileClip, content);
    else
        buildNode(renderer, state, transform, tileClip, content);

    // Runs after the walk, when the scene has all its items. The buffer goes back to its pool
    // before poolBack hands the pool to the renderer.
    KPL::shared_ptr<CVkRCommandBuffer> commands = state.commandPool->getCommandBuffer(kVkRGraphicsQueue);
    scene->finalize(commands, &renderer.getCaches().vertexCache);
    state.commandPool->returnCommandBuffer(commands);
    return scene;
}

// Without separations the mode passes through unchecked. With them, 1 to 10 stay, 11 to 16 become
// 1, and other values are bad arguments: 12 gives 1, while 0 or 17 raises. Applying it twice gives
// the same result as once, so a caller may pass on a mode that is mapped again later.
int32_t CVkRScene::effectiveBlendMode(const CVkRBuildSceneState& state, int32_t blendMode) {
    if (!state.separationColorants) return blendMode;
    if (blendMode >= 1 && blendMode <= 10) return blendMode;
    if (blendMode >= 11 && blendMode <= 16) return 1;
    badArguments();
}

// --- Nodes --------------------------------------------------------------------------------

void CVkRScene::buildNode(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                          const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!state.scene || !clip || !node) badArguments();
    // Counted before the clip test, so nodes that are clipped away count too. The nesting limit
    // alone cannot bound the work: forms that each place the next one ten times reach a million
    // visits at only six levels.
    if (++t_visits > vkrMaxContentVisits()) internal("Internal Error: Content places too many nodes");
    if (clip->isEmpty()) return;
    switch (node->getNodeType()) {
        case KPL::eDOMGroupNode: buildGroup(renderer, state, transform, clip, node); break;
        case KPL::eDOMCharPathGroupNode: buildCharPathGroup(renderer, state, transform, clip, node); break;
        case KPL::eDOMTransparencyGroupNode:
        case KPL::eDOMCanvasNode: buildTransparencyGroup(renderer, state, transform, clip, node, false); break;
        case KPL::eDOMGlyphsNode: {
            KPL::shared_ptr<KPL::IDOMGlyphs> glyphs = KPL::objectCast<KPL::IDOMGlyphs>(node);
            if (!glyphs) badArguments();
            renderer.addGlyphs(state, transform, clip, glyphs);
            break;
        }
        case KPL::eDOMPathNode: buildPath(renderer, state, transform, clip, node); break;
        case KPL::eDOMFormInstanceNode: buildFormInstance(renderer, state, transform, clip, node); break;
        case KPL::eDOMVisualRootNode: {
            // The root of a brush's visual (the pattern converter's cells) holds its content as it is.
            CVkRBuildNesting nesting;
            for (KPL::shared_ptr<KPL::IDOMNode> child = node->getFirstChild(); child; child = child->getNextSibling())
                buildNode(renderer, state, transform, clip, child);
            break;
        }
        // Node kinds not listed are skipped together with their children, without an error.
        default: break;
    }
}

namespace {

// Builds the children of `parent` in order.
void buildChildren(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                   const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& parent) {
    for (KPL::shared_ptr<KPL::IDOMNode> child = parent->getFirstChild(); child; child = child->getNextSibling())
        CVkRScene::buildNode(renderer, state, transform, clip, child);
}

}  // namespace

// Applies the group's own matrix and clip, then builds its children under both. The visibility
// test comes first, so a hidden group costs neither a clip nor a walk. An event above 3 skips that
// test, and a group whose details are absent or of another type is kept.
void CVkRScene::buildGroup(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                           const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!state.scene || !clip || !node) badArguments();
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::objectCast<KPL::IDOMGroup>(node);
    if (!group) badArguments();
    // Optional content hidden for the render's event leaves its whole group out.
    if (state.optionalContentEvent <= 3)
        if (auto* membership = dynamic_cast<const COptionalContentMembership*>(group->getOptionalContentDetails().get()))
            if (!membership->isVisible(state.optionalContentEvent, state.optionalContent.get())) return;
    CVkRBuildNesting nesting;
    const CTransformState child = CTransformState::enterNode(transform, node, true, true, true, true);
    // The origin goes along because the child's matrix leads to page pixels while clip is in tile
    // pixels. An empty result ends the whole branch here.
    KPL::shared_ptr<KPL::IDOMShape> childClip = renderer.applyGroupClip(group, clip, child, 0, state.originX, state.originY);
    if (childClip->isEmpty()) return;
    buildChildren(renderer, state, child, childClip, node);
}

// Chooses what to build by the group's type: 0 builds its stroke paths with state.charPath set, 1
// builds its clipped content as ordinary content. Both run under the group's clip, and either part
// may be absent, which paints nothing.
void CVkRScene::buildCharPathGroup(CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                                   const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                   const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!state.scene || !clip || !node) badArguments();
    KPL::shared_ptr<KPL::IDOMCharPathGroup> group = KPL::objectCast<KPL::IDOMCharPathGroup>(node);
    if (!group) badArguments();
    CVkRBuildNesting nesting;
    const CTransformState child = CTransformState::enterNode(transform, node, true, true, true, true);
    KPL::shared_ptr<KPL::IDOMShape> childClip = renderer.applyGroupClip(group, clip, child, 1, state.originX, state.originY);
    if (childClip->isEmpty()) return;
    switch (group->getCharPathType()) {
        case 0: {
            KPL::shared_ptr<KPL::IDOMNode> content = group->getStrokePaths();
            if (!content) return;
            // The flag makes buildPath skip the thin stroke adjustment and take the first colour
            // management setting instead of the second. Siblings built later share this state, so
            // the old value must come back on both ways out; saving it, and not writing 0, keeps
            // the flag set when such groups nest.
            const int32_t saved = state.charPath;
            state.charPath = 1;
            try {
                buildNode(renderer, state, child, childClip, content);
            } catch (...) {
                state.charPath = saved;
                throw;
            }
            state.charPath = saved;
            return;
        }
        case 1:
            if (KPL::shared_ptr<KPL::IDOMNode> content = group->getClippedContent())
                buildNode(renderer, state, child, childClip, content);
            return;
        default: internal("Internal Error: Unexpected char path group type");
    }
}

// Places a form: the instance's matrix is entered first, then the form's own, and the form's
// bounds clip its content. Without a soft mask the children go straight into the current scene;
// with one they go into a nested scene that is added as a single item.
void CVkRScene::buildFormInstance(CVulkanRenderer& renderer, CVkRBuildSceneState& state,
                                  const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                  const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!state.scene || !clip || !node) badArguments();
    KPL::shared_ptr<KPL::IDOMFormInstance> instance = KPL::objectCast<KPL::IDOMFormInstance>(node);
    if (!instance) badArguments();
    KPL::shared_ptr<KPL::IDOMForm> form = instance->getForm();
    if (!form || !form->hasChildren()) return;
    CVkRBuildNesting nesting;
    const CTransformState atInstance = CTransformState::enterNode(transform, node, true, true, true, true);
    const CTransformState atForm = CTransformState::enterNode(atInstance, form, true, true, true, true);
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    const KPL::RectTmpl<double> box = form->getBounds(false, true);
    if (box.isEmpty()) return;
    // The box is scan-converted as a path under the full matrix and not just transformed as a
    // rectangle. A rotated form is thus clipped to the rotated box and not to the larger upright
    // rectangle around it.
    KPL::shared_ptr<KPL::IDOMPathGeometry> rect =
        KPL::IDOMPathGeometry::createFromRect(factory, box, true, KPL::CTransformMatrix<double>());
    KPL::shared_ptr<KPL::IDOMShape> formClip;
    rect->getShape(formClip, factory, atForm.transform, 96.0f);
    if (!formClip) internal("Internal Error: Failed to scan convert shape");
    // The shape is in page pixels at this point, so it must be moved to tile pixels before it is
    // intersected with clip.
    formClip->offset(-state.originX, -state.originY);
    formClip->intersect(clip);
    if (formClip->isEmpty()) return;
    KPL::shared_ptr<KPL::IDOMBrush> mask = instance->getSoftMask();
    if (!mask) {
        buildChildren(renderer, state, atForm, formClip, form);
        return;
    }
    // The mask applies to the form as a whole: its content as a plain group
    // drawn under the mask.
    const KPL::RectTmpl<int32_t> area = formClip->getPixelBounds();
    // The nested scene shares the outer one's device, colour space, intercepts and matrix, so its
    // items are placed exactly as they would be in the outer scene.
    KPL::shared_ptr<CVkRScene> nested = create(factory, state.scene->getDevice(), state.scene->getColorSpace(), 1, 0,
                                               state.intercepts, state.scene->getMatrix());
    // A copy, so the walk can fill another scene without redirecting the outer one. The soft mask
    // is cleared because it applies to the finished group; left in place it would reach the items
    // inside as well.
    CVkRBuildSceneState inner = state;
    inner.scene = nested;
    inner.softMask = nullptr;
    buildChildren(renderer, inner, atForm, formClip, form);
    // Leaves before the mask is added, so a form that paints nothing does not put a mask into the
    // outer state.
    if (nested->isEmpty()) return;
    // The mask belongs to the instance, so it is placed by atInstance; atForm would apply the
    // form's own matrix to it too.
    renderer.addSoftMask(state, atInstance, mask);
    // Set on the outer state because changes to fields of the copy do not come back.
    state.transparencySeen = 1;
    state.scene->addItem(CVkRSceneGroupItem::create(nested, KPL::IDOMShape::create(factory, 96.0f, area),
                                                    state.scene->getMatrix(), 1.0f, 1, false, false, false));
}

// Paints a path's fill and stroke as shapes cut to the clip. The order matters for cost: bounds
// are compared first, then brushes and clip are checked, and only then is anything scan-converted.
void CVkRScene::buildPath(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                          const KPL::shared_ptr<KPL::IDOMShape>& clip, const KPL::shared_ptr<KPL::IDOMNode>& node) {
    if (!state.scene || !clip || !node) badArguments();
    KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::objectCast<KPL::IDOMPathNode>(node);
    if (!path) badArguments();
    // Bounds are carried to page pixels and then to tile pixels, so they can be compared with
    // clip. Paths outside the tile drop out here without being hashed or scan-converted.
    KPL::RectTmpl<double> bounds = node->getBounds(true, false);
    transform.transform.transformRect(bounds);
    bounds.x -= state.originX;
    bounds.y -= state.originY;
    const KPL::RectTmpl<double> clipBounds = clip->getBounds();
    if (bounds.isEmpty() || clipBounds.isEmpty()) return;
    KPL::RectTmpl<double> overlap = bounds;
    overlap.intersect(clipBounds);
    if (overlap.isEmpty()) return;

    KPL::shared_ptr<KPL::IDOMBrush> fill = path->getFill(), stroke = path->getStroke();
    if (!fill && !stroke) return;
    const bool overprintMode = path->getOverprintMode();

    const CTransformState child = CTransformState::enterNode(transform, node, true, true, true, true);
    KPL::shared_ptr<KPL::IDOMShape> childClip = renderer.applyNodeClip(path, clip, child, 0, state.originX, state.originY);
    if (childClip->isEmpty()) return;

    // A path both filled and stroked paints its fill, then its stroke over it.
    auto paintWith = [&](bool filling) {
        KPL::shared_ptr<KPL::IDOMShape> shape;
        if (filling) {
            KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = path->getGeometry();
            if (!geometry) return;
            // The bare geometry is placed by the child's matrix, whereas the stroke branch hands
            // over the whole path node with the parent's matrix; keep these pairs together. The
            // origin is passed in here, so only the stroke branch moves its shape itself.
            shape = renderer.getCachedShape(geometry, child.transform, state.charPath, state.originX, state.originY);
        } else {
            // The outline alone: a shape made of a filled path holds its fill too.
            KPL::shared_ptr<KPL::IDOMPathNode> outline = path;
            if (fill) {
                // Cloned because removing the fill on the path itself would change the document. A
                // path without a fill is used as it is.
                outline = KPL::objectCast<KPL::IDOMPathNode>(path->cloneNode(renderer.getFactory()));
                if (!outline) badArguments();
                outline->setFill(KPL::shared_ptr<KPL::IDOMBrush>());
            }
            // Glyph outlines keep their own pen: hairlines are for rules.
            KPL::shared_ptr<KPL::IDOMPathNode> hairline;
            if (state.strokeAdjust && !state.charPath)
                hairline = adjustedThinStroke(renderer.getFactory(), outline, transform.transform);
            const KPL::shared_ptr<KPL::IDOMPathNode>& stroked = hairline ? hairline : outline;
            // A dashed stroke that reaches past the clip is dashed only where
            // it can show (a pixel more for the edges), however long it is.
            KPL::RectTmpl<double> visible = childClip->getBounds();
            // Null means the whole stroke is dashed. It is set only for dashed strokes that leave
            // the grown clip.
            const KPL::RectTmpl<double>* cut = nullptr;
            if (KPL::pathNodeHasDashes(stroked.get()) && !visible.isEmpty()) {
                visible = KPL::RectTmpl<double>(visible.x - 1, visible.y - 1, visible.width + 2, visible.height + 2);
                // Compared in tile pixels, then moved to page pixels, the space in which the
                // stroke is made. A clip of 0 to 256 grows to -1 to 257; a line reaching 5010 is
                // not inside, and at originX 512 the cut runs from 511 to 769.
                const bool inside = bounds.x >= visible.x && bounds.y >= visible.y &&
                                    bounds.x + bounds.width <= visible.x + visible.width &&
                                    bounds.y + bounds.height <= visible.y + visible.height;
                visible.x += state.originX;
                visible.y += state.originY;
                if (!inside) cut = &visible;
            }
            // The key is built from the outline, the matrix, the adjustment and the cut. The
            // origin is left out on purpose: cached shapes are in page pixels, so tiles with
            // different origins can share one.
            uint64_t key = 0;
            if (KPL::hashDOMNode(outline, false, true, &key)) {
                KPL::hashMatrix(transform.transform, &key);
                // The same node and matrix make another shape when adjusted.
                if (hairline) KPL::hashValue64(uint8_t(1), &key);
                // A cut shape holds dashes for its rectangle only, so the rectangle must be part
                // of the key. Without it another tile could get a shape that lacks its dashes.
                if (cut)
                    for (double v : {visible.x, visible.y, visible.width, visible.height}) KPL::hashValue64(v, &key);
                KPL::shared_ptr<KPL::IDOMShape> cached;
                auto& shapes = renderer.getCaches().shapes;
                if (shapes.find(key, cached)) {
                    if (!cached) internal("Internal Error: Null shape cache entry");
                } else {
                    cached = renderer.makeShapeFromPath(stroked, transform.transform, 96.0f, state.charPath, cut);
                    shapes.put(key, cached, 1);
                }
                // The cache keeps its own shape: the offset and the intersection below change the
                // shape in place and would spoil the entry for later uses.
                shape = KPL::cloneAs<KPL::IDOMShape>(cached, renderer.getFactory());
            } else {
                // A node that cannot be hashed has no usable key, so its shape is made afresh and
                // not stored.
                shape = renderer.makeShapeFromPath(stroked, transform.transform, 96.0f, state.charPath, cut);
            }
            shape->offset(-state.originX, -state.originY);
        }
        // From here fill and stroke run the same way, both in tile pixels. Leaving on an empty
        // shape comes before the mask, so a path that shows nothing adds none.
        shape->intersect(childClip);
        if (shape->isEmpty()) return;
        renderer.addSoftMask(state, child, path->getOpacityMask());

        KPL::PValue flatness;
        const bool hasFlatness = node->getProperty("Flatness", flatness) && flatness.getTag() == KPL::PValue::kDouble;
        // Only a double is taken, and it is rounded to float precision first, so 0.1 is kept as
        // about 0.100000001. The value lives in the shared state and must return to 0 after the
        // brush, also on an exception, or the next path would inherit it.
        if (hasFlatness) state.flatness = double(float(flatness.getDouble()));
        CVkRPaintParams paint;
        paint.blendMode = path->getBlendMode();
        paint.alphaIsShape = alphaIsShapeOf(*node) ? 1 : 0;
        // Fill and stroke have separate overprint flags, so the parameters are made anew for each
        // pass; the overprint mode is common to both.
        paint.overprint = (filling ? path->getFillOverprint() : path->getStrokeOverprint()) ? 1 : 0;
        paint.overprintMode = overprintMode ? 1 : 0;
        paint.colourManagement = state.charPath ? state.cmFirst : state.cmSecond;
        paint.opacity = path->getOpacity();
        try {
            buildBrush(renderer, state, child, shape, filling ? fill : stroke, paint);
        } catch (...) {
            state.flatness = 0.0;
            throw;
        }
        state.flatness = 0.0;
    };
    if (fill) paintWith(true);
    if (stroke) paintWith(false);
}

// --- Brushes ------------------------------------------------------------------------------

void CVkRScene::buildBrush(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                           const KPL::shared_ptr<KPL::IDOMShape>& shape, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                           const CVkRPaintParams& paint) {
    if (!state.scene || !brush || !shape) badArguments();
    if (shape->isEmpty()) return;
    CVkRPaintParams p = paint;
    p.blendMode = effectiveBlendMode(state, paint.blendMode);
    switch (brush->getBrushType()) {
        case KPL::eDOMSolidColorBrush: {
            KPL::shared_ptr<KPL::IDOMSolidColorBrush> solid = KPL::objectCast<KPL::IDOMSolidColorBrush>(brush);
            if (!solid) badArguments();
            KPL::shared_ptr<KPL::IDOMColor> colour = solid->getColor();
            if (!colour) return;
            // Brush and path opacity multiply, so 0.5 on each gives 0.25. Brushes of the other
            // kinds are handed over whole, with the path's opacity alone in the parameters.
            renderer.addFlatFill(state, transform, shape, colour, brush->getOpacity() * p.opacity, p);
            return;
        }
        case KPL::eDOMImageBrush: {
            KPL::shared_ptr<KPL::IDOMImageBrush> image = KPL::objectCast<KPL::IDOMImageBrush>(brush);
            if (!image) badArguments();
            renderer.addImageBrushFill(state, transform, shape, image, p);
            return;
        }
        case KPL::eDOMMaskedBrush: {
            KPL::shared_ptr<KPL::IDOMMaskedBrush> masked = KPL::objectCast<KPL::IDOMMaskedBrush>(brush);
            if (!masked) badArguments();
            renderer.addMaskedBrushFill(state, transform, shape, masked, p);
            return;
        }
        case KPL::eDOMTilingPatternBrush: {
            KPL::shared_ptr<KPL::IDOMTilingPatternBrush> tiling = KPL::objectCast<KPL::IDOMTilingPatternBrush>(brush);
            if (!tiling) badArguments();
            renderer.addTilingPatternFill(state, transform, shape, tiling, p);
            return;
        }
        case KPL::eDOMVisualBrush: {
            KPL::shared_ptr<KPL::IDOMVisualBrush> visual = KPL::objectCast<KPL::IDOMVisualBrush>(brush);
            if (!visual) badArguments();
            renderer.addVisualBrushFill(state, transform, shape, visual, p);
            return;
        }
        case KPL::eDOMShadingPatternType1Brush: {
            KPL::shared_ptr<KPL::IDOMShadingPatternType1Brush> function =
                KPL::objectCast<KPL::IDOMShadingPatternType1Brush>(brush);
            if (!function) badArguments();
            addType1Shading(renderer, state, transform, shape, function, p);
            return;
        }
        case KPL::eDOMShadingPatternType2Brush: {
            KPL::shared_ptr<KPL::IDOMShadingPatternType2Brush> axial =
                KPL::objectCast<KPL::IDOMShadingPatternType2Brush>(brush);
            if (!axial) badArguments();
            addType2Shading(renderer, state, transform, shape, axial, p);
            return;
        }
        case KPL::eDOMShadingPatternType3Brush: {
            KPL::shared_ptr<KPL::IDOMShadingPatternType3Brush> radial =
                KPL::objectCast<KPL::IDOMShadingPatternType3Brush>(brush);
            if (!radial) badArguments();
            addType3Shading(renderer, state, transform, shape, radial, p);
            return;
        }
        case KPL::eDOMShadingPatternType4567Brush: {
            KPL::shared_ptr<KPL::IDOMShadingPatternBrush> mesh = KPL::objectCast<KPL::IDOMShadingPatternBrush>(brush);
            if (!mesh) badArguments();
            // The shading type decides which mesh builder runs; 6 and 7 share one. A type outside
            // 4 to 7 paints nothing, so the failed cast to the mesh interface is an error only
            // within that range.
            const uint8_t type = mesh->getShadingType();
            KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush> mesh4567 =
                KPL::objectCast<KPL::IDOMShadingPatternType4567Brush>(brush);
            if (type >= 4 && type <= 7) {
                if (!mesh4567) badArguments();
                if (type == 4)
                    addType4Shade(renderer, state, transform, shape, mesh4567, p);
                else if (type == 5)
                    addType5Shade(renderer, state, transform, shape, mesh4567, p);
                else
                    addType67Shade(renderer, state, transform, shape, mesh4567, p);
            }
            return;
        }
        case KPL::eDOMLinearGradientBrush:
        case KPL::eDOMRadialGradientBrush: {
            KPL::shared_ptr<KPL::IDOMGradientBrush> gradient = KPL::objectCast<KPL::IDOMGradientBrush>(brush);
            if (!gradient) badArguments();
            addGradientFill(renderer, state, transform, shape, gradient, p);
            return;
        }
        default: return;  // null brushes paint nothing
    }
}

// Paints many placed shapes, each with its own offset, with one brush. Solid colours can take a
// direct way that keeps the shapes separate; the rest are united into one shape for buildBrush.
void CVkRScene::buildShapeList(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                               const std::vector<CVkRPlacedShape>& shapes, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                               const CVkRPaintParams& paint) {
    if (!state.scene || !brush) badArguments();
    if (shapes.empty()) return;
    KPL::shared_ptr<KPL::IDOMSolidColorBrush> solid = KPL::objectCast<KPL::IDOMSolidColorBrush>(brush);
    // Several shapes under a translucent brush must be united first: two that overlap at opacity
    // 0.5 would cover their common part to 0.75 if painted one by one. With an opaque brush or a
    // single shape this cannot happen.
    if (solid && (brush->getOpacity() == 1.0f || shapes.size() == 1)) {
        CVkRPaintParams p = paint;
        p.blendMode = effectiveBlendMode(state, paint.blendMode);
        if (KPL::shared_ptr<KPL::IDOMColor> colour = solid->getColor())
            renderer.addFlatFills(state, transform, shapes, colour, brush->getOpacity() * p.opacity, p);
        return;
    }
    KPL::IKPLClassFactory* factory = renderer.getFactory();
    KPL::shared_ptr<KPL::IDOMShape> all;
    for (const CVkRPlacedShape& placed : shapes) {
        if (!placed.shape) internal("Internal error: Invalid shape");
        // Cloned because offset and unite change a shape in place, and the same shape may stand in
        // the list at several positions.
        KPL::shared_ptr<KPL::IDOMShape> moved = KPL::cloneAs<KPL::IDOMShape>(placed.shape, factory);
        moved->offset(placed.x, placed.y);
        if (!all)
            all = moved;
        else
            all->unite(moved);
    }
    // The list is not empty, so there is a shape to pass. The unmapped parameters go along because
    // buildBrush maps the blend mode itself.
    buildBrush(renderer, state, transform, all, brush, paint);
}

}  // namespace TulnOrvo
