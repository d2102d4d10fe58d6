// Triangle meshes: free-form (type 4, edge flags chaining triangles) and
// lattice (type 5, rows of vertices). With a function, each triangle is first
// cut along the function's jumps so that no drawn triangle blends across one.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kplerror.h"
#include "vkrscene.h"
#include "vkrshademesh.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\vulkan\\vkrscene-shade45";

// __builtin_LINE() as a default argument is evaluated at the call, so the error reports the
// caller's line.
[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void general(const char* text, int line = __builtin_LINE()) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, line, text);
}

using CVertex = CVkRMeshShadeVertex;

class CTriangleShadeHandler : public CMeshShadeHandler {
public:
    using CMeshShadeHandler::CMeshShadeHandler;

protected:
    // A polygon still to be examined, its corners in ring order. It holds copies, because the cut
    // vertices it is built from are locals that end with the call that made them.
    struct CShadeFragment {
        int32_t count = 3;
        CVertex v[4];
    };

    // Expects three filled vertices. Without a function the colours blend linearly and the
    // triangle is drawn as it stands; with one it goes through the jump splitter first.
    void addGouraudTriangle(const CVertex* window) {
        if (!window) general("Internal error: Gouraud triangle has invalid number of vertices");
        if (hasFunction()) {
            splitAtDiscontinuities(window[0], window[1], window[2]);
        } else {
            uint32_t depth = 0;
            drawGouraudTriangle(window[0], window[1], window[2], depth, false);
        }
    }

    // A false result means prepare() found nothing to do, and the callers then leave without
    // finish(). After a true result the mesh is read from m_brush, not from the argument.
    bool prepareMesh(uint8_t type, const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                     const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint) {
        if (!brush || brush->getShadingType() != type) badArguments();
        if (!prepare(transform, clip, brush, paint)) return false;
        if (!m_brush) general("Internal error: failed to add shading brush.");
        return true;
    }

private:
    // A side from t0 to t1 with a jump a strictly inside.
    bool jumpInside(float t0, float t1, float& a) const {
        if (t0 == t1) return false;
        const float lo = std::min(t0, t1), hi = std::max(t0, t1);
        // Getting hi back is read as "no jump before the far end", so a jump sitting on a corner
        // does not count as inside.
        a = m_discontinuities.nextDiscontinuity(lo, hi);
        if (a == hi) return false;
        // Written as a negated test so that a NaN is rejected too.
        if (!(a > lo && a < hi)) general("Internal error: discontinuity not contained in range");
        return true;
    }
    // s is the weight of w: 0 gives u, 1 gives w, and 0.25 lies a quarter of the way from u to w.
    CVertex along(const CVertex& u, const CVertex& w, double s) const {
        const CVertex* ends[2] = {&u, &w};
        const double weights[2] = {1 - s, s};
        CVertex out;
        interpolateVertex(ends, weights, 2, out, false);
        return out;
    }
    // With a function a vertex carries one number, the function's parameter; any other count is an
    // error.
    static float value(const CVertex& v) {
        if (v.values.size() != 1) badArguments();
        return v.values[0];
    }
    // The list may hold three or four vertices, as f.v has four slots and splitAtDiscontinuities
    // tells the shapes apart by count.
    void push(std::vector<CShadeFragment>& stack, std::initializer_list<const CVertex*> vertices) {
        CShadeFragment f;
        f.count = int32_t(vertices.size());
        int i = 0;
        for (const CVertex* v : vertices) f.v[i++] = *v;
        stack.push_back(std::move(f));
    }

    void splitAtDiscontinuities(const CVertex& a, const CVertex& b, const CVertex& c) {
        std::vector<CShadeFragment> stack;
        splitTriangle(stack, a, b, c);
        while (!stack.empty()) {
            // The fragment is moved out before the pop because the split functions push onto this
            // same vector while they still hold references to its corners.
            const CShadeFragment f = std::move(stack.back());
            stack.pop_back();
            if (f.count == 4)
                splitQuad(stack, f.v);
            else
                splitTriangle(stack, f.v[0], f.v[1], f.v[2]);
        }
    }

