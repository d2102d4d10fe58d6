// The transparency checks: one explicit walk over nodes, their children and
// the content of the brushes they paint with, so that neither deep trees nor
// content that paints itself (a form drawing its own form, a pattern filling
// with itself) can exhaust the stack or loop.
#include "checktransparency.h"

#include <set>
#include <utility>
#include <vector>

#include "dombrush.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "dompath.h"
#include "kplerror.h"

namespace KPL {

namespace {

// Decides whether painting a brush or a node tree involves transparency. The two functions at the
// end start a walk with one item on a stack; run() pops items until one proves transparency or the
// stack is empty, which means opaque. checkBrush and checkNode return true when the object's own
// attributes decide it; otherwise they push the content still to be looked at and return false,
// meaning nothing found so far. The knockout flag travels with the items, since a fully clear
// brush counts inside a knockout group, and m_seen stops repeated walks of shared content.
constexpr const char* kPlace = "common\\support\\checktransparency";

// The lines the three errors of the checks are reported at, whatever this
// file's layout: error texts carry them.
constexpr int kNoSubBrushLine = 242, kCharPathTypeLine = 410, kNotFormInstanceLine = 441;

// Both ends are excluded: 0 and 1 give false, 0.5 gives true. Where 0 matters, callers test for it
// themselves.
bool partial(float v) { return v > 0.0f && v < 1.0f; }

// Good for one check: a true answer leaves items on m_stack and marks in m_seen, which would
// distort a second one.
class CTransparencyWalk {
public:
    explicit CTransparencyWalk(IKPLClassFactory* factory) : m_factory(factory) {}

    bool brush(const shared_ptr<IDOMBrush>& b, bool knockout) {
        push(Item::eBrush, b, knockout);
        return run();
    }
    bool node(const shared_ptr<IDOMNode>& n, bool knockout) {
        push(Item::eNode, n, knockout);
        return run();
    }

private:
    // One of node or brush is set, as kind says; eAnswer uses answer alone. The push functions
    // fill the members by position, so their order matters.
    struct Item {
        enum Kind { eNode, eSiblings, eBrush, eAnswer } kind;
        shared_ptr<IDOMNode> node;
        shared_ptr<IDOMBrush> brush;
        bool knockout = false;
        bool answer = false;
    };

    void push(Item::Kind kind, shared_ptr<IDOMNode> node, bool knockout) {
        m_stack.push_back(Item{kind, std::move(node), nullptr, knockout, false});
    }
    void push(Item::Kind kind, shared_ptr<IDOMBrush> brush, bool knockout) {
        m_stack.push_back(Item{kind, nullptr, std::move(brush), knockout, false});
    }
    void pushAnswer(bool answer) { m_stack.push_back(Item{Item::eAnswer, nullptr, nullptr, false, answer}); }
    // A node and its following siblings, in order.
    void pushChain(const shared_ptr<IDOMNode>& first, bool knockout) {
        if (first) push(Item::eSiblings, first, knockout);
    }
    void pushChildren(const shared_ptr<IDOMNode>& n, bool knockout) { pushChain(n->getFirstChild(), knockout); }
    // False when the object was met already with the same flag: its answer
    // cannot differ, and a second visit could only loop.
    bool firstVisit(const IRCObject* object, bool knockout) {
        // The flag is part of the key, so an object may be walked twice, once outside and once
        // inside a knockout group, where the answers can differ.
        return m_seen.insert(std::make_pair(static_cast<const void*>(object), knockout)).second;
    }

    bool run() {
        while (!m_stack.empty()) {
            // Taken out before the switch, because the handlers push and may move the vector's
            // storage.
            Item item = std::move(m_stack.back());
            m_stack.pop_back();
            switch (item.kind) {
                case Item::eAnswer:
                    if (item.answer) return true;
                    break;
                case Item::eBrush:
                    if (checkBrush(item.brush, item.knockout)) return true;
                    break;
                case Item::eSiblings:
                    // The rest of the chain goes under the node, so a node and what it pushes are
                    // finished before its next sibling. For A, B, C the stack holds B's chain with
                    // A on top; siblings do not pile up.
                    pushChain(item.node->getNextSibling(), item.knockout);
                    push(Item::eNode, std::move(item.node), item.knockout);
                    break;
                case Item::eNode:
                    if (checkNode(item.node, item.knockout)) return true;
                    break;
            }
        }
        return false;
    }

