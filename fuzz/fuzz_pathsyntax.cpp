// The abbreviated path syntax: the parser, then what a renderer asks of the
// geometry it makes (its figures, bounds, rectangle test, hash, conversions,
// flattening, stroking and shape).
#include <algorithm>
#include <cmath>
#include <string_view>

#include "domshape.h"
#include "domstroker.h"
#include "fuzzcommon.h"

using namespace KPL;

namespace {

IKPLClassFactory* domFactory() {
    static shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> f = createClassFactory();
        registerDOMClasses(f.get());
        return f;
    }();
    return factory.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    IKPLClassFactory* f = domFactory();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    shared_ptr<IDOMPathGeometry> g;
    fuzz::guarded([&] { g = IDOMPathGeometry::createFromAbbreviatedSyntax(f, text, {}); });
    if (!g) return 0;
    // The extent of the geometry: the stroke below dashes it in steps of at
    // least 1/2048 of it, so that the dashes of a huge geometry stay a few
    // thousand (their work is linear, but slow under the sanitizers).
    double extent = 0;
    fuzz::guarded([&] {
        RectTmpl<double> r;
        g->getBounds(r, true);
        if (!r.isEmpty() && std::isfinite(r.width) && std::isfinite(r.height)) extent = std::max(r.width, r.height);
        PointTmpl<double> c0, c1;
        bool horizontal = false, closed = false;
        (void)g->isRectangle(c0, c1, horizontal, closed);
        (void)g->getNumFigures();
        (void)dynamic_cast<IDOMHashable*>(g.get())->getHash();
        DOMFigureVector figures = g->getFigures();
        for (const shared_ptr<IDOMPathFigure>& fig : figures) fig->getBounds(r);
    });
    fuzz::guarded([&] {
        shared_ptr<IDOMPathGeometry> simple;
        g->convertQuadraticsAndArcs(simple, f, true, true);
    });
    fuzz::guarded([&] {
        shared_ptr<IDOMPathGeometry> flat;
        g->getFlattened(flat, f, {}, 96);
    });
    for (int mode : {0, 1}) {
        fuzz::guarded([&] {
            shared_ptr<IDOMShape> shape;
            g->getShape(shape, f, CTransformMatrix<double>(1, 0, 0, 1, 0, 0), mode ? 150.0f : 72.0f);
        });
    }
    fuzz::guarded([&] {
        shared_ptr<IDOMPathGeometry> outline;
        const double unit = std::max(1.0, extent / 2048);
        const DOMDashArray dashes = {size % 2 ? 0.5 * unit : 0.0, unit};
        if (generateStrokeGeometry(outline, g, {}, 1 + double(size % 7), 4, int32_t(size % 2), 0.3, dashes,
                                   int32_t(size % 3), int32_t(size % 4), int32_t((size / 4) % 4), 2, f)) {
            shared_ptr<IDOMShape> shape;
            outline->getShape(shape, f, {}, 96);
        }
    });
    return 0;
}