    // Looks for a side with a jump strictly inside. If there is none the triangle is drawn;
    // otherwise it is cut in two along the line where the parameter equals the jump, and both
    // pieces go back on the stack, since they may contain further jumps.
    void splitTriangle(std::vector<CShadeFragment>& stack, const CVertex& v0, const CVertex& v1, const CVertex& v2) {
        // Each row is a side's start and end followed by the opposite corner, so one piece of code
        // below serves all three sides.
        const CVertex* sides[3][3] = {{&v0, &v1, &v2}, {&v1, &v2, &v0}, {&v2, &v0, &v1}};
        float a = 0;
        int side = -1;
        for (int i = 0; i < 3 && side < 0; ++i)
            if (jumpInside(value(*sides[i][0]), value(*sides[i][1]), a)) side = i;
        // No side is crossed, but a corner may still lie on a jump; valuesOnSide is given all
        // three corners so that it can settle which side of the jump the triangle is on.
        if (side < 0) {
            const CVertex* corners[3] = {&v0, &v1, &v2};
            const CVertex d0 = makeVertex(v0.position, valuesOnSide(corners, 0)),
                          d1 = makeVertex(v1.position, valuesOnSide(corners, 1)),
                          d2 = makeVertex(v2.position, valuesOnSide(corners, 2));
            uint32_t depth = 0;
            drawGouraudTriangle(d0, d1, d2, depth, false);
            return;
        }
        const CVertex &p = *sides[side][0], &q = *sides[side][1], &r = *sides[side][2];
        // c, b and m are the parameters at P, Q and R. The span keeps its sign, so it also tells
        // in which direction the parameter runs along the cut side.
        const float c = value(p), b = value(q), m = value(r), span = b - c;
        // With c = 0, b = 1 and a = 0.25 the weight is 0.25. Interpolation may land a rounding
        // error beside the jump, where the same jump would be found again, hence the snap that
        // follows.
        CVertex x0 = along(p, q, double(float((a - c) / (b - c))));
        snapToDiscontinuity(x0, a, span);
        // Where the jump leaves through one of the other two sides, both measured from R. With c =
        // 0, b = 1, m = 0.75 and a = 0.25, wp is 2/3 and wq is -2, so the exit is on R-P. Equal
        // ends give 0, which avoids dividing by zero and is not taken as an exit.
        const float wp = m == c ? 0.0f : (a - m) / (c - m);
        const float wq = m == b ? 0.0f : (m - a) / (m - b);
        auto throughRP = [&](double w) {
            CVertex x1 = along(r, p, w);
            snapToDiscontinuity(x1, a, span);
            // In this quad and the one made by throughQR the first and last corners are the two
            // cut points, which share the jump's value; splitQuad depends on that.
            push(stack, {&x0, &q, &r, &x1});
            push(stack, {&p, &x0, &x1});
        };
        // Each exit is given the weight of its interpolation's second end.
        auto throughQR = [&](double w) {
            CVertex x1 = along(q, r, w);
            snapToDiscontinuity(x1, a, span);
            push(stack, {&x1, &r, &p, &x0});
            push(stack, {&x0, &q, &x1});
        };
        if (wp > 0 && wp < 1) {
            throughRP(double(wp));
        } else if (wq > 0 && wq < 1) {
            // wq runs from R to Q but throughQR interpolates from Q to R, hence the complement.
            // With c = 0, b = 1, m = 0.1 and a = 0.25, wq is 1/6 and the weight passed is 5/6.
            throughQR(double(1.0f - wq));
        } else if (m != a) {
            // R is off the jump but a float weight rounded onto a corner: R's
            // side picks the exit, its weight taken in double.
            if ((m > a) == (b > a))
                throughRP(std::clamp((double(a) - m) / (double(c) - m), 0.0, 1.0));
            else
                throughQR(1 - std::clamp((double(m) - a) / (double(m) - b), 0.0, 1.0));
        } else {
            // R itself is on the jump, so the cut ends in that corner and both pieces are
            // triangles.
            push(stack, {&x0, &q, &r});
            push(stack, {&p, &x0, &r});
        }
    }

