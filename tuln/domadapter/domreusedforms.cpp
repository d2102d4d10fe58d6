// Node lists made into forms for the PDF output: big sibling lists split
// into forms of at most 2047 complex nodes (PDF/A), and paths marked as
// repeated resources painted as instances of one form per look.
#include <cstring>
#include <iterator>
#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompaint.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplobject.h"
#include "pvalue.h"
#include "vmcore.h"

namespace KPL {

// Shared forms, keyed by the hash of a ResourcedKey. domPaintResourcedGeometry makes the map with
// the first form it stores, and it hangs off the adapter state until domFreeResourcedForms drops
// it.
struct DomResourcedForms {
    std::map<uint64_t, shared_ptr<IDOMForm>> forms;
};

void domFreeResourcedForms(DomAdapterState* s) {
    delete s->resourcedForms;
    s->resourcedForms = nullptr;
}

size_t domResourcedFormCount(VmContext* ctx) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    return s && s->resourcedForms ? s->resourcedForms->forms.size() : 0;
}

// The index runs in ascending order of hash, not of creation, so a form added between two calls
// can shift the later ones. An index past the end, or a state without forms, gives nullptr.
shared_ptr<IDOMForm> domResourcedForm(VmContext* ctx, size_t index) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !s->resourcedForms || index >= s->resourcedForms->forms.size()) return nullptr;
    auto it = s->resourcedForms->forms.begin();
    std::advance(it, index);
    return it->second;
}

// --- Big-form splitting ------------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxComplexPerForm = 2047;

bool isImageBrush(const shared_ptr<IDOMBrush>& brush) { return dynamic_cast<IDOMImageBrush*>(brush.get()) != nullptr; }

}  // namespace

// Tells whether a node counts towards the limit. A solid filled path without an opacity mask is
// plain, and so is a canvas at opacity 1 without a soft mask; countUpTo then looks at the children
// of such a canvas instead.
bool domIsComplexNode(const IDOMNode* node) {
    if (!node) return false;
    switch (node->getNodeType()) {
    case eDOMGroupNode:
    case eDOMTransparencyGroupNode:
    case eDOMFormInstanceNode:
        return true;
    case eDOMCanvasNode: {
        auto* canvas = dynamic_cast<const IDOMTransparencyGroup*>(node);
        // Written as a negated equality, so an opacity that is not a number also makes the canvas
        // complex.
        return canvas && (!(canvas->getOpacity() == 1.0f) || canvas->getSoftMask());
    }
    case eDOMGlyphsNode: {
        auto* glyphs = dynamic_cast<const IDOMGlyphs*>(node);
        return glyphs && (isImageBrush(glyphs->getFill()) || glyphs->getOpacityMask());
    }
    case eDOMPathNode: {
        auto* path = dynamic_cast<const IDOMPathNode*>(node);
        return path && (isImageBrush(path->getFill()) || isImageBrush(path->getStroke()) || path->getOpacityMask());
    }
    default:
        return false;
    }
}

namespace {

// The counts of the plain nodes with children met on a page, so that the
// lists nested in them are not walked again when they are painted. The map
// holds the nodes, so that no address is reused while it is kept.
using CountMap = std::unordered_map<const IDOMNode*, std::pair<shared_ptr<IDOMNode>, uint32_t>>;

// The complex count of the node, counted up to cap (a larger count gives
// cap). The subtree is walked with a stack of its own: DOM depth never
// reaches the native stack.
uint32_t countUpTo(const shared_ptr<IDOMNode>& node, uint32_t cap, CountMap* memo) {
    if (!node) return 0;
    // A complex node counts as one and its children are not looked at: a group holding fifty image
    // paths adds 1, while a plain canvas holding them adds 50.
    if (domIsComplexNode(node.get())) return 1;
    if (!node->hasChildren()) return 0;
    if (memo) {
        const auto it = memo->find(node.get());
        // Stored totals are saturated at the cap of the walk that stored them, so a map must not
        // be read with a larger cap than it was filled with. domSplitBigNodeList uses 2049 for
        // both.
        if (it != memo->end()) return std::min(it->second.second, cap);
    }
    struct Frame {
        shared_ptr<IDOMNode> node, next;
        uint32_t sum;
    };
    // Subtracts before it compares, so it cannot overflow even with a cap of UINT32_MAX; it needs
    // b to be at most cap. With cap 2049, add(2000, 100) compares 2000 with 1949 and gives 2049.
    auto add = [cap](uint32_t a, uint32_t b) { return a >= cap - b ? cap : a + b; };
    std::vector<Frame> stack;
    stack.push_back({node, node->getFirstChild(), 0});
    uint32_t open = 0;  // the sum of the frames' sums, saturated
    for (;;) {
        Frame& top = stack.back();
        if (!top.next) {
            const uint32_t total = top.sum;
            if (memo) (*memo)[top.node.get()] = {top.node, total};
            stack.pop_back();
            if (stack.empty()) return total;
            stack.back().sum = add(stack.back().sum, total);
            continue;
        }
        const shared_ptr<IDOMNode> child = top.next;
        // The frame moves on to the next sibling before the child is pushed, because push_back may
        // move the frames and leave top dangling. When the child's frame is finished, the loop
        // resumes here.
        top.next = child->getNextSibling();
        uint32_t c = 0;
        if (domIsComplexNode(child.get())) {
            c = 1;
        } else if (child->hasChildren()) {
            const auto it = memo ? memo->find(child.get()) : CountMap::iterator();
            if (memo && it != memo->end()) {
                c = it->second.second;
            } else {
                stack.push_back({child, child->getFirstChild(), 0});
                continue;
            }
        }
        top.sum = add(top.sum, c);
        // The total is at least what the open frames hold: past the cap the
        // rest does not matter (unless the counts are being kept).
        open = add(open, c);
        if (open >= cap && !memo) return cap;
    }
}

}  // namespace