    // The brush's own answer; content to look at is pushed.
    bool checkBrush(const shared_ptr<IDOMBrush>& b, bool knockout) {
        if (!b || !firstVisit(b.get(), knockout)) return false;
        const float opacity = b->getOpacity();
        // Outside a knockout group an opacity of 0 decides nothing and the brush type is still
        // examined. Inside one, a clear paint still replaces what lies beneath it.
        if (partial(opacity) || (knockout && opacity == 0.0f)) return true;
        const int32_t type = b->getBrushType();
        switch (type) {
            case eDOMSolidColorBrush: {
                auto solid = dynamicCast<IDOMSolidColorBrush>(b);
                if (!solid) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                const float alpha = solid->getColor()->getAlpha();
                return partial(alpha) || (knockout && alpha == 0.0f);
            }
            case eDOMLinearGradientBrush:
            case eDOMRadialGradientBrush: {
                auto gradient = dynamicCast<IDOMGradientBrush>(b);
                if (!gradient) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                // Here alpha 0 counts even without knockout, because colours between a clear and
                // an opaque stop are partly transparent.
                for (const shared_ptr<IDOMGradientStop>& stop : gradient->getStops())
                    if (stop && stop->getColor()->getAlpha() < 1.0f) return true;
                return false;
            }
            case eDOMMaskedBrush: {
                auto masked = dynamicCast<IDOMMaskedBrush>(b);
                if (!masked)
                    throwKPLErrorWithMessage(KPL_ERR_BAD_BRUSH, kPlace, __LINE__, "Masked brush has no sub-brush");
                shared_ptr<IImageFrame> frame = firstFrame(masked->getImageSource());
                // More than one bit per component can give partial coverage, so this answers
                // before the sub-brush is fetched.
                if (frame->getBPC() != 1) return true;
                shared_ptr<IDOMBrush> sub = masked->getSubBrush();
                if (!sub)
                    throwKPLErrorWithMessage(KPL_ERR_BAD_BRUSH, kPlace, kNoSubBrushLine, "Masked brush has no sub-brush");
                // The sub-brush first, then the mask image as for an image brush.
                pushAnswer(frame->hasAlpha());
                // Lies on top of the stored answer: the sub-brush and its content are walked
                // first, so an error met in them is raised even when the frame has alpha.
                push(Item::eBrush, sub, knockout);
                return false;
            }
            case eDOMImageBrush: {
                auto image = dynamicCast<IDOMImageBrush>(b);
                if (!image) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                return firstFrame(image->getImageSource())->hasAlpha();
            }
            case eDOMVisualBrush: {
                auto visual = dynamicCast<IDOMVisualBrush>(b);
                if (!visual) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                pushVisual(visual->getVisual(), knockout);
                return false;
            }
            case eDOMSoftMaskBrush: return true;
            case eDOMTilingPatternBrush: {
                auto tiling = dynamicCast<IDOMTilingPatternBrush>(b);
                if (!tiling) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
                pushVisual(tiling->getVisual(), knockout);
                return false;
            }
            case eDOMShadingPatternType1Brush:
            case eDOMShadingPatternType2Brush:
            case eDOMShadingPatternType3Brush:
            case eDOMShadingPatternType4567Brush:
            case eDOMNullBrush: return false;
            // A type not listed counts as opaque after a warning, so a new brush type needs its
            // own case to be examined.
            default:
                reportWarningMessage("KPL::checkBrushForTransparency", "Unsupported brush type - assuming opaque...");
                return false;
        }
    }

    // A visual root stands for its children.
    void pushVisual(shared_ptr<IDOMNode> visual, bool knockout) {
        // The visual is marked under its own address, before a root is swapped for its first
        // child, so two brushes sharing a visual walk it once per flag.
        if (!visual || !firstVisit(visual.get(), knockout)) return;
        if (visual->getNodeType() == eDOMVisualRootNode) visual = visual->getFirstChild();
        pushChain(visual, knockout);
    }

