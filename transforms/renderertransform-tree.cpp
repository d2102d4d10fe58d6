// The render tree of one vector fragment, made from the item's render stack.
#include <cmath>
#include <vector>

#include "domgroup.h"
#include "kplerror.h"
#include "renderertransform-priv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Turns the entries of a render stack, in stack order, into DOM nodes under the given root, and
// gathers what goes with them: a running hash, whether the content is scalar, a shared image
// matrix and the accumulated geometry. One loop moves a cursor node: a push appends a transparency
// group and steps into it, a pop steps back out and drops the group if it stayed empty, and an
// item appends its node if the fragment lists its id. The scalarGroups flags run in parallel with
// the open groups, so pushes and pops must balance or the build throws.
[[noreturn]] void failText(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kRendererPlace, line, text);
}

}  // namespace

// The geometry code wants the ITulnOrvo side of the session object, found here by a dynamic cast.
// A session without that interface throws, so callers need no null test.
shared_ptr<ITulnOrvo> CRendererTransform::sdkObject() const {
    auto* sdk = dynamic_cast<ITulnOrvo*>(m_root.get());
    if (!sdk) throwKPLError(KPL_ERR_UNDEFINED, kRendererPlace, __LINE__);
    return shared_ptr<ITulnOrvo>(sdk);
}

void CRendererTransform::buildRenderTree(const shared_ptr<IDOMGroup>& root, uint64_t& hash, bool& hashValid,
                                         bool& allScalar, bool& sameImageMatrix, CTransformMatrix<double>& imageMatrix,
                                         shared_ptr<CItemGeometry>& geometry, const RectTmpl<double>& fragmentRect,
                                         const CItemShape& fragment, const CRenderStack& stack,
                                         float shapeResolution) const {
    if (!root) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPlace, 4015);
    // Both flags start afresh, while hash and hashValid carry on from the caller's values.
    // geometry is stored after the last check, so a throw leaves the caller's pointer as it was.
    allScalar = true;
    sameImageMatrix = true;
    bool haveMatrix = false;
    std::vector<bool> scalarGroups;
    shared_ptr<IDOMNode> current = root;

    const double x0 = std::floor(fragmentRect.x), y0 = std::floor(fragmentRect.y);
    const double x1 = std::ceil(fragmentRect.x + fragmentRect.width), y1 = std::ceil(fragmentRect.y + fragmentRect.height);
    // Negated so that NaN is refused as well. An x of 10.4 with width 5.2 gives edges 10 and 16,
    // so a width of 6; the span has its own test because two edges can fit 32 bits while their
    // difference does not.
    if (!(x0 >= INT32_MIN && y0 >= INT32_MIN && x1 <= INT32_MAX && y1 <= INT32_MAX && x1 - x0 <= INT32_MAX &&
          y1 - y0 <= INT32_MAX))
        throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPlace, __LINE__);
    shared_ptr<CItemGeometry> chain;
    CItemGeometry::createForRect(chain, sdkObject(), int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0),
                                 shapeResolution);

    for (uint32_t i = 0; i < stack.size(); ++i) {
        const shared_ptr<IRenderStackEntry>& entry = stack[i];
        if (!entry) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPlace, __LINE__);
        switch (entry->getEntryType()) {
            case IRenderStackEntry::ePushGroup: {
                auto* push = dynamic_cast<CPushGroupStackEntry*>(entry.get());
                if (!push) failText(4137, "Unexpected state stack type when preparing node stack");
                // Once an entry cannot be hashed, hashValid stays false and later entries are
                // skipped, so hash means something only while the flag is true.
                if (hashValid) hashValid = entry->hash(hash, fragmentRect.x, fragmentRect.y);
                scalarGroups.push_back(entry->isScalar());
                shared_ptr<IDOMTransparencyGroup> g = IDOMTransparencyGroup::create(
                    push->rootObject.get(), CTransformMatrix<double>(), nullptr, push->opacity, push->softMask,
                    push->blendMode, push->colorSpace, push->isolated, push->knockout);
                current->appendChild(g);
                current = g;
                break;
            }
            case IRenderStackEntry::ePopGroup: {
                if (current->getNodeType() != 8)
                    failText(4063, "Unexpected node type on stack when build render tree!");
                shared_ptr<IDOMNode> parent = current->getParent();
                if (!parent || scalarGroups.empty())
                    failText(4065, "Unmatched group push and pop in transparency stack!");
                // A group without items of this fragment is removed and its scalar flag ignored.
                // Inner groups pop first, so an outer group holding nothing but empty groups goes
                // too.
                if (current->getFirstChild())
                    allScalar = allScalar && scalarGroups.back();
                else
                    parent->extractChild(current);
                current = parent;
                scalarGroups.pop_back();
                if (hashValid) hashValid = entry->hash(hash, fragmentRect.x, fragmentRect.y);
                break;
            }
            case IRenderStackEntry::eItem: {
                auto* item = dynamic_cast<CItemStackEntry*>(entry.get());
                if (!item) failText(4137, "Unexpected state stack type when preparing node stack");
                // An item of another fragment adds no node, hash, scalar flag or geometry.
                if (!fragment.entryIDs.count(item->id)) break;
                current->appendChild(item->createRenderNode(fragmentRect));
                if (hashValid) hashValid = entry->hash(hash, fragmentRect.x, fragmentRect.y);
                allScalar = allScalar && entry->isScalar();
                // The first matrix found becomes the reference and later ones must equal it. One
                // item without a matrix, or with another one, settles the answer as false for
                // good.
                if (sameImageMatrix) {
                    CTransformMatrix<double> m;
                    if (!entry->getImageMatrix(m))
                        sameImageMatrix = false;
                    else if (haveMatrix)
                        sameImageMatrix = m == imageMatrix;
                    else {
                        imageMatrix = m;
                        haveMatrix = true;
                    }
                }
                if (!item->geometry) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, 626);
                CItemGeometry::accumulate(item->geometry, chain);
                break;
            }
            default:
                failText(4137, "Unexpected state stack type when preparing node stack");
        }
    }
    // Without any matrix the flag would still be true from its start value; clearing it means that
    // true guarantees a filled imageMatrix.
    if (allScalar || !haveMatrix) sameImageMatrix = false;
    if (!scalarGroups.empty()) failText(4146, "Internal Error: Bad logic tracking scalar groups");
    geometry = chain;
}

}  // namespace TulnOrvo