struct DomComplexCounts {
    CountMap counts;
};

// The stored totals do not follow later changes to a tree, and the map keeps its nodes alive until
// it is dropped here. The next domSplitBigNodeList makes a new one.
void domForgetComplexCounts(DomAdapterState* s) {
    delete s->complexCounts;
    s->complexCounts = nullptr;
}

// Counts to one more than limit, so a caller can tell a full list from one that is too long: with
// limit 2047, a subtree of 2047 gives 2047 and one of 5000 gives 2048. UINT32_MAX is passed
// unchanged, as adding 1 would wrap to 0.
uint32_t domCountComplexNodes(const shared_ptr<IDOMNode>& node, uint32_t limit) {
    return countUpTo(node, limit == UINT32_MAX ? limit : limit + 1, nullptr);
}

// Replaces the sibling list by a group of form instances and returns true, or returns false and
// leaves first alone. With detach the siblings are moved out of their parent into the forms;
// without it, or when they have no parent, deep copies go in and the original list stays as it
// was.
bool domSplitBigNodeList(VmContext* ctx, shared_ptr<IDOMNode>& first, bool detach) {
    if (!first) return false;
    // Counting stops past 2048: a sibling above that is left out either way.
    constexpr uint32_t kLimit = kMaxComplexPerForm + 1;
    DomAdapterState* s = domAdapterStateOf(ctx);
    CountMap* memo = nullptr;
    if (s) {
        if (!s->complexCounts) s->complexCounts = new DomComplexCounts;
        memo = &s->complexCounts->counts;
    }
    std::vector<uint32_t> counts;
    uint64_t sum = 0;
    for (shared_ptr<IDOMNode> n = first; n; n = n->getNextSibling()) {
        const uint32_t c = countUpTo(n, kLimit + 1, memo);
        counts.push_back(c);
        if (c <= kLimit) sum += c;
    }
    if (sum <= kMaxComplexPerForm) return false;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    // A made object that is not of its kind is the SDK's error 504.
    auto made = [](bool ok) {
        if (!ok) throw CKPLError(504, "tuln\\domadapter\\domreusedforms", __LINE__);
    };
    const shared_ptr<IDOMGroup> group = IDOMGroup::create(factory, CTransformMatrix<double>(), nullptr);
    made(!!group);
    const shared_ptr<IDOMNode> parent = first->getParent();
    shared_ptr<IDOMNode> current = first;
    size_t index = 0;
    while (current) {
        const shared_ptr<IDOMForm> form = IDOMForm::create(factory, CTransformMatrix<double>(),
                                                           RectTmpl<double>(0, 0, -1, -1), nullptr);
        made(!!form);
        uint32_t running = 0;
        while (current) {
            // Siblings are taken in order until the next would pass the limit: counts of 1500, 500
            // and 100 make one form of 2000 and a second of 100. counts runs parallel to the list,
            // so index must advance with current.
            const uint32_t c = counts[index];
            const uint32_t add = c >= kMaxComplexPerForm + 1 ? 0 : c;
            // Each form takes at least its first sibling, whose count is below 2048.
            if (running + add > kMaxComplexPerForm) break;
            running += add;
            // Read before the node is moved, since extractChild takes current out of the list.
            const shared_ptr<IDOMNode> next = current->getNextSibling();
            if (detach && parent) {
                form->appendChild(parent->extractChild(current));
            } else {
                const shared_ptr<IDOMNode> copy = current->cloneDeep(factory);
                made(!!copy);
                form->appendChild(copy);
            }
            current = next;
            ++index;
        }
        form->setCompleted();
        const shared_ptr<IDOMFormInstance> instance = IDOMFormInstance::create(factory, form, CTransformMatrix<double>());
        made(!!instance);
        instance->setCompleted();
        form->setProperty("BigForm", PValue(true));
        group->appendChild(instance);
    }
    group->setCompleted();
    first = group;
    return true;
}