    shared_ptr<IImageFrame> firstFrame(const shared_ptr<IDOMImage>& image) {
        if (!image) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        shared_ptr<IImageFrame> frame = image->getImageFrame(m_factory);
        if (!frame) throwKPLError(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
        return frame;
    }

    template <class T>
    static shared_ptr<T> nodeAs(const shared_ptr<IDOMNode>& n, int line) {
        auto t = dynamicCast<T>(n);
        if (!t) throwKPLError(KPL_ERR_UNDEFINED, kPlace, line);
        return t;
    }

    // A leaf's own paint: the brushes are checked after the node's attributes.
    template <class T>
    bool checkPainted(const shared_ptr<T>& p, const shared_ptr<IDOMBrush>& stroke, bool knockout) {
        // Holds under knockout too, unlike the opacity of a brush; children pushed by checkNode
        // are still walked.
        const float opacity = p->getOpacity();
        if (opacity == 0.0f) return false;  // passed over
        shared_ptr<IDOMBrush> mask = p->getOpacityMask();
        if (partial(opacity) || mask || p->getBlendMode() != kDOMBlendModeNormal) return true;
        if (stroke) push(Item::eBrush, stroke, knockout);
        // Pushed last, so the fill is checked before the stroke. A null fill is pushed too and
        // dropped in checkBrush.
        push(Item::eBrush, p->getFill(), knockout);
        return false;
    }

    bool checkNode(const shared_ptr<IDOMNode>& n, bool knockout) {
        if (!n) return false;
        switch (n->getNodeType()) {
            case eDOMPathNode: {
                auto path = nodeAs<IDOMPathNode>(n, __LINE__);
                pushChildren(n, knockout);
                return checkPainted(path, path->getStroke(), knockout);
            }
            case eDOMGlyphsNode: {
                auto glyphs = nodeAs<IDOMGlyphs>(n, __LINE__);
                pushChildren(n, knockout);
                return checkPainted(glyphs, nullptr, knockout);
            }
            case eDOMCanvasNode: {
                auto canvas = nodeAs<IDOMTransparencyGroup>(n, __LINE__);
                if (partial(canvas->getOpacity()) || canvas->getSoftMask()) return true;
                break;
            }
            case eDOMTransparencyGroupNode: {
                auto group = nodeAs<IDOMTransparencyGroup>(n, __LINE__);
                // Once set, the flag stays on for what lies below, even in a nested group that is
                // not knockout itself. It is a by-value copy, so siblings keep their own.
                if (!knockout) knockout = group->isKnockout();
                PValue page;
                // A group counts as transparent unless IsPageGroup is present, an integer and 1;
                // such a page group is judged by its children alone.
                if (!n->getProperty(DOMNames::IsPageGroup, page) || page.getTag() != PValue::kInt ||
                    page.getInt() != 1)
                    return true;
                break;
            }
            case eDOMCharPathGroupNode: {
                auto group = nodeAs<IDOMCharPathGroup>(n, __LINE__);
                const int32_t type = group->getCharPathType();
                if (type == 0) {
                    pushChain(group->getStrokePaths(), knockout);
                } else if (type == 1) {
                    pushChildren(n, knockout);
                } else {
                    reportWarningMessage("KPL::checkNodeForTransparency", "CharPathType not handled\n");
                    throwKPLError(KPL_ERR_INVALID_GLYPHS, kPlace, kCharPathTypeLine);
                }
                return false;
            }
            case eDOMFormInstanceNode: {
                auto instance = nodeAs<IDOMFormInstance>(n, kNotFormInstanceLine);
                if (partial(instance->getOpacity()) || instance->getSoftMask() ||
                    instance->getBlendMode() != kDOMBlendModeNormal)
                    return true;
                // The form's children, then (as for any node) the instance's own.
                pushChildren(n, knockout);
                shared_ptr<IDOMForm> form = instance->getForm();
                // Marking the form ends recursion: if form F holds an instance of F, the inner
                // instance finds F seen with that flag and pushes nothing more of it.
                if (form && firstVisit(form.get(), knockout)) pushChildren(form, knockout);
                return false;
            }
            default: break;
        }
        pushChildren(n, knockout);
        return false;
    }

    IKPLClassFactory* m_factory;
    std::vector<Item> m_stack;
    // Addresses without a reference, so an entry means something only while its object is alive.
    std::set<std::pair<const void*, bool>> m_seen;
};

}  // namespace

// Null counts as opaque. Content that cannot be judged, such as an image that yields no frame,
// throws instead of giving an answer.
bool checkBrushForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                               bool insideKnockoutGroup) {
    if (!brush) return false;
    return CTransparencyWalk(factory).brush(brush, insideKnockoutGroup);
}

bool checkNodeForTransparency(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& node, bool insideKnockoutGroup) {
    if (!node) return false;
    return CTransparencyWalk(factory).node(node, insideKnockoutGroup);
}

}  // namespace KPL
