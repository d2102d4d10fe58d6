// Patch meshes: Coons (type 6) and tensor-product (type 7) patches. Each
// patch becomes a 4x4 control net in device space, is divided until its
// boundary and interior are flat (a tree of halvings), has the cracks between
// leaves of different depth closed, and is drawn leaf by leaf in parameter
// order, leaves being cut where they fold or where the function jumps.
#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "kplerror.h"
#include "vkrbuildscenestate.h"
#include "vkrscene.h"
#include "vkrshademesh.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-shade67";
// INT32_MIN is the root's halving code, 1, shifted up to the sign bit. divideTensor aligns all
// codes this way: code 2 gives the same number as the root and code 3 gives INT32_MIN + 2^30, so a
// lower half keeps its parent's position, an upper half gets a larger one, and signed comparison
// follows the parameter.
constexpr int32_t kRootPosition = INT32_MIN;
// Nodes one patch may make. Halving codes alone allow 2^60 leaves; past
// this a patch is drawn from the sub-patches it has.
constexpr size_t kNodeBudget = size_t(1) << 17;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void general(const char* text, int line = __builtin_LINE()) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, line, text);
}
[[noreturn]] void undefined(int line = __builtin_LINE()) { KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, line); }

using CVertex = CVkRMeshShadeVertex;
using CPoint = KPL::PointTmpl<double>;