// --- Resourced geometry ----------------------------------------------------------------------------

namespace {

constexpr uint32_t kKeySeed = 0x12344321;
constexpr int kMaxKeyedComponents = 32;
constexpr uint32_t kMaxKeyedDashes = 32;

// What tells one solid brush from another. alpha is the product of brush opacity and colour alpha,
// so 0.5 with 1 and 1 with 0.5 key alike. Components past the space's count stay zero from the
// caller's memset.
struct BrushKey {
    float components[kMaxKeyedComponents];
    float alpha;
    uint64_t space;
};

// Hashed as raw bytes, and paths with equal hashes share a form, so an attribute that changes the
// form's content needs a field here. The transform is absent because it goes on the instance: the
// same path at two places uses one form.
struct ResourcedKey {
    BrushKey fill, stroke, mask;
    uint64_t geometryHash;
    uint64_t clipHash;
    float opacity;
    float thickness;
    float miterLimit;
    int32_t startCap;
    int32_t lineJoin;
    float dashOffset;
    float dashes[kMaxKeyedDashes];
    // These change the look of the form's content as well.
    int32_t blendMode;
    int32_t endCap;
    int32_t dashCap;
};

bool hashOf(IRCObject* object, uint64_t* out) {
    auto* hashable = dynamic_cast<IDOMHashable*>(object);
    if (!hashable) return false;
    uint64_t h = 0;
    if (!hashable->computeHash(h)) return false;
    *out = h;
    return true;
}

}  // namespace

// Returns false when the brush cannot be keyed, which makes domPaintResourcedGeometry leave the
// path alone. A missing brush gives true with the outputs unwritten, so the caller has to zero
// them first. Refused are brushes that are not solid, spaces of more than 32 components and spaces
// neither simple nor cached.
bool domGetBrushHashInputs(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, float* components, float* alpha,
                           uint64_t* spaceKey) {
    if (!brush) return true;
    auto* solid = dynamic_cast<IDOMSolidColorBrush*>(brush.get());
    if (!solid) return false;
    bool keyed = false;
    const int e = domGuard(ctx, E_typecheck, [&] {
        const shared_ptr<IDOMColor> colour = solid->getColor();
        if (!colour) return 0;
        const shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
        if (!space) return 0;
        const int n = space->getNumComponents();
        if (n > kMaxKeyedComponents) return 0;
        // Only spaces the interpreter already knows are keyed: nothing is built here.
        const VmValue csa = domGetSimpleOrCachedCSA(ctx, space);
        if (vmIsCode(csa) || csa == VM_EMPTY || csa == VM_NULL) return 0;
        uint64_t key = 0;
        if (vmIsHeap(csa)) {
            // A built space lives in the page's map, and its value may name
            // another space on a later page: the space's own hash keys it.
            objRelease(ctx, csa);
            if (!hashOf(space.get(), &key)) return 0;
            key ^= 0x8000000000000000ull;
        } else {
            key = uint64_t(csa);
        }
        *alpha = solid->getOpacity() * colour->getAlpha();
        *spaceKey = key;
        for (int i = 0; i < n; ++i) components[i] = colour->getComponent(uint8_t(i));
        keyed = true;
        return 0;
    });
    return e == 0 && keyed;
}