    // Relies on the first and last corners having equal parameters. A jump between the two middle
    // corners then also lies inside 0-1 or 3-2, so testing those two sides is enough.
    void splitQuad(std::vector<CShadeFragment>& stack, const CVertex* q) {
        // Called for the check alone: each corner must carry exactly one value, including the one
        // not read later.
        for (int i = 0; i < 4; ++i) value(q[i]);
        // The reversed row lets side 3-2 be handled by the same code as side 0-1; in both rows A0
        // and A3 are the equal pair.
        const CVertex* orders[2][4] = {{&q[3], &q[2], &q[1], &q[0]}, {&q[0], &q[1], &q[2], &q[3]}};
        float a = 0;
        int side = -1;
        for (int i = 0; i < 2 && side < 0; ++i)
            if (jumpInside(value(*orders[i][0]), value(*orders[i][1]), a)) side = i;
        if (side < 0) {
            auto d2 = [](const CVertex& u, const CVertex& w) {
                const double dx = u.position.x - w.position.x, dy = u.position.y - w.position.y;
                return dx * dx + dy * dy;
            };
            // No jump is left, so the quad is halved along its shorter diagonal, or along 1-3 on a
            // tie. Squared lengths are enough for the comparison.
            if (d2(q[1], q[3]) > d2(q[0], q[2])) {
                push(stack, {&q[0], &q[3], &q[2]});
                push(stack, {&q[0], &q[1], &q[2]});
            } else {
                push(stack, {&q[0], &q[3], &q[1]});
                push(stack, {&q[3], &q[1], &q[2]});
            }
            return;
        }
        const CVertex &a0 = *orders[side][0], &a1 = *orders[side][1], &a2 = *orders[side][2], &a3 = *orders[side][3];
        const float c = value(a0), b = value(a1), m = value(a2), span = b - c;
        CVertex x0 = along(a0, a1, double(float((a - c) / (b - c))));
        snapToDiscontinuity(x0, a, span);
        const float wa = m == b ? 0.0f : (m - a) / (m - b);
        // c stands in for the parameter at A3, which equals that at A0.
        const float wb = m == c ? 0.0f : (a - m) / (c - m);
        auto throughA1A2 = [&](double w) {
            CVertex x1 = along(a1, a2, w);
            snapToDiscontinuity(x1, a, span);
            // A second cut point at A2's own value makes x2-A2 a line of constant parameter, so
            // both quads keep equal first and last corners. With c = 0, b = 1, m = 0.4 and a =
            // 0.7, x2 lies at 0.4 and x0 at 0.7 of A0-A1, and x1 is halfway along A1-A2.
            CVertex x2 = along(a0, a1, double(float((m - c) / (b - c))));
            snapToDiscontinuity(x2, m, span);
            push(stack, {&x1, &a2, &x2, &x0});
            push(stack, {&a0, &x2, &a2, &a3});
            push(stack, {&x0, &a1, &x1});
        };
        auto throughA2A3 = [&](double w) {
            CVertex x1 = along(a2, a3, w);
            snapToDiscontinuity(x1, a, span);
            push(stack, {&x0, &a1, &a2, &x1});
            push(stack, {&x1, &a3, &a0, &x0});
        };
        if (wa > 0 && wa < 1) {
            throughA1A2(double(1.0f - wa));
        } else if (wb > 0 && wb < 1) {
            throughA2A3(double(wb));
        } else if (m != a) {
            // A2 is off the jump but a float weight rounded onto a corner.
            if ((m > a) == (b > a))
                throughA2A3(std::clamp((double(a) - m) / (double(c) - m), 0.0, 1.0));
            else
                throughA1A2(1 - std::clamp((double(m) - a) / (double(m) - b), 0.0, 1.0));
        } else {
            // A2 lies on the jump, so the cut runs from x0 into that corner and leaves a quad and
            // a triangle.
            push(stack, {&a0, &x0, &a2, &a3});
            push(stack, {&x0, &a1, &a2});
        }
    }
};

class CType4ShadeHandler : public CTriangleShadeHandler {
public:
    using CTriangleShadeHandler::CTriangleShadeHandler;