// Stream order of the control points.
constexpr int kI[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
// Point k goes to p[kI[k]][kJ[k]]. The first twelve walk round the boundary from p[0][0] by way of
// p[0][3], p[3][3] and p[3][0]; the last four are the interior points, which a type 6 entry does
// not supply. The first four form the edge that a chained patch takes over from the patch before.
constexpr int kJ[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};

// The weight is fixed at one half, which is what the halvings and the seam repair need.
CPoint lerp(const CPoint& a, const CPoint& b) { return CPoint((a.x + b.x) * 0.5, (a.y + b.y) * 0.5); }
double squared(const CPoint& a, const CPoint& b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// Works through one patch at a time. The tree and its vertices live in the two arenas while a
// patch is drawn and are dropped afterwards; from patch to patch only the root's four corners and
// the control net are carried on, for entries that continue an edge.
class CType67ShadeHandler : public CMeshShadeHandler {
public:
    CType67ShadeHandler(KPL::IKPLClassFactory* factory, CVulkanRenderer& renderer, CVkRBuildSceneState& state)
        : CMeshShadeHandler(factory, renderer, state) {
        // A document's flatness is checked: none, zero or nonsense means one unit.
        m_flatness = std::isfinite(state.flatness) && state.flatness > 0 ? state.flatness : 1.0;
        // outsideClip allows a margin of 2 for this growth, so a larger value here needs that
        // margin looked at as well.
        m_growth = 0.5;
    }

    void buildMesh(const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                   const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush,
                   const CVkRPaintParams& paint) override;

private:
    // One node of a patch's subdivision tree: dimension -1 for a leaf, 0 when
    // halved across u, 1 across v; child 0 is the lower half.
    struct CVkRType67ShadePatch {
        int32_t dimension = -1;
        // The first digit is the end in u, the second the end in v: c01 is at p[0][3] and c10 at
        // p[3][0]. Neighbouring nodes point to the same vertex objects, so moving a corner through
        // one node moves it for the others.
        CVertex* c00 = nullptr;
        CVertex* c01 = nullptr;
        CVertex* c10 = nullptr;
        CVertex* c11 = nullptr;
        // The halving codes aligned to the sign bit, used for sorting the leaves.
        int32_t posU = kRootPosition, posV = kRootPosition;
        CVkRType67ShadePatch* children[2] = {nullptr, nullptr};
        uint32_t childCount = 0;
    };
    // A sub-patch being divided: its node, the earlier-built nodes across
    // its u = 0 and v = 0 edges, its halving codes and its control net p[i][j]
    // (i along u, j along v).
    struct CTensor {
        CVkRType67ShadePatch* node = nullptr;
        CVkRType67ShadePatch* lowU = nullptr;
        CVkRType67ShadePatch* lowV = nullptr;
        // A leading 1 followed by one bit per halving, 0 for the lower half and 1 for the upper.
        // Upper then lower gives 1, 3, 6.
        int32_t codeU = 1, codeV = 1;
        CPoint p[4][4];
    };
    // Flags mark the outer edges of the patch not yet known to be straight: 1 is u = 0, 2 is u =
    // 1, 4 is v = 0 and 8 is v = 1. An edge lying inside the patch has its bit clear.
    struct CFlaggedTensor {
        CTensor tensor;
        uint32_t flags = 0;
    };

    void drawPatch(CTensor& root);
    // Counts every node made for the current patch, including the temporary seam nodes and the
    // pieces that leaves are cut into, so one limit holds for all stages together.
    bool overBudget() const { return m_nodes.size() >= kNodeBudget; }
    bool outsideClip(const CPoint* points, size_t count) const;
    CVkRType67ShadePatch* newNode() { return &m_nodes.emplace_back(); }
    CVertex* newVertex() { return &m_vertexArena.emplace_back(); }
    // Makes a leaf for drawing alone. Its position stays at the root value, which does no harm
    // because the pieces are made after the leaves have been sorted.
    CVkRType67ShadePatch* part(CVertex* c00, CVertex* c01, CVertex* c10, CVertex* c11) {
        CVkRType67ShadePatch* p = newNode();
        p->c00 = c00, p->c01 = c01, p->c10 = c10, p->c11 = c11;
        return p;
    }
    // Both lists must have the same length, since the count is taken from the vertices alone.
    void interpolate(CVertex& out, std::initializer_list<const CVertex*> from, std::initializer_list<double> weights) {
        interpolateVertex(from.begin(), weights.begin(), uint32_t(from.size()), out, false);
    }

    // Subdivision.
    void divideTensorEdges(std::vector<CFlaggedTensor>& stack, CTensor& t, uint32_t flags);
    void divideTensorInterior(std::vector<CTensor>& stack, const CTensor& t);
    void divideTensor(const CTensor& t, CTensor& c0, CTensor& c1, int32_t d);
    void splitTensorU(const CTensor& t, CTensor& c0, CTensor& c1, CVertex* s, CVertex* n, bool shared) {
        splitTensor(t, c0, c1, s, n, shared, 0);
    }
    void splitTensorV(const CTensor& t, CTensor& c0, CTensor& c1, CVertex* s, CVertex* n, bool shared) {
        splitTensor(t, c0, c1, s, n, shared, 1);
    }
    // Both halvings: d = 0 along u, 1 along v (the indices' roles exchanged).
    void splitTensor(const CTensor& t, CTensor& c0, CTensor& c1, CVertex* s, CVertex* n, bool shared, int32_t d);
    bool curveNeedsDivision(const CPoint& q0, const CPoint& q1, const CPoint& q2, const CPoint& q3) const;
    void projectTensorPoint(CPoint& p, const CPoint& a, const CPoint& b) const;

    // Crack removal.
    void fixPatchStrays(std::vector<CVkRType67ShadePatch*>& stack, CVkRType67ShadePatch* x);
    void fixLeafStrays(CVkRType67ShadePatch* f, CVkRType67ShadePatch* z, int32_t d, int32_t r);
    void moveStraysToEdge(CVkRType67ShadePatch* z, int32_t d, int32_t r, const CPoint& a, const CPoint& b);

    // Leaves.
    static bool comparePatches(const CVkRType67ShadePatch* a, const CVkRType67ShadePatch* b);
    void drawPatchLeaf(std::vector<CVkRType67ShadePatch*>& stack, CVkRType67ShadePatch* leaf);
    bool findFold(CVertex* a, CVertex* b, CVertex* c, CVertex* d, std::vector<CVertex*>& out);
    void findDiscontinuity(CVertex* a, CVertex* b, CVertex* c, CVertex* d, std::vector<CVertex*>& out);
    double getDiscontinuityWeight(const CVertex* a, const CVertex* b, const CVertex* c) const;
    void refineLeaf(std::vector<CVkRType67ShadePatch*>& stack, CVkRType67ShadePatch* leaf);
    void chooseDiagonal(const CVkRType67ShadePatch* leaf, CVertex* ring[4]) const;
    static float value(const CVertex* v) {
        if (!v || v->values.size() != 1) badArguments();
        return v->values[0];
    }

    double m_flatness = 1.0;
    // Nodes and vertices are linked by raw pointers. A deque keeps existing elements in place when
    // one is added at the end, which a vector would not.
    std::deque<CVkRType67ShadePatch> m_nodes;
    std::deque<CVertex> m_vertexArena;
};

// Reads the entries in order, keeping the net and the corner vertices from one to the next because
// an entry with a non-zero flag continues an edge of the patch before it. Every patch is drawn
// before the next entry overwrites that state.
void CType67ShadeHandler::buildMesh(const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                    const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush,
                                    const CVkRPaintParams& paint) {
    if (!brush) badArguments();
    const uint8_t type = brush->getShadingType();
    if (type != 6 && type != 7) badArguments();
    const size_t m = type == 6 ? 12 : 16;
    if (!prepare(transform, clip, brush, paint)) return;
    if (!m_brush) general("Internal error: failed to add shading brush.");
    const KPL::IDOMShadingPatternType4567Brush::CMeshEntries entries = m_brush->getMeshEntries();
    if (entries.empty()) return;

    // Four vertices serve all patches. Chained entries only exchange the root's pointers to them,
    // so the colours of a shared edge stay where they are.
    CVertex corners[4];
    CVkRType67ShadePatch root;
    root.c00 = &corners[0], root.c01 = &corners[1], root.c10 = &corners[2], root.c11 = &corners[3];
    CVkRType67ShadePatch previous = root;
    CTensor tensor;
    tensor.node = &root;
    if (root.posU != kRootPosition) general("Internal error: failed to initialize tensor patch");
    bool drawn = false;
    for (const auto& entry : entries) {
        const uint8_t f = entry.flag;
        size_t k0 = 0, c0 = 0;
        if (f == 0) {
            if (entry.points.size() != m) general("Internal error: invalid number of shading control points");
            if (entry.colors.size() != 4) general("Internal error: invalid number of shading color values");
            // Earlier chained entries may have permuted the pointers, so a fresh patch puts them
            // back in order.
            root.c00 = &corners[0], root.c01 = &corners[1], root.c10 = &corners[2], root.c11 = &corners[3];
        } else if (f <= 3) {
            // Four points and two colours come from the shared edge, leaving 8 points for type 6
            // or 12 for type 7, and two colours.
            if (entry.points.size() + 4 != m) general("Internal error: invalid number of shading control points");
            if (entry.colors.size() != 2) general("Internal error: invalid number of shading color values");
            // A chained entry needs a patch before it, so the first entry must have flag 0.
            if (!drawn) undefined();
            k0 = 4, c0 = 2;
            CPoint (&p)[4][4] = tensor.p;
            // The edge is collected here first because it can include points of row 0, the row it
            // is about to replace. The net is as drawPatch left it, so an edge found flat at the
            // root is taken over in its straightened form.
            CPoint edge[4];
            if (f == 1) {
                // Flag 1 continues the v = 1 edge, from c01 to c11, which becomes the new u = 0
                // edge. The other two vertices are merely reused and get new positions and colours
                // below. Flags 2 and 3 do the same for the u = 1 and v = 0 edges.
                for (int j = 0; j < 4; ++j) edge[j] = p[j][3];
                root.c00 = previous.c01, root.c01 = previous.c11, root.c10 = previous.c10, root.c11 = previous.c00;
            } else if (f == 2) {
                for (int j = 0; j < 4; ++j) edge[j] = p[3][3 - j];
                root.c00 = previous.c11, root.c01 = previous.c10, root.c10 = previous.c00, root.c11 = previous.c01;
            } else {
                for (int j = 0; j < 4; ++j) edge[j] = p[3 - j][0];
                root.c00 = previous.c10, root.c01 = previous.c00, root.c10 = previous.c01, root.c11 = previous.c11;
            }
            for (int j = 0; j < 4; ++j) p[0][j] = edge[j];
        } else {
            general("Internal Error: invalid type 6 shading edge flag value");
        }
        // Transforms the points of this entry alone. The edge taken over is already in device
        // space and must not go through the matrix again.
        for (size_t k = k0; k < m; ++k) tensor.p[kI[k]][kJ[k]] = m_matrix.transform(entry.points[k - k0]);
        CPoint (&p)[4][4] = tensor.p;
        // All four positions are set anew, since the repair of seams in the previous patch may
        // have moved a corner.
        root.c00->position = p[0][0];
        root.c01->position = p[0][3];
        root.c10->position = p[3][0];
        root.c11->position = p[3][3];
        // Colours arrive in order round the boundary, not in grid order, so c11 comes before c10.
        // A chained entry starts at index 2 and thus sets just these two.
        CVertex* byColour[4] = {root.c00, root.c01, root.c11, root.c10};
        for (size_t k = c0; k < 4; ++k) {
            const KPL::CKPLVector<float>& values = entry.colors[k - c0];
            if (values.empty() || (hasFunction() && values.size() != 1)) badArguments();
            byColour[k]->values = values;
        }
        // A Coons patch has no interior points of its own; they are derived from the twelve
        // boundary points. The weights add up to 9 before the division, so an even grid stays
        // even: with p[i][j].x = i, p[1][1].x is (6 + 12 - 6 - 0 - 3) / 9 = 1. This must be redone
        // for each entry, as the old interior belongs to the previous patch.
        if (type == 6) {
            auto inner = [](const CPoint& a1, const CPoint& a2, const CPoint& b1, const CPoint& b2, const CPoint& c1,
                            const CPoint& c2, const CPoint& d, const CPoint& e) {
                return CPoint((6 * (a1.x + a2.x) + 3 * (b1.x + b2.x) - 2 * (c1.x + c2.x) - 4 * d.x - e.x) / 9,
                              (6 * (a1.y + a2.y) + 3 * (b1.y + b2.y) - 2 * (c1.y + c2.y) - 4 * d.y - e.y) / 9);
            };
            p[1][1] = inner(p[0][1], p[1][0], p[3][1], p[1][3], p[0][3], p[3][0], p[0][0], p[3][3]);
            p[1][2] = inner(p[0][2], p[1][3], p[3][2], p[1][0], p[0][0], p[3][3], p[0][3], p[3][0]);
            p[2][2] = inner(p[3][2], p[2][3], p[0][2], p[2][0], p[3][0], p[0][3], p[3][3], p[0][0]);
            p[2][1] = inner(p[3][1], p[2][0], p[0][1], p[2][3], p[3][3], p[0][0], p[3][0], p[0][3]);
        }
        drawPatch(tensor);
        drawn = true;
        // Taken after the drawing, so the next entry sees which vertex objects hold this patch's
        // corners.
        previous = root;
    }
    finish();
}

// Compares the bounding box of the points with the clip bounds; count must be at least 1. A Bézier
// patch stays within the hull of its control points, so a net whose box is clear of the clip
// cannot reach into it.
bool CType67ShadeHandler::outsideClip(const CPoint* points, size_t count) const {
    double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (size_t i = 1; i < count; ++i) {
        x0 = std::min(x0, points[i].x), x1 = std::max(x1, points[i].x);
        y0 = std::min(y0, points[i].y), y1 = std::max(y1, points[i].y);
    }
    // The margin covers the growth of drawn triangles.
    constexpr double margin = 2.0;
    return x1 < m_bounds.x - margin || x0 > m_bounds.x + m_bounds.width + margin || y1 < m_bounds.y - margin ||
           y0 > m_bounds.y + m_bounds.height + margin;
}

// Three passes that depend on their order: the tree is divided completely, then the seams are
// repaired, which needs the final depth on both sides, and then the leaves are drawn. Explicit
// stacks take the place of recursion.
void CType67ShadeHandler::drawPatch(CTensor& root) {
    std::vector<CFlaggedTensor> tensors;
    // 15 marks all four edges as unexamined. The root is passed itself, not as a copy, so edges
    // straightened at this level stay so in the caller's net.
    divideTensorEdges(tensors, root, 15);
    while (!tensors.empty()) {
        CFlaggedTensor top = tensors.back();
        tensors.pop_back();
        divideTensorEdges(tensors, top.tensor, top.flags);
    }

    std::vector<CVkRType67ShadePatch*> nodes{root.node};
    while (!nodes.empty()) {
        CVkRType67ShadePatch* x = nodes.back();
        nodes.pop_back();
        if (!x) general("Internal error: failed to get patch from the stack");
        fixPatchStrays(nodes, x);
    }

    std::vector<CVkRType67ShadePatch*> leaves;
    nodes.push_back(root.node);
    while (!nodes.empty()) {
        CVkRType67ShadePatch* x = nodes.back();
        nodes.pop_back();
        if (!x) general("Internal error: failed to get patch from the stack");
        if (x->dimension < 0) {
            leaves.push_back(x);
        } else {
            nodes.push_back(x->children[1]);
            nodes.push_back(x->children[0]);
        }
    }
    // Painting goes by v and then by u, which differs from tree order when halvings of both kinds
    // alternate.
    std::sort(leaves.begin(), leaves.end(), comparePatches);
    // Different leaves start at different parameter points, so equal neighbours after sorting
    // would mean a damaged tree.
    for (size_t i = 1; i < leaves.size(); ++i)
        if (!comparePatches(leaves[i - 1], leaves[i])) general("Internal error: two patches with same V and U");

    // The pieces of one leaf are worked off before the next leaf is taken, so cutting a leaf does
    // not disturb the order.
    for (CVkRType67ShadePatch* leaf : leaves) {
        nodes.push_back(leaf);
        while (!nodes.empty()) {
            CVkRType67ShadePatch* x = nodes.back();
            nodes.pop_back();
            if (!x) general("Internal error: failed to get patch from the stack");
            drawPatchLeaf(nodes, x);
        }
    }
    m_nodes.clear();
    m_vertexArena.clear();
    // The root node belongs to buildMesh and outlives the arenas. Its child pointers would dangle
    // after the clearing above, and divideTensorEdges refuses a node that still counts children.
    root.node->dimension = -1;
    root.node->children[0] = root.node->children[1] = nullptr;
    root.node->childCount = 0;
}

bool CType67ShadeHandler::comparePatches(const CVkRType67ShadePatch* a, const CVkRType67ShadePatch* b) {
    if (!a || !b) badArguments();
    return a->posV < b->posV || (a->posV == b->posV && a->posU < b->posU);
}

// Boundary edges first: each is halved until flat and then made straight, so
// leaves meet the outline of the patch with straight edges.
void CType67ShadeHandler::divideTensorEdges(std::vector<CFlaggedTensor>& stack, CTensor& t, uint32_t flags) {
    if (!t.node) badArguments();
    if (flags & ~15u) general("Internal error: invalid tensor edge flags");
    if (t.node->childCount) general("Internal error: tensor already divided");
    // Returning here leaves the node a leaf. That is how the budget ends the division, and how
    // parts clear of the clip stay coarse.
    if (overBudget() || outsideClip(&t.p[0][0], 16)) return;
    CPoint (&p)[4][4] = t.p;
    int32_t direction = -1;
    // The mask names the two edges running along the direction of division. Both are halved by it,
    // so both children inherit their bits.
    uint32_t mask = 15;
    auto examine = [&](uint32_t bit, CPoint& q0, CPoint& q1, CPoint& q2, CPoint& q3, int32_t d, uint32_t m) {
        if (!(flags & bit)) return;
        if (curveNeedsDivision(q0, q1, q2, q3)) {
            direction = d, mask = m;
        } else {
            // The curve is flat enough, so its inner control points are put on the chord. With the
            // bit cleared, the halves of this edge are not examined again.
            projectTensorPoint(q1, q0, q3);
            projectTensorPoint(q2, q3, q0);
            flags &= ~bit;
        }
    };
    examine(1, p[0][0], p[0][1], p[0][2], p[0][3], 1, 3);
    examine(2, p[3][0], p[3][1], p[3][2], p[3][3], 1, 3);
    // The edges along u are looked at once those along v need no division, because a node is
    // halved in one direction at a time.
    if (direction < 0) {
        examine(4, p[0][0], p[1][0], p[2][0], p[3][0], 0, 12);
        examine(8, p[0][3], p[1][3], p[2][3], p[3][3], 0, 12);
    }
    if (direction >= 0 && (direction == 0 ? t.codeU : t.codeV) > 0) {
        CFlaggedTensor lower, upper;
        // Apart from the halved pair, a child keeps just the outer edge on its own side. Halving v
        // with all bits set gives the lower half 3 | 4 = 7 and the upper half 3 | 8 = 11; the new
        // cut between them is marked in neither.
        lower.flags = flags & (mask | 5);
        upper.flags = flags & (mask | 10);
        divideTensor(t, lower.tensor, upper.tensor, direction);
        // The lower half is pushed last so that it is finished first. The upper half can then pick
        // up the lower half's split vertices through lowU and lowV.
        stack.push_back(upper);
        stack.push_back(lower);
        return;
    }
    // No further edge halving takes place here, so the interior decides. The subtree is completed
    // before the caller's stack goes on, which keeps lower neighbours ahead of upper ones.
    std::vector<CTensor> interior;
    divideTensorInterior(interior, t);
    while (!interior.empty()) {
        const CTensor top = interior.back();
        interior.pop_back();
        divideTensorInterior(interior, top);
    }
}

void CType67ShadeHandler::divideTensorInterior(std::vector<CTensor>& stack, const CTensor& t) {
    if (!t.node) badArguments();
    if (t.node->childCount) general("Internal error: tensor already divided");
    if (overBudget() || outsideClip(&t.p[0][0], 16)) return;
    constexpr double third = 1.0 / 3.0, twoThirds = 2.0 / 3.0;
    // Measures how far the inner control points are from the points at one and two thirds of the
    // chord. This also catches a curve that is straight but runs unevenly in its parameter.
    auto deviation = [&](const CPoint& q0, const CPoint& q1, const CPoint& q2, const CPoint& q3) {
        const CPoint a(twoThirds * q0.x + third * q3.x, twoThirds * q0.y + third * q3.y);
        const CPoint b(third * q0.x + twoThirds * q3.x, third * q0.y + twoThirds * q3.y);
        return std::max(squared(q1, a), squared(q2, b));
    };
    const CPoint (&p)[4][4] = t.p;
    double a = 0, b = 0;
    for (int k = 0; k < 4; ++k) {
        // a is the worst of the four curves along u, b the worst of the four along v. The worse
        // direction is halved, v on a tie, provided it exceeds the flatness.
        a = std::max(a, deviation(p[0][k], p[1][k], p[2][k], p[3][k]));
        b = std::max(b, deviation(p[k][0], p[k][1], p[k][2], p[k][3]));
    }
    int32_t direction = -1;
    if (a > b) {
        if (a > m_flatness) direction = 0;
    } else if (b > m_flatness) {
        direction = 1;
    }
    if (direction < 0 || (direction == 0 ? t.codeU : t.codeV) <= 0) return;
    CTensor lower, upper;
    divideTensor(t, lower, upper, direction);
    stack.push_back(upper);
    stack.push_back(lower);
}

// Turns a leaf into an inner node with two children. It fills in their codes, positions and low
// neighbours, and finds or makes the two vertices at the ends of the cut: s on the low edge and n
// on the high edge.
void CType67ShadeHandler::divideTensor(const CTensor& t, CTensor& c0, CTensor& c1, int32_t d) {
    if (!t.node) badArguments();
    if (d != 0 && d != 1) general("Internal error: invalid dimension when dividing tensor");
    if (t.node->childCount) general("Internal error: tensor already divided");
    // The split vertex of the edge against an already divided low neighbour is its own.
    CVkRType67ShadePatch* w = d == 0 ? t.lowV : t.lowU;
    CVertex* s = nullptr;
    // Goes down the neighbour across the low edge. If that node is halved in the same direction,
    // its lower child's c11 is the midpoint of the common edge. If it is halved the other way, its
    // upper child is the half touching the edge. Reaching a leaf means the midpoint does not exist
    // yet.
    while (w && w->dimension >= 0) {
        if (w->childCount != 2 || !w->children[0] || !w->children[1])
            general("Internal error: invalid number of tensor patch children");
        if (w->dimension == d) {
            s = w->children[0]->c11;
            break;
        }
        w = w->children[1];
    }
    const bool shared = s != nullptr;
    if (!shared) s = newVertex();
    // The high edge's vertex is new in all cases, as the neighbour there is divided later and will
    // find this one.
    CVertex* n = newVertex();

    CVkRType67ShadePatch* node = t.node;
    node->dimension = d;
    node->children[0] = newNode();
    node->children[1] = newNode();
    node->childCount = 2;
    c0.node = node->children[0];
    c1.node = node->children[1];
    const int32_t code = d == 0 ? t.codeU : t.codeV;
    CTensor* halves[2] = {&c0, &c1};
    for (int i = 0; i < 2; ++i) {
        const int32_t childCode = int32_t(uint32_t(code) * 2u + uint32_t(i));
        // A positive code has room for 30 halvings after its leading 1; one more would set the
        // sign bit and is an error.
        if (childCode < 0) general("Internal error: pos should be positive");
        // Shifts the leading 1 up to the sign bit, so codes of different length compare by where
        // their part starts. Codes 2 and 4 both start at 0 and give the same number.
        uint32_t position = uint32_t(childCode);
        while (int32_t(position) > 0) position <<= 1;
        CTensor& c = *halves[i];
        if (d == 0) {
            c.codeU = childCode, c.codeV = t.codeV;
            c.node->posU = int32_t(position), c.node->posV = node->posV;
        } else {
            c.codeV = childCode, c.codeU = t.codeU;
            c.node->posV = int32_t(position), c.node->posU = node->posU;
        }
    }
    CVkRType67ShadePatch* across = w && w->dimension >= 0 ? w : nullptr;
    if (across && across->dimension != d) general("Internal error: neighbor could be specified further when dividing tensor");
    if (d == 0) {
        // The upper child's low neighbour is its sibling, while the lower child keeps the
        // parent's. In the other direction each child faces the matching half of the neighbour, or
        // nothing if that neighbour is not divided.
        c0.lowU = t.lowU, c1.lowU = c0.node;
        c0.lowV = across ? across->children[0] : nullptr;
        c1.lowV = across ? across->children[1] : nullptr;
    } else {
        c0.lowV = t.lowV, c1.lowV = c0.node;
        c0.lowU = across ? across->children[0] : nullptr;
        c1.lowU = across ? across->children[1] : nullptr;
    }
    if (d == 0)
        splitTensorU(t, c0, c1, s, n, shared);
    else
        splitTensorV(t, c0, c1, s, n, shared);
}

// De Casteljau at 1/2 along u (d = 0) or v (d = 1); the split vertices take
// the averages of their corners' values and the exact points of the patch.
void CType67ShadeHandler::splitTensor(const CTensor& t, CTensor& c0, CTensor& c1, CVertex* s, CVertex* n, bool shared,
                                      int32_t d) {
    if (!c0.node || !c1.node) badArguments();
    for (int k = 0; k < 4; ++k) {
        // k picks one of the four curves and i the point on it; the two lambdas exchange the
        // indices so that one loop serves both directions.
        auto at = [&](const CTensor& x, int i) -> const CPoint& { return d == 0 ? x.p[i][k] : x.p[k][i]; };
        auto put = [&](CTensor& x, int i, const CPoint& v) { (d == 0 ? x.p[i][k] : x.p[k][i]) = v; };
        const CPoint &q0 = at(t, 0), &q1 = at(t, 1), &q2 = at(t, 2), &q3 = at(t, 3);
        // For a coordinate running 0, 0, 4, 4 this gives h = 0, 2, 4, g = 1, 3 and mid = 2. The
        // halves are then 0, 0, 1, 2 and 2, 3, 4, 4, and they share the middle point.
        const CPoint h1 = lerp(q0, q1), h2 = lerp(q1, q2), h3 = lerp(q2, q3), g1 = lerp(h1, h2), g2 = lerp(h2, h3),
                     mid = lerp(g1, g2);
        put(c0, 0, q0), put(c0, 1, h1), put(c0, 2, g1), put(c0, 3, mid);
        put(c1, 0, mid), put(c1, 1, g2), put(c1, 2, h3), put(c1, 3, q3);
    }
    const CVkRType67ShadePatch& parent = *t.node;
    if (!parent.c00 || !parent.c01 || !parent.c10 || !parent.c11) undefined();
    CVkRType67ShadePatch &lo = *c0.node, &hi = *c1.node;
    if (d == 0) {
        lo.c00 = parent.c00, lo.c01 = parent.c01, hi.c10 = parent.c10, hi.c11 = parent.c11;
        // A shared vertex already has its value and position from the neighbour and is left alone;
        // writing to it would move the neighbour's corner too.
        if (!shared) {
            interpolate(*s, {parent.c00, parent.c10}, {0.5, 0.5});
            s->position = c0.p[3][0];
        }
        interpolate(*n, {parent.c01, parent.c11}, {0.5, 0.5});
        n->position = c0.p[3][3];
        // Both halves point to the same two vertices, so the cut between them stays closed
        // whatever later moves a corner.
        hi.c00 = lo.c10 = s;
        hi.c01 = lo.c11 = n;
    } else {
        lo.c00 = parent.c00, lo.c10 = parent.c10, hi.c01 = parent.c01, hi.c11 = parent.c11;
        if (!shared) {
            interpolate(*s, {parent.c00, parent.c01}, {0.5, 0.5});
            s->position = c0.p[0][3];
        }
        interpolate(*n, {parent.c10, parent.c11}, {0.5, 0.5});
        n->position = c0.p[3][3];
        hi.c00 = lo.c01 = s;
        hi.c10 = lo.c11 = n;
    }
}

bool CType67ShadeHandler::curveNeedsDivision(const CPoint& q0, const CPoint& q1, const CPoint& q2,
                                             const CPoint& q3) const {
    // u and v are three times the offsets of the inner points from the thirds of the chord. With
    // the ends at (0,0) and (3,0) and inner points (1,1) and (2,1) the sum is 9, within 16 at
    // flatness 1; at height 2 it is 36 and the curve is halved.
    const double ux = 3 * q1.x - 2 * q0.x - q3.x, vx = 3 * q2.x - q0.x - 2 * q3.x;
    const double uy = 3 * q1.y - 2 * q0.y - q3.y, vy = 3 * q2.y - q0.y - 2 * q3.y;
    return std::max(ux * ux, vx * vx) + std::max(uy * uy, vy * vy) > 16 * m_flatness;
}

// Moves an inner control point onto the straight line through a and b, so that a curve judged flat
// becomes exactly straight.
void CType67ShadeHandler::projectTensorPoint(CPoint& p, const CPoint& a, const CPoint& b) const {
    const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
    if (l2 >= 1e-5) {
        const double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / l2;
        p = CPoint(a.x + t * dx, a.y + t * dy);
        return;
    }
    // The chord is too short to give a direction. The point must then be near a and is drawn in to
    // a third of its offset: from a = (0,0), (0.3,0) becomes (0.1,0).
    if (squared(p, a) > m_flatness) general("Internal error: Tensor projection initial point too far off curve");
    p = CPoint(a.x + (p.x - a.x) / 3, a.y + (p.y - a.y) / 3);
}

// Seams between leaves of different depth: the finer side's corners on the
// seam are moved onto the coarse leaf's straight edge.
void CType67ShadeHandler::fixPatchStrays(std::vector<CVkRType67ShadePatch*>& stack, CVkRType67ShadePatch* x) {
    if (!x) badArguments();
    if (x->dimension < 0) return;
    // Each entry is a node whose two children meet along a common seam. It starts with x itself;
    // the halves' own inner seams follow when the caller takes them from its stack.
    std::vector<CVkRType67ShadePatch*> pairs{x};
    while (!pairs.empty()) {
        CVkRType67ShadePatch* pair = pairs.back();
        pairs.pop_back();
        if (!pair) general("Internal error: failed to get patch from the stack");
        const int32_t d = pair->dimension;
        CVkRType67ShadePatch* l = pair->children[0];
        CVkRType67ShadePatch* h = pair->children[1];
        if (!l || !h) badArguments();
        // Goes down to the parts that touch the seam: the upper halves on the low side, the lower
        // halves on the high side. Afterwards each side is a leaf or is halved across the seam.
        while (l->dimension == d) {
            l = l->children[1];
            if (!l) badArguments();
        }
        while (h->dimension == d) {
            h = h->children[0];
            if (!h) badArguments();
        }
        const bool lowLeaf = l->dimension < 0, highLeaf = h->dimension < 0;
        // One side is a leaf with a single straight edge while the other has corners in between,
        // which have to be brought onto that edge. With a leaf on both sides nothing is done.
        if (lowLeaf && !highLeaf) {
            fixLeafStrays(l, h, d, 0);
        } else if (highLeaf && !lowLeaf) {
            fixLeafStrays(h, l, d, 1);
        } else if (!lowLeaf && !highLeaf) {
            // Both sides are divided at the seam's middle, so each half of the seam is treated as
            // a seam of its own. The node made for it just carries the pair and is not linked into
            // the tree.
            for (int g = 0; g < 2; ++g) {
                CVkRType67ShadePatch* seam = newNode();
                seam->dimension = d;
                seam->children[0] = l->children[1 - g];
                seam->children[1] = h->children[1 - g];
                seam->childCount = 2;
                pairs.push_back(seam);
            }
        }
    }
    stack.push_back(x->children[1]);
    stack.push_back(x->children[0]);
}

// f is the coarse leaf and z the divided side. r is 0 when the leaf is on the low side of the seam
// and 1 when it is on the high side; this decides which of the leaf's edges faces z.
void CType67ShadeHandler::fixLeafStrays(CVkRType67ShadePatch* f, CVkRType67ShadePatch* z, int32_t d, int32_t r) {
    if (!f || !z) badArguments();
    if (r != 0 && r != 1) general("Internal error: invalid direction when fixing patch strays");
    if (f->dimension >= 0 || z->dimension < 0) general("Internal error: invalid leaf type");
    if (d != 0 && d != 1) general("Internal error: invalid dimension when fixing patch strays");
    // a is the end with the lower parameter along the seam and b the one with the higher.
    // moveStraysToEdge assigns its corners in the same order.
    const CVertex* a = d == 0 ? (r == 0 ? f->c10 : f->c00) : (r == 0 ? f->c01 : f->c00);
    const CVertex* b = d == 0 ? (r == 0 ? f->c11 : f->c01) : (r == 0 ? f->c11 : f->c10);
    if (!a || !b) badArguments();
    moveStraysToEdge(z, d, r, a->position, b->position);
}

// Walks the divided side down to the leaves on the seam and puts their corners at the matching
// points of the segment a-b. Positions alone change; the colours keep the values they got when the
// edge was split.
void CType67ShadeHandler::moveStraysToEdge(CVkRType67ShadePatch* z, int32_t d, int32_t r, const CPoint& a, const CPoint& b) {
    if (!z) badArguments();
    if (d != 0 && d != 1) general("Internal error: invalid dimension when fixing patch strays");
    if (r != 0 && r != 1) general("Internal error: invalid direction when fixing patch strays");
    if (z->dimension < 0) {
        CVertex* first = d == 0 ? (r == 0 ? z->c00 : z->c10) : (r == 0 ? z->c00 : z->c01);
        CVertex* second = d == 0 ? (r == 0 ? z->c01 : z->c11) : (r == 0 ? z->c10 : z->c11);
        if (!first || !second) badArguments();
        first->position = a;
        second->position = b;
        return;
    }
    if (z->childCount != 2) general("Internal error: invalid number of tensor patch children");
    if (z->dimension == d) {
        // Halved in the seam's own direction, so one child touches it: the lower one if z is on
        // the high side (r = 0), the upper one if it is on the low side.
        moveStraysToEdge(z->children[r], d, r, a, b);
        return;
    }
    // Halved across the seam, so each child gets half the segment. From (0,0) to (8,0), the lower
    // child of the upper child ends up with (4,0) to (6,0).
    const CPoint m = lerp(a, b);
    moveStraysToEdge(z->children[0], d, r, a, m);
    moveStraysToEdge(z->children[1], d, r, m, b);
}

// Cuts at most once per call and pushes the pieces, which come back here and are tested from the
// start. Folds and jumps are sought along v first, then along u; a leaf with neither goes on to
// refineLeaf. The lowest piece is pushed last and so drawn first.
void CType67ShadeHandler::drawPatchLeaf(std::vector<CVkRType67ShadePatch*>& stack, CVkRType67ShadePatch* k) {
    if (!k || k->dimension >= 0) general("Internal error: attempting to draw patch leaf on non-leaf patch");
    if (!k->c00 || !k->c01 || !k->c10 || !k->c11) badArguments();
    // Clear of the clip, a leaf's triangles would add nothing.
    const CPoint corners[4] = {k->c00->position, k->c01->position, k->c10->position, k->c11->position};
    if (outsideClip(corners, 4)) return;
    std::vector<CVertex*> out;
    auto check = [&](size_t want) {
        if (out.size() != want) general("Internal error: patch has invalid number of vertices");
        for (CVertex* v : out)
            if (!v) general("Internal error: patch has invalid number of vertices");
    };
    // With the budget spent the leaf is drawn uncut, so this loop ends.
    if (!overBudget()) {
        bool near = findFold(k->c00, k->c01, k->c10, k->c11, out);
        if (!out.empty()) {
            check(4);
            stack.push_back(part(out[2], k->c01, out[3], k->c11));
            // When the two cuts practically coincide, the strip between them has no extent and is
            // left out.
            if (!near) stack.push_back(part(out[0], out[2], out[1], out[3]));
            stack.push_back(part(k->c00, out[0], k->c10, out[1]));
            return;
        }
        if (hasFunction()) {
            findDiscontinuity(k->c00, k->c01, k->c10, k->c11, out);
            if (!out.empty()) {
                check(2);
                stack.push_back(part(out[0], k->c01, out[1], k->c11));
                stack.push_back(part(k->c00, out[0], k->c10, out[1]));
                return;
            }
        }
        near = findFold(k->c00, k->c10, k->c01, k->c11, out);
        if (!out.empty()) {
            check(4);
            stack.push_back(part(out[2], out[3], k->c10, k->c11));
            if (!near) stack.push_back(part(out[0], out[1], out[2], out[3]));
            stack.push_back(part(k->c00, k->c01, out[0], out[1]));
            return;
        }
        if (hasFunction()) {
            findDiscontinuity(k->c00, k->c10, k->c01, k->c11, out);
            if (!out.empty()) {
                check(2);
                stack.push_back(part(out[0], out[1], k->c10, k->c11));
                stack.push_back(part(k->c00, k->c01, out[0], out[1]));
                return;
            }
        }
    }
    // The quarters made by refineLeaf stay on a stack of their own; they are refined further but
    // not tested again for folds or jumps.
    std::vector<CVkRType67ShadePatch*> local;
    refineLeaf(local, k);
    while (!local.empty()) {
        CVkRType67ShadePatch* x = local.back();
        local.pop_back();
        if (!x) general("Internal error: failed to get patch from the stack");
        refineLeaf(local, x);
    }
}

// Intersects the lines A-B and C-D. If they cross within both segments the leaf is folded there,
// and both edges are cut at both parameters so that the pieces remain quads. out gets the cuts on
// A-B and C-D at the lower parameter, then those at the higher. The result tells whether the two
// parameters coincide, and means something just when out is filled.
bool CType67ShadeHandler::findFold(CVertex* a, CVertex* b, CVertex* c, CVertex* d, std::vector<CVertex*>& out) {
    out.clear();
    const CPoint &pa = a->position, &pb = b->position, &pc = c->position, &pd = d->position;
    const double den = (pd.x - pc.x) * (pb.y - pa.y) - (pd.y - pc.y) * (pb.x - pa.x);
    if (den == 0) return false;
    // s is the place of the crossing on C-D and t that on A-B. For A = (0,0), B = (4,0), C =
    // (1,-2) and D = (1,2), s is 0.5 and t is 0.25.
    const double s = ((pc.y - pa.y) * (pb.x - pa.x) - (pc.x - pa.x) * (pb.y - pa.y)) / den;
    const double t = ((pc.y - pa.y) * (pd.x - pc.x) - (pc.x - pa.x) * (pd.y - pc.y)) / den;
    const double lo = std::min(s, t), hi = std::max(s, t);
    // A crossing at an end does not count. The pieces of a cut meet the old crossing at their
    // ends, so they are not cut there again.
    if (!(lo > 1e-5 && hi < 0.99999)) return false;
    out.resize(4);
    for (CVertex*& v : out) v = newVertex();
    interpolate(*out[0], {a, b}, {1 - lo, lo});
    interpolate(*out[1], {c, d}, {1 - lo, lo});
    interpolate(*out[2], {a, b}, {1 - hi, hi});
    interpolate(*out[3], {c, d}, {1 - hi, hi});
    return lo + 1e-5 > hi;
}

void CType67ShadeHandler::findDiscontinuity(CVertex* a, CVertex* b, CVertex* c, CVertex* d,
                                            std::vector<CVertex*>& out) {
    out.clear();
    const float ta = value(a), tb = value(b), tc = value(c), td = value(d);
    if (!hasFunction()) general("Internal error: looking for discontinuities in shade with no functions");
    // The edge C->D first, then A->B.
    const CVertex* edges[2][2] = {{c, d}, {a, b}};
    const float ends[2][2] = {{tc, td}, {ta, tb}};
    int cut = -1;
    float x = 0, lo = 0, hi = 0;
    for (int e = 0; e < 2 && cut < 0; ++e) {
        // An edge of constant parameter contains no jump.
        if (ends[e][0] == ends[e][1]) continue;
        lo = std::min(ends[e][0], ends[e][1]), hi = std::max(ends[e][0], ends[e][1]);
        x = m_discontinuities.nextDiscontinuity(lo, hi);
        if (x != hi) cut = e;
    }
    if (cut < 0) return;
    if (!(lo < x && x < hi)) general("Internal error: discontinuity not contained in range");
    out.resize(2);
    out[0] = newVertex(), out[1] = newVertex();
    const float tp = ends[cut][0], tq = ends[cut][1];
    // The same weight cuts both edges, so the pieces keep matching sides. If C-D runs from 0 to 1
    // with a jump at 0.25 and A-B from 0.2 to 0.6, the vertex on A-B gets 0.3.
    const float w = (x - tp) / (tq - tp);
    // Whichever edge has the jump, out[0] lies on A-B and out[1] on C-D; drawPatchLeaf builds its
    // pieces on that.
    CVertex* cutVertex = cut == 0 ? out[1] : out[0];
    CVertex* opposite = cut == 0 ? out[0] : out[1];
    interpolate(*cutVertex, {edges[cut][0], edges[cut][1]}, {1 - double(w), double(w)});
    snapToDiscontinuity(*cutVertex, x, tq - tp);
    const int other = 1 - cut;
    interpolate(*opposite, {edges[other][0], edges[other][1]}, {1 - double(w), double(w)});
    const float tr = ends[other][0], ts = ends[other][1];
    if (tr == ts) {
        if (opposite->values[0] != tr) general("Internal error: interpolation failed to get same value");
        return;
    }
    // If the other edge has a jump within 1e-5 of the cut, its vertex takes that value exactly.
    // Otherwise the next pass would cut off a sliver there. With 0 to 1 on one edge, 0 to 2 on the
    // other and jumps at 0.5 and 1, the opposite vertex is set to 1.
    const double wm = std::max(0.0, double(w) - 1e-5), wp = std::min(1.0, double(w) + 1e-5);
    const float vm = float((1 - wm) * tr + wm * ts), vp = float((1 - wp) * tr + wp * ts);
    if (vm == vp) return;
    const float lo2 = std::min(vm, vp), hi2 = std::max(vm, vp);
    const float y = m_discontinuities.nextDiscontinuity(lo2, hi2);
    if (y == hi2) return;
    if (!(lo2 < y && y < hi2)) general("Internal error: discontinuity not contained in range");
    opposite->values[0] = y;
}

// a is a corner whose value returns at the opposite corner; b and c are the other two. The result
// is the split weight at which the bilinear centre takes a's value again. For a = 2, b = 6 and c =
// 1, d1 = 1, d2 = 4, r = 2 and the weight is 1/3.
double CType67ShadeHandler::getDiscontinuityWeight(const CVertex* a, const CVertex* b, const CVertex* c) const {
    const float ta = value(a), tb = value(b), tc = value(c);
    if (!hasFunction()) general("Internal error: looking for discontinuities in shade with no functions");
    const double d2 = double(tb - ta), d1 = double(ta - tc);
    // The value at a is above or below both others, so no such centre exists; -1 fails the
    // caller's test for 0 < w < 1 and the split stays at the halves.
    if (d1 * d2 < 0) return -1.0;
    if (d2 == d1) return 0.5;
    if ((d1 < 0 && d2 > 0) || (d1 > 0 && d2 < 0)) general("Internal error: Both differences must have same sign");
    double r = std::sqrt(d1 * d2);
    // Both differences are negative here, so the root takes their sign to keep the quotient within
    // 0 to 1.
    if (d2 < 0 || d1 < 0) r = -r;
    const double w = (r - d1) / (d2 - d1);
    if (!(w >= 0 && w <= 1)) general("Internal error: discontinuity weight not in range 0..1");
    return w;
}

// Orders the corners so that the triangles 0, 1, 2 and 1, 2, 3 share the diagonal from ring[1] to
// ring[2].
void CType67ShadeHandler::chooseDiagonal(const CVkRType67ShadePatch* k, CVertex* ring[4]) const {
    if (!k->c00 || !k->c01 || !k->c10 || !k->c11) badArguments();
    CVertex *c00 = k->c00, *c01 = k->c01, *c10 = k->c10, *c11 = k->c11;
    auto set = [&](CVertex* a, CVertex* b, CVertex* c, CVertex* d) { ring[0] = a, ring[1] = b, ring[2] = c, ring[3] = d; };
    if (hasFunction()) {
        const float t00 = value(c00), t01 = value(c01), t10 = value(c10), t11 = value(c11);
        // Equal values at c00 and c11 alone put that iso-line on the diagonal. With three equal
        // corners the diagonal runs to the odd one, so both triangles take part in the change. The
        // next test does the same for c01 and c10.
        if ((t00 == t11 && t00 != t01 && t00 != t10) || (t00 == t01 && t00 == t10) || (t11 == t10 && t11 == t01)) {
            set(c01, c00, c11, c10);
            return;
        }
        if ((t01 == t10 && t01 != t00 && t01 != t11) || (t01 == t00 && t01 == t11) || (t10 == t00 && t10 == t11)) {
            set(c00, c01, c10, c11);
            return;
        }
    }
    // Nothing in the parameter decides, so the shorter diagonal is used, c01-c10 on a tie.
    if (squared(c01->position, c10->position) <= squared(c00->position, c11->position))
        set(c00, c01, c10, c11);
    else
        set(c01, c00, c11, c10);
}

// Splits in four while the colour at the centre departs from the two linear
// triangles; an iso-line of t through opposite corners is kept on a diagonal.
void CType67ShadeHandler::refineLeaf(std::vector<CVkRType67ShadePatch*>& stack, CVkRType67ShadePatch* k) {
    if (!k || k->dimension >= 0) general("Internal error: attempting to draw patch leaf on non-leaf patch");
    CVertex* x[4];
    chooseDiagonal(k, x);
    const CPoint corners[4] = {k->c00->position, k->c01->position, k->c10->position, k->c11->position};
    if (outsideClip(corners, 4)) return;
    // With all four sides shorter than 2 units the leaf is not split further, whatever its
    // colours.
    const bool small = squared(corners[0], corners[1]) < 4.0 && squared(corners[1], corners[3]) < 4.0 &&
                       squared(corners[3], corners[2]) < 4.0 && squared(corners[2], corners[0]) < 4.0;
    if (!small && !overBudget()) {
        const uint32_t n = m_colours.getNumComponents();
        CVertex v0, v1, centre;
        interpolate(v0, {x[0], x[1]}, {0.5, 0.5});
        interpolate(v1, {x[2], x[3]}, {0.5, 0.5});
        // centre is the mean of all four corners and must be computed before v0 and v1 are
        // overwritten below.
        interpolate(centre, {&v0, &v1}, {0.5, 0.5});
        // About 0.00002: v0 and v1 become points beside the middle of the diagonal, each just
        // inside its own triangle, so that a jump lying along the diagonal is sampled on that
        // triangle's side.
        const double w = 1 - 0.49999 - 0.49999;
        interpolate(v0, {x[0], x[1], x[2]}, {w, 0.49999, 0.49999});
        interpolate(v1, {x[1], x[2], x[3]}, {0.49999, 0.49999, w});
        float cc[4], c0[4], c1[4];
        m_colours.getColour(centre.values, cc);
        m_colours.getColour(v0.values, c0);
        m_colours.getColour(v1.values, c1);
        for (uint32_t j = 0; j < n; ++j) {
            // Colours are compared, not parameters, since the function may bend between the
            // corners. A component is accepted if both triangles are within 0.005 of the centre.
            if (double(std::fabs(cc[j] - c0[j])) <= 0.005 && double(std::fabs(cc[j] - c1[j])) <= 0.005) continue;
            // alpha is the weight of the v = 0 end in e0 and e1; beta is the weight of the u = 0
            // end in e2, e3 and mid.
            double alpha = 0.5, beta = 0.5;
            bool iso = false;
            float isoValue = 0;
            if (hasFunction()) {
                const float t00 = value(k->c00), t01 = value(k->c01), t10 = value(k->c10), t11 = value(k->c11);
                // Opposite corners with equal values: the split point is shifted so that mid has
                // that value too, which keeps the iso-line on the diagonals of the quarters it
                // passes through.
                if (t00 == t11) {
                    const double wt = getDiscontinuityWeight(k->c00, k->c01, k->c10);
                    if (wt > 0 && wt < 1) alpha = 1 - wt, beta = wt, iso = true, isoValue = t00;
                } else if (t01 == t10) {
                    const double wt = getDiscontinuityWeight(k->c01, k->c00, k->c11);
                    if (wt > 0 && wt < 1) alpha = wt, beta = wt, iso = true, isoValue = t01;
                }
            }
            CVertex *e0 = newVertex(), *e1 = newVertex(), *e2 = newVertex(), *e3 = newVertex(), *mid = newVertex();
            interpolate(*e0, {k->c00, k->c01}, {alpha, 1 - alpha});
            interpolate(*e1, {k->c10, k->c11}, {alpha, 1 - alpha});
            interpolate(*e2, {k->c00, k->c10}, {beta, 1 - beta});
            interpolate(*e3, {k->c01, k->c11}, {beta, 1 - beta});
            interpolate(*mid, {e0, e1}, {beta, 1 - beta});
            // The centre lands on the iso value but for float rounding, which
            // grows with the values (a function's domain may run to 1000).
            if (iso) {
                if (!(std::fabs(mid->values[0] - isoValue) < 1e-5f * std::max(1.0f, std::fabs(isoValue))))
                    general("Internal error: bilinear interpolation to discontinuity drifted too far");
                // Set exactly, because the quarters look for equal opposite corners with ==.
                mid->values[0] = isoValue;
                const CPoint mean((corners[1].x + corners[0].x + corners[2].x + corners[3].x) * 0.25,
                                  (corners[1].y + corners[0].y + corners[2].y + corners[3].y) * 0.25);
                // mid is practically at the plain centre, so splitting would not bend the
                // iso-line; this component is passed over and the next one examined.
                if (squared(mid->position, mean) <= m_flatness) continue;
            }
            // Pushed from the c11 quarter back to the c00 quarter, so the latter is taken first.
            stack.push_back(part(mid, e3, e1, k->c11));
            stack.push_back(part(e0, k->c01, mid, e3));
            stack.push_back(part(e2, mid, k->c10, e1));
            stack.push_back(part(k->c00, e0, e2, mid));
            return;
        }
    }
    // Each triangle holds one side of any jump its corners touch (an
    // iso-line through opposite corners is the shared diagonal).
    auto triangle = [&](int a, int b, int c) {
        const CVertex* t[3] = {x[a], x[b], x[c]};
        const CVertex m0 = makeVertex(t[0]->position, valuesOnSide(t, 0)), m1 = makeVertex(t[1]->position, valuesOnSide(t, 1)),
                      m2 = makeVertex(t[2]->position, valuesOnSide(t, 2));
        uint32_t depth = 0;
        drawGouraudTriangle(m0, m1, m2, depth, true);
    };
    // If corners 0 and 2 coincide the triangle has no area and is skipped; the next line does the
    // same for corners 1 and 3.
    if (x[0]->position.x != x[2]->position.x || x[0]->position.y != x[2]->position.y) triangle(0, 1, 2);
    if (x[1]->position.x != x[3]->position.x || x[1]->position.y != x[3]->position.y) triangle(1, 2, 3);
}

}  // namespace

void addType67Shade(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                    const KPL::shared_ptr<KPL::IDOMShape>& clip,
                    const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint) {
    CType67ShadeHandler handler(renderer.getFactory(), renderer, state);
    handler.buildMesh(transform, clip, brush, paint);
}

}  // namespace TulnOrvo