// Returns 0 with nothing painted when the output is not PDF, the path is not marked or it cannot
// be keyed. Otherwise it finds or builds the form and gives the result of domPaintFormInstance,
// unless a step before that fails.
int domPaintResourcedGeometry(VmContext* ctx, const shared_ptr<IDOMPathNode>& node) {
    if (!node) return 0;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !(s->paintFlags & DOM_PAINT_PDFOUT)) return 0;
    bool marked = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            PValue v;
            marked = node->getProperty("ResourcedGeometry", v) && v.getTag() == PValue::kBool && v.getBool();
            return 0;
        }))
        return e;
    if (!marked) return 0;
    shared_ptr<IDOMBrush> mask, fill, stroke;
    shared_ptr<IDOMPathGeometry> geometry, clip;
    CTransformMatrix<double> transform;
    ResourcedKey key;
    // Zeroes the padding too. The hash covers all sizeof key bytes, and with 8-byte alignment each
    // BrushKey has four bytes of padding after its 132 bytes of floats; stray values there would
    // give equal paths different hashes.
    std::memset(&key, 0, sizeof key);
    bool keyed = false;
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            mask = node->getOpacityMask();
            fill = node->getFill();
            stroke = node->getStroke();
            geometry = node->getGeometry();
            clip = node->getClip();
            transform = node->getTransform();
            if (!domGetBrushHashInputs(ctx, fill, key.fill.components, &key.fill.alpha, &key.fill.space) ||
                !domGetBrushHashInputs(ctx, stroke, key.stroke.components, &key.stroke.alpha, &key.stroke.space) ||
                !domGetBrushHashInputs(ctx, mask, key.mask.components, &key.mask.alpha, &key.mask.space))
                return 0;
            // Paths whose geometry cannot be told apart by a hash are not shared.
            if (!geometry || !hashOf(geometry.get(), &key.geometryHash)) return 0;
            if (clip && !hashOf(clip.get(), &key.clipHash)) return 0;
            key.opacity = node->getOpacity();
            key.thickness = float(node->getStrokeThickness());
            key.miterLimit = float(node->getStrokeMiterLimit());
            key.startCap = node->getStrokeStartLineCap();
            key.lineJoin = node->getStrokeLineJoin();
            if (node->isDashed()) {
                const DOMDashArray& dashes = node->getStrokeDashArray();
                if (dashes.size() > kMaxKeyedDashes) return 0;
                key.dashOffset = float(node->getStrokeDashOffset());
                for (uint32_t i = 0; i < dashes.size(); ++i) key.dashes[i] = float(dashes[i]);
            }
            key.blendMode = node->getBlendMode();
            key.endCap = node->getStrokeEndLineCap();
            key.dashCap = node->getStrokeDashCap();
            keyed = true;
            return 0;
        }))
        return e;
    if (!keyed) return 0;
    uint64_t hash = kKeySeed;
    hashData64(&key, uint32_t(sizeof key), &hash);
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    shared_ptr<IDOMForm> form;
    if (s->resourcedForms) {
        const auto it = s->resourcedForms->forms.find(hash);
        if (it != s->resourcedForms->forms.end()) form = it->second;
    }
    if (!form) {
        shared_ptr<IDOMPathNode> clone;
        RectTmpl<double> bounds;
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                clone = cloneAs<IDOMPathNode>(node, factory);
                // The form's own path is painted as a path.
                clone->setProperty("ResourcedGeometry", PValue(false));
                // The form holds the path in its own space and the node's transform goes on the
                // instance. This must come before getBounds, whose result becomes the form's box.
                clone->setTransform(CTransformMatrix<double>());
                return 0;
            }))
            return e;
        if (const int e = domGuard(ctx, E_undefined, [&] {
                bounds = clone->getBounds(true, true);
                return 0;
            }))
            return e;
        if (bounds.width < 0 || bounds.height < 0) return VM_NOTHANDLED;
        if (const int e = domGuard(ctx, E_VMerror, [&] {
                form = IDOMForm::create(factory, CTransformMatrix<double>(), bounds, nullptr);
                if (!form) return int(E_VMerror);
                form->appendChild(clone);
                form->setCompleted();
                if (!s->resourcedForms) s->resourcedForms = new DomResourcedForms;
                // Stored only once complete, so a failure above leaves no half-built form for the
                // next path of the same look.
                s->resourcedForms->forms[hash] = form;
                return 0;
            }))
            return e;
    }
    shared_ptr<IDOMFormInstance> instance;
    if (domGuard(ctx, E_VMerror, [&] {
            instance = IDOMFormInstance::create(factory, form, transform);
            if (!instance) return int(E_VMerror);
            // The clone inside the form keeps the path's blend mode and opacity, so the instance
            // must add none: an opacity of 0.5 on both would paint at 0.25.
            instance->setBlendMode(kDOMBlendModeNormal);
            instance->setOpacity(1.0f);
            instance->setCompleted();
            return 0;
        }))
        return E_VMerror;
    if (const int e = domResetTransparencyState(ctx, true); e != 0 && e != VM_NOTHANDLED) return e;
    return domPaintFormInstance(ctx, instance);
}

}  // namespace KPL