    // Keeps a window of the last triangle, with k counting its filled slots. The flag is read just
    // when the window is full, so the flags of a new triangle's second and third vertices have no
    // effect.
    void buildMesh(const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                   const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush,
                   const CVkRPaintParams& paint) override {
        if (!prepareMesh(4, transform, clip, brush, paint)) return;
        const KPL::IDOMShadingPatternType4567Brush::CMeshEntries entries = m_brush->getMeshEntries();
        if (entries.empty()) return;
        CVertex window[3];
        int k = 0;
        for (const auto& entry : entries) {
            if (k == 3) {
                switch (entry.flag) {
                    case 0: k = 0; break;
                    case 1:
                        // After triangle a, b, c, flag 1 keeps b and c for the next vertex, while
                        // flag 2 below keeps a and c. Slot 0 must be filled before slot 1 is
                        // overwritten.
                        window[0] = std::move(window[1]);
                        window[1] = std::move(window[2]);
                        k = 2;
                        break;
                    case 2:
                        window[1] = std::move(window[2]);
                        k = 2;
                        break;
                    default: general("Internal Error: invalid type 4 shading edge flag value");
                }
            }
            window[k++] = makeMeshVertex(entry);
            if (k == 3) addGouraudTriangle(window);
        }
        // k is 1 or 2 here if the stream ended inside a triangle.
        if (k != 3) general("Internal Error: insufficient type 4 shading mesh data");
        finish();
    }
};

class CType5ShadeHandler : public CTriangleShadeHandler {
public:
    using CTriangleShadeHandler::CTriangleShadeHandler;

    // Holds one row of vertices and overwrites it in place with the next while drawing two
    // triangles per lattice cell, so a vertex used by two rows is built once.
    void buildMesh(const CTransformState& transform, const KPL::shared_ptr<KPL::IDOMShape>& clip,
                   const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush,
                   const CVkRPaintParams& paint) override {
        if (!prepareMesh(5, transform, clip, brush, paint)) return;
        const int32_t perRow = m_brush->getVerticesPerRow();
        // Must come before the conversion to size_t below, which would turn a negative count into
        // a huge one.
        if (perRow < 2) badArguments();
        const KPL::IDOMShadingPatternType4567Brush::CMeshEntries entries = m_brush->getMeshEntries();
        const size_t count = entries.size(), v = size_t(perRow);
        if (count < 2) return;
        if (count < v) general("Internal Error: insufficient type 5 shading mesh data");
        std::vector<CVertex> row;
        row.reserve(v);
        for (size_t j = 0; j < v; ++j) row.push_back(makeMeshVertex(entries[j]));
        size_t i = v;
        CVertex window[3];
        while (i < count) {
            window[0] = row[0];
            window[1] = makeMeshVertex(entries[i++]);
            row[0] = window[1];
            int b = 2;
            for (size_t j = 1; j < v; ++j) {
                window[b] = row[j];
                // b and e step round the three slots so that each new vertex replaces the oldest.
                // For old row r0, r1 and new row n0, n1 this draws r0, n0, r1 and then n1, n0, r1.
                const int e = b == 2 ? 0 : b + 1;
                addGouraudTriangle(window);
                // A short last row is tolerated: drawing stops where its vertices run out, and the
                // outer loop ends with it.
                if (i == count) break;
                window[e] = makeMeshVertex(entries[i++]);
                row[j] = window[e];
                addGouraudTriangle(window);
                b = e == 2 ? 0 : e + 1;
            }
        }
        finish();
    }
};

}  // namespace

void addType4Shade(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                   const KPL::shared_ptr<KPL::IDOMShape>& clip,
                   const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint) {
    CType4ShadeHandler handler(renderer.getFactory(), renderer, state);
    handler.buildMesh(transform, clip, brush, paint);
}

void addType5Shade(CVulkanRenderer& renderer, CVkRBuildSceneState& state, const CTransformState& transform,
                   const KPL::shared_ptr<KPL::IDOMShape>& clip,
                   const KPL::shared_ptr<KPL::IDOMShadingPatternType4567Brush>& brush, const CVkRPaintParams& paint) {
    CType5ShadeHandler handler(renderer.getFactory(), renderer, state);
    handler.buildMesh(transform, clip, brush, paint);
}

}  // namespace TulnOrvo
