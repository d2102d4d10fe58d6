// Shape division: an item's area cut into the portions in which the same
// marks paint, and the order in which their fragments are numbered.
#include <algorithm>
#include <vector>

#include "kplerror.h"
#include "renderertransform-priv.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Turns a null shape into an error, so that divideShape can use the results of its cuts without
// further tests.
std::shared_ptr<CDividedShape> checked(std::shared_ptr<CDividedShape> shape) {
    if (!shape) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, __LINE__);
    return shape;
}

}  // namespace

// Cuts the shape by the stack's items from the top down. Each resulting portion lists the entries
// that paint in it and takes its sequence number from the topmost one. Example: a see-through item
// covers the left half above an opaque one covering all; the left portion gets both IDs and the
// upper sequence, the right one the lower ID and sequence.
void CRendererTransform::divideShape(CItemShapeList& list, const std::shared_ptr<CDividedShape>& shape,
                                     const CRenderStack& stack) {
    list.clear();
    list.emplace_back(shape, std::set<uint64_t>(), 0, true);
    CItemShapeList finished;
    for (uint32_t i = stack.size(); i-- > 0;) {
        if (!stack[i] || stack[i]->getEntryType() != IRenderStackEntry::eItem) continue;
        auto* entry = dynamic_cast<CItemStackEntry*>(stack[i].get());
        if (!entry || !entry->geometry) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kRendererPrivPlace, __LINE__);
        const uint32_t sequence = uint32_t(entry->getSequenceNumber());
        CItemShapeList made;
        for (auto it = list.begin(); it != list.end();) {
            // Taken before the body runs, because the splice below may move this element into
            // finished, and the walk must go on in list.
            auto next = std::next(it);
            CItemShape& p = *it;
            RectTmpl<double> box = entry->geometry->getBounds();
            box.intersect(p.bounds);
            const shared_ptr<IDOMShape>& area = entry->geometry->getShape();
            // The cheap box test comes first and spares the shape test for portions that are
            // clearly apart.
            if (box.width < 0 || box.height < 0 || !p.getDividedShape()->intersects(area)) {
                it = next;
                continue;
            }
            std::shared_ptr<CDividedShape> inside = checked(p.getDividedShape()->intersection(area));
            std::shared_ptr<CDividedShape> rest = checked(p.getDividedShape()->clone());
            rest->subtract(area);
            if (!rest->isEmpty()) {
                // The part outside the item keeps the IDs and sequence gathered so far. It waits
                // in made until the walk ends, so it is not tested against the same entry again.
                CItemShape n(rest, p.entryIDs, p.sequenceNumber, p.unassigned);
                if (!p.unassigned) n.setRenderShape(p.getRenderShape());
                made.push_back(n);
                p.setDividedShape(inside);
                p.updateBounds();
                p.setRenderShape(checked(p.getRenderShape()->intersection(area)));
            }
            p.entryIDs.insert(entry->id);
            // Only the first entry to reach a portion sets its sequence number; as the walk runs
            // from the top, that is the topmost.
            if (p.unassigned) {
                p.sequenceNumber = sequence;
                p.unassigned = false;
            }
            // Nothing beneath an opaque mark shows through it.
            if (entry->isOpaque()) finished.splice(finished.end(), list, it);
            it = next;
        }
        list.splice(list.end(), made);
    }
    list.splice(list.end(), finished);
}

// Sorts by sequence number, then reorders within each run of equal numbers: a shape whose render
// region meets the divided shape of an earlier one moves in front of it. renderItemInFragments
// numbers its fragments in this order.
void CRendererTransform::orderItemShapes(CItemShapeList& list) {
    std::vector<CItemShape> all(list.begin(), list.end());
    std::stable_sort(all.begin(), all.end(), [](const CItemShape& a, const CItemShape& b) {
        return a.sequenceNumber < b.sequenceNumber;
    });
    list.clear();
    for (size_t start = 0; start < all.size();) {
        size_t end = start + 1;
        while (end < all.size() && all[end].sequenceNumber == all[start].sequenceNumber) ++end;
        std::vector<CItemShape> run(all.begin() + std::ptrdiff_t(start), all.begin() + std::ptrdiff_t(end));
        // Regions that meet each other both ways could trade places for ever;
        // every order that settled in trials did so within as many passes as
        // the run has item shapes, one more seeing it settled.
        for (size_t pass = 0; run.size() > 1 && pass <= run.size(); ++pass) {
            bool moved = false;
            std::vector<CItemShape> work;
            work.swap(run);
            // Union of the divided shapes already passed in this round. It is null only for the
            // first shape, where run is still empty and the test below stops before using it.
            std::shared_ptr<CDividedShape> seen;
            for (size_t k = 0; k < work.size(); ++k) {
                const CItemShape& p = work[k];
                const std::shared_ptr<CDividedShape>& region = p.getRenderShape();
                if (run.empty() || !region->intersectsDivided(seen)) {
                    run.push_back(p);
                } else {
                    moved = true;
                    // The shape goes directly before the first one it meets, so it precedes all
                    // the others it meets as well.
                    auto h = std::find_if(run.begin(), run.end(), [&](const CItemShape& q) {
                        return q.getDividedShape()->intersectsDivided(region);
                    });
                    run.insert(h, p);
                }
                if (k + 1 < work.size()) {
                    // The union starts from a clone, because adding to it must not alter the first
                    // item shape's own region.
                    if (!seen)
                        seen = p.getDividedShape()->clone();
                    else
                        seen->addDividedShape(p.getDividedShape());
                }
            }
            if (!moved) break;
        }
        list.insert(list.end(), run.begin(), run.end());
        start = end;
    }
}

}  // namespace TulnOrvo
