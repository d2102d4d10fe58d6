// Test helpers of the shape services: shapes from row lists, pixel sets of shapes.
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "glyphruns.h"

namespace shapetest {

struct Group {
    int32_t y;
    std::vector<int32_t> x;  // pairs [x0, x1)
};

// A counted shape of the groups, closed by the end row (no groups: the empty shape).
inline ShapeObj* makeShape(VmContext* ctx, const std::vector<Group>& groups, int32_t end) {
    if (groups.empty()) return shapeOf(shapeEmpty(ctx));
    size_t words = 0;
    for (const Group& g : groups) words += g.x.size();
    ShapeObj* s = shapeAlloc(ctx, int(groups.size() + 1), int(words));
    int32_t* at = s->spans;
    for (size_t i = 0; i < groups.size(); ++i) {
        std::copy(groups[i].x.begin(), groups[i].x.end(), at);
        s->bands[i] = ShapeBand{groups[i].y, int32_t(groups[i].x.size()), groups[i].x.empty() ? nullptr : at};
        at += groups[i].x.size();
    }
    s->bands[groups.size()] = ShapeBand{end, 0, nullptr};
    shapeComputeBounds(s);
    return s;
}

using Pixels = std::set<std::pair<int32_t, int32_t>>;  // (x, y)
inline Pixels pixels(const ShapeObj* s) {
    Pixels p;
    for (int32_t g = 0; g + 1 < s->bandCount; ++g)
        for (int32_t y = s->bands[g].y; y < s->bands[g + 1].y; ++y)
            for (int32_t k = 0; k + 1 < s->bands[g].count; k += 2)
                for (int32_t x = s->bands[g].x[k]; x < s->bands[g].x[k + 1]; ++x) p.insert({x, y});
    return p;
}

// The canonical form: rows strictly increasing, boundaries strictly increasing
// in pairs, no two neighbouring rows alike, first and last rows not empty.
inline bool canonical(const ShapeObj* s) {
    if (s->bandCount == 0) return true;
    if (s->bandCount < 2 || s->bands[0].count == 0 || s->bands[s->bandCount - 2].count == 0) return false;
    for (int32_t g = 0; g + 1 < s->bandCount; ++g) {
        const ShapeBand& b = s->bands[g];
        if (b.y >= s->bands[g + 1].y || (b.count & 1)) return false;
        for (int32_t k = 0; k + 1 < b.count; ++k)
            if (b.x[k] >= b.x[k + 1]) return false;
        if (g > 0) {
            const ShapeBand& a = s->bands[g - 1];
            if (a.count == b.count && std::equal(b.x, b.x + b.count, a.x)) return false;
        }
    }
    return true;
}

}  // namespace shapetest
