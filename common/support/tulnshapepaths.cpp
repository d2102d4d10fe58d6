// DOM geometry into shape paths (device-space float lines and cubics), and the
// span shapes of geometries and path nodes.
#include <cmath>
#include <cstring>
#include <vector>

#include "dompathimpl.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "domstroker.h"
#include "kplerror.h"
#include "tulnshapes.h"
#include "tulnshapesimpl.h"

namespace KPL {

namespace {

// Releases the path on each way out of the enclosing scope, so the early returns and a thrown
// error in makeShapeFromGeometry need no cleanup of their own.
struct CPathGuard {
    TulnPath* path;
    ~CPathGuard() { releaseShapeRef(path); }
};

// A point mapped into the path's floats; false for a point that is no number
// or beyond float range.
bool store(float* out, const PointTmpl<double>& p) {
    // The test below reads the narrowed floats, not the doubles: 1e300 is finite as a double but
    // becomes infinite as a float. A bad value has already been written by then, so the path must
    // be given up when this returns false.
    out[0] = float(p.x);
    out[1] = float(p.y);
    return std::isfinite(out[0]) && std::isfinite(out[1]);
}

// Appends segments that each carry their own start point, so there is no move operation: kind 1 is
// a line of 4 floats, kind 2 a cubic of 8, and kind 3 a separator that gets no floats here.
// Methods return true on success, and callers stop at the first false.
class CPathWriter {
public:
    CPathWriter(TulnPath* path, const char* function) : m_path(path), m_function(function) {}

    bool separator() { return slot(3) != nullptr || fail("Could not open segment!"); }
    // The segment is appended before its points are checked, so a coordinate failure leaves a
    // half-written segment in the path. Callers must drop the path rather than go on with it.
    bool line(const PointTmpl<double>& a, const PointTmpl<double>& b) {
        float* s = slot(1);
        if (!s) return fail("Could not allocate path points!");
        return (store(s, a) && store(s + 2, b)) || fail("Non-finite coordinate in path!");
    }
    bool cubic(const PointTmpl<double>& a, const PointTmpl<double>& c1, const PointTmpl<double>& c2,
               const PointTmpl<double>& b) {
        float* s = slot(2);
        if (!s) return fail("Could not allocate path points!");
        return (store(s, a) && store(s + 2, c1) && store(s + 4, c2) && store(s + 6, b)) ||
               fail("Non-finite coordinate in path!");
    }
    // Returns false so it can end an || chain or a return statement. It does not touch m_path,
    // which lets appendFigureToTulnPath report a null path through a writer built on it.
    bool fail(const char* message) {
        reportWarningMessage(m_function, message);
        return false;
    }
    bool empty() const { return m_path->count == 0; }

private:
    float* slot(uint8_t kind) { return appendTulnPathSegment(m_path, kind); }
    TulnPath* m_path;
    const char* m_function;
};

}  // namespace

// Walks the figure with two current points: cur in the figure's own space, which the arc and
// quadratic conversions need, and P, the same point after m, where the next stored segment starts.
// Both must move together. No closing segment is added at the end, and on false the path may
// already hold part of the figure.
bool appendFigureToTulnPath(IKPLClassFactory* factory, const shared_ptr<IDOMPathFigure>& figure,
                            const CTransformMatrix<double>& m, TulnPath* path) {
    CPathWriter w(path, "KPL::appendFigureToTulnPath");
    if (!figure || !path) return w.fail("Could not get a path segment!");
    const DOMSegmentVector& segments = figure->getSegments();
    // An empty or unfilled figure counts as success and leaves the path untouched, without even a
    // separator.
    if (segments.empty() || !figure->isFilled()) return true;
    // The separator goes between figures, so the first one in a path gets none.
    if (!w.empty() && !w.separator()) return false;
    PointTmpl<double> cur = figure->getStartPoint();
    PointTmpl<double> P = m.transform(cur);
    for (const shared_ptr<IDOMPathSegment>& original : segments) {
        if (!original) return w.fail("Could not get a path segment!");
        // A local reference, so that replacing an arc or quadratic below leaves the figure's list
        // unchanged and keeps the converted segment alive while its points are read.
        shared_ptr<IDOMPathSegment> segment = original;
        switch (getPathSegmentType(segment.get())) {
            // An arc becomes a line or a Bezier segment, and the casts after the switch sort out
            // which. If simple stays null, both casts give null and the figure fails as an unknown
            // segment type.
            case 1: {
                shared_ptr<IDOMPathSegment> simple;
                dynamic_cast<const IDOMArcSegment*>(segment.get())->convertToSimpleSegment(simple, factory, cur);
                segment = simple;
                break;
            }
            case 4: {
                shared_ptr<IDOMPolyBezierSegment> cubic;
                dynamic_cast<const IDOMPolyQuadraticBezierSegment*>(segment.get())->convertToCubic(cubic, factory, cur);
                if (!cubic) return w.fail("Could not make bezier for quad segment!");
                segment = cubic;
                break;
            }
            default: break;
        }
        if (auto* line = dynamic_cast<const IDOMPolyLineSegment*>(segment.get())) {
            for (const PointTmpl<double>& q : line->getPoints()) {
                const PointTmpl<double> Q = m.transform(q);
                if (!w.line(P, Q)) return false;
                P = Q;
                cur = q;
            }
        } else if (auto* bez = dynamic_cast<const IDOMPolyBezierSegment*>(segment.get())) {
            // Taken raw: one or two points left over are ignored.
            const DOMPointVector& pts = dynamic_cast<const CDOMPolyBezierSegment*>(bez)
                                            ? static_cast<const CDOMPolyBezierSegment*>(bez)->rawPoints()
                                            : bez->getPoints();
            // Points come in threes: two controls, then the end. With 7 points, i takes 0 and 3
            // and the seventh is skipped. Testing i + 2 instead of size() - 2 keeps an empty list
            // from wrapping around.
            for (uint32_t i = 0; i + 2 < pts.size(); i += 3) {
                const PointTmpl<double> Q = m.transform(pts[i + 2]);
                if (!w.cubic(P, m.transform(pts[i]), m.transform(pts[i + 1]), Q)) return false;
                P = Q;
                cur = pts[i + 2];
            }
        } else {
            return w.fail("Unknown segment type!");
        }
    }
    return true;
}

// Reads the flat element list directly, without building figure objects. As with figures, cur
// stays in geometry space and P in device space; start and PS are the same pair for the beginning
// of the current subpath.
bool appendPointsListGeometryToTulnPath(IKPLClassFactory* factory, const CDOMPointsListPathGeometryData& geometry,
                                        const CTransformMatrix<double>& m, TulnPath* path) {
    if (!factory || !path) return false;
    CPathWriter w(path, "KPL::appendPointsListGeometryToTulnPath");
    const DOMPointsList& el = geometry.elements;
    const uint32_t n = el.size();
    PointTmpl<double> cur, start, P, PS;
    // Set when a move or close has ended a subpath, and turned into a separator by open() just
    // before the next drawn segment. Waiting that long means repeated or trailing moves add
    // nothing: move, line, close, move, line gives one line, one separator and one line.
    bool pending = false;
    auto open = [&]() {
        if (pending) {
            if (!w.empty() && !w.separator()) return false;
            pending = false;
        }
        return true;
    };
    auto pointAt = [&](uint32_t i) { return PointTmpl<double>(el[i].x, el[i].y); };
    for (uint32_t i = 0; i < n; ++i) {
        const PointTmpl<double> point = pointAt(i);
        const PointTmpl<double> mp = m.transform(point);
        switch (el[i].type) {
            case eMoveTo:
                cur = start = point;
                P = PS = mp;
                // With nothing in the path yet there is no earlier subpath to part from. A path
                // already filled by an earlier call does get its separator.
                if (!w.empty()) pending = true;
                break;
            // Goes back to the subpath's start without storing a closing line. A line that follows
            // directly, with no move between, begins a new subpath at that same start.
            case eClose:
                cur = start;
                P = PS;
                pending = true;
                break;
            case eLineTo:
                if (!open() || !w.line(P, mp)) return false;
                P = mp;
                cur = point;
                break;
            case eCurveTo: {
                if (!open()) return false;
                // A cubic takes three elements: this one and the next hold the controls, the third
                // the end. With n = 4 and the curve at i = 1, 1 + 2 < 4 holds; at i = 2 it fails.
                if (!(i + 2 < n)) return w.fail("Insufficient points for a cubic segment!");
                const PointTmpl<double> end = pointAt(i + 2);
                const PointTmpl<double> Q = m.transform(end);
                if (!w.cubic(P, mp, m.transform(pointAt(i + 1)), Q)) return false;
                P = Q;
                cur = end;
                // Steps over the two extra elements, and the loop's own ++i passes the third.
                // Without this the second control would be read as a new command.
                i += 2;
                break;
            }
            case eQuadCurveTo: {
                if (!open()) return false;
                if (!(i + 1 < n)) return w.fail("Insufficient points for a quad segment!");
                const PointTmpl<double> end = pointAt(i + 1);
                double c[4];
                // Works on unmapped points, which is why cur is kept beside P. The array c
                // receives the two cubic controls as x, y pairs, and they are mapped afterwards.
                quadraticToCubicControlPoints(cur, point, end, c);
                const PointTmpl<double> Q = m.transform(end);
                if (!w.cubic(P, m.transform({c[0], c[1]}), m.transform({c[2], c[3]}), Q)) return false;
                P = Q;
                cur = end;
                i += 1;
                break;
            }
            case eArcTo: {
                if (!open()) return false;
                shared_ptr<IDOMArcSegment> arc = createInstance<IDOMArcSegment>(factory);
                if (!arc || !CDOMPointsListPathGeometryData::initArcSegment(i, el, arc.get(), el[i].isStroked != 0))
                    return w.fail("Could not initialise an arc segment!\n");
                DOMPointVector pts;
                bool isLine = false;
                if (!convertArcToBezierPoints(cur, *arc, pts, isLine)) return false;
                // A line result has its end in pts[0]. Otherwise pts holds triples of two controls
                // and an end, without the arc's start, so the first cubic begins at P.
                if (isLine) {
                    const PointTmpl<double> Q = m.transform(pts[0]);
                    if (!w.line(P, Q)) return false;
                    P = Q;
                    cur = pts[0];
                } else {
                    for (uint32_t k = 0; k + 2 < pts.size(); k += 3) {
                        const PointTmpl<double> Q = m.transform(pts[k + 2]);
                        if (!w.cubic(P, m.transform(pts[k]), m.transform(pts[k + 1]), Q)) return false;
                        P = Q;
                        cur = pts[k + 2];
                    }
                }
                i += 2;
                break;
            }
            case eEndPath:
                // The end marker is accepted as the last element and nowhere else; a list without
                // one is accepted too.
                if (i != n - 1) return w.fail("Unexpected end of path!");
                break;
            default: return w.fail("Unsupported line type!");
        }
    }
    return true;
}

// Stores four lines, the last returning explicitly to corner0. Each corner is mapped separately,
// so a rotation or skew in m gives the proper slanted outline instead of an upright box.
bool appendRectPathGeometryToTulnPath(const CDOMRectPathGeometryData& g, const CTransformMatrix<double>& m,
                                      TulnPath* path) {
    CPathWriter w(path, "KPL::appendRectPathGeometryToTulnPath");
    if (!path) return false;
    if (!w.empty() && !w.separator()) return false;
    const double x0 = g.corner0.x, y0 = g.corner0.y, x1 = g.corner1.x, y1 = g.corner1.y;
    PointTmpl<double> c[5];
    // The first edge decides which way round the outline runs, which matters to a fill rule that
    // counts direction. For corners (0,0) and (10,5), a horizontal start visits (10,0), (10,5),
    // (0,5); the other visits (0,5), (10,5), (10,0).
    if (g.firstEdgeHorizontal)
        c[0] = {x0, y0}, c[1] = {x1, y0}, c[2] = {x1, y1}, c[3] = {x0, y1}, c[4] = {x0, y0};
    else
        c[0] = {x0, y0}, c[1] = {x0, y1}, c[2] = {x1, y1}, c[3] = {x1, y0}, c[4] = {x0, y0};
    for (int i = 0; i < 4; ++i)
        if (!w.line(m.transform(c[i]), m.transform(c[i + 1]))) return false;
    return true;
}

// --- Shapes of geometry and paths ------------------------------------------------------------

namespace {

// Runs fn and turns an ordinary IKPLError into a null shape. Panics are rethrown unchanged, and
// exceptions of other types, such as std::bad_alloc, pass straight through.
template <class F>
TulnShape* absorbing(F&& fn) {
    try {
        return fn();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return nullptr;
    }
}

}  // namespace

// Collects the whole geometry into one path before scan conversion, so the fill rule sees all its
// figures together and one can cut a hole in another. Null means failure; a shape that is returned
// belongs to the caller, who must release it as makeShapeFromPath does.
TulnShape* makeShapeFromGeometry(IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& geometry,
                                 const CTransformMatrix<double>& matrix, float resolution, int32_t mode) {
    static const char* const kFunction = "KPL::makeShapeFromGeometry";
    if (!geometry) return nullptr;
    return absorbing([&]() -> TulnShape* {
        // Scale from geometry units to device pixels: 1 at a resolution of 96, 2 at 192. It is
        // multiplied in after the geometry's own transform and the caller's matrix, so their
        // translations are scaled as well.
        const double s = double(resolution) / 96.0;
        CTransformMatrix<double> device = geometry->getTransform();
        device.postMultiply(matrix);
        device.postMultiply(CTransformMatrix<double>(s, 0, 0, s, 0, 0));
        TulnPath* path = makeTulnPath();
        if (!path) return nullptr;
        CPathGuard guard{path};
        if (auto* compact = dynamic_cast<const CDOMPointsListPathGeometry*>(geometry.get())) {
            // Held until this branch ends, so it covers the walk over the elements but not the
            // scan conversion.
            CKPLLock lock(compact->lockObject());
            if (!appendPointsListGeometryToTulnPath(factory, compact->getData(), device, path)) {
                reportWarningMessage(kFunction, "Couldn't append points list geometry to path!");
                return nullptr;
            }
        } else if (auto* rect = dynamic_cast<const CDOMRectPathGeometry*>(geometry.get())) {
            if (!appendRectPathGeometryToTulnPath(rect->getData(), device, path)) return nullptr;
        } else {
            for (const shared_ptr<IDOMPathFigure>& figure : geometry->getFigures()) {
                if (!appendFigureToTulnPath(factory, figure, device, path)) {
                    reportWarningMessage(kFunction, "Couldn't append figure to path!");
                    return nullptr;
                }
            }
        }
        // Has to be set before the scan conversion below, which gets the path with its flags as
        // well as the mode.
        if (mode == 1 || mode == 2) path->flags |= kTulnPathAntiAliased;
        const int32_t fillType = geometry->getFillRule() == eDOMFillEvenOdd ? 1 : 0;
        TulnShape* shape = scanConvertTulnPath(path, fillType, mode);
        if (!shape) {
            reportWarningMessage(kFunction, "Scan conversion failed!");
            return nullptr;
        }
        return compactTulnShape(shape);
    });
}

// Builds up to three shapes, for stroke, fill and clip, and returns (stroke united with fill)
// intersected with clip. Null means failure, while a node with nothing to paint gives the empty
// shape. The visible rectangle is passed to the stroke generator alone and does not limit fill or
// clip.
TulnShape* makeShapeFromPath(IKPLClassFactory* factory, const shared_ptr<IDOMPathNode>& node,
                             const CTransformMatrix<double>& M, float resolution, int32_t mode,
                             const RectTmpl<double>* visible) {
    static const char* const kFunction = "KPL::makeShapeFromPath";
    if (!node) return nullptr;
    // Owns one shape reference, so every return and throw below releases what was built so far.
    // take() hands the reference to the caller and leaves null behind, which prevents a second
    // release.
    struct Held {
        TulnShape* s = nullptr;
        ~Held() { releaseShapeRef(s); }
        TulnShape* take() {
            TulnShape* t = s;
            s = nullptr;
            return t;
        }
    };
    Held stroke, fill, clip;
    // Names the step in progress for the catch block's warning, so it must be updated before each
    // step starts, not after.
    const char* stage = "Could not get path render transform!";
    try {
        // Read first: the stroke's parts are scan-converted in the node's space as they come.
        const CTransformMatrix<double> M2 = CTransformMatrix<double>::product(node->getTransform(), M);
        stage = "Could not stroke a path!";
        if (node->getStroke()) {
            // Each part of the outline is scan-converted as it comes (the
            // node's clip is applied once, below).
            // A part whose shape fails has said why: the stroke shape is null with no further warning.
            bool shapeFailed = false;
            // The generator receives M, but its parts come back in the node's space and so are
            // mapped with M2, like the fill and clip geometry.
            const bool stroked = generateStrokeOutlineParts(
                node, M, resolution, factory, [&](const shared_ptr<IDOMPathGeometry>& part) {
                    TulnShape* piece = makeShapeFromGeometry(factory, part, M2, resolution, mode);
                    if (!piece) {
                        shapeFailed = true;
                        return false;
                    }
                    // The first part's reference moves into stroke.s as it is. Each later part is
                    // united with the shape so far.
                    if (!stroke.s) {
                        stroke.s = piece;
                        return true;
                    }
                    // The union is a third shape. The piece is released at once whatever the
                    // outcome, but the old stroke shape is let go once the union exists; if the
                    // union fails, Held still owns the old one.
                    TulnShape* both = uniteTulnShapes(stroke.s, piece);
                    releaseShapeRef(piece);
                    if (!both) {
                        shapeFailed = true;
                        return false;
                    }
                    releaseShapeRef(stroke.s);
                    stroke.s = both;
                    return true;
                },
                visible);
            if (!stroked) {
                if (!shapeFailed) reportWarningMessage(kFunction, "Could not stroke a path!");
                return nullptr;
            }
        }
        stage = "Could not make fill shape!";
        if (node->getFill()) {
            // A fill without geometry leaves fill.s null and is treated below as no fill, not as
            // an error.
            if (shared_ptr<IDOMPathGeometry> geometry = node->getGeometry()) {
                fill.s = makeShapeFromGeometry(factory, geometry, M2, resolution, mode);
                if (!fill.s) {
                    reportWarningMessage(kFunction, "Could not make fill shape!");
                    return nullptr;
                }
            }
        }
        stage = "Could not make clip shape!";
        if (shared_ptr<IDOMPathGeometry> clipGeometry = node->getClip()) {
            clip.s = makeShapeFromGeometry(factory, clipGeometry, M2, resolution, mode);
            // A clip that cannot be made fails the whole path, since going on would paint outside
            // it.
            if (!clip.s) {
                reportWarningMessage(kFunction, "Could not make clip shape!");
                return nullptr;
            }
        }
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        reportWarningMessage(kFunction, stage);
        return nullptr;
    }
    Held result;
    if (fill.s && stroke.s) {
        result.s = uniteTulnShapes(fill.s, stroke.s);
        if (!result.s) {
            reportWarningMessage(kFunction, "Could not combine stroke and fill!");
            return nullptr;
        }
    } else if (fill.s) {
        result.s = fill.take();
    } else if (stroke.s) {
        result.s = stroke.take();
    } else {
        // Reached when there is neither fill nor stroke, including a stroke that yielded no parts.
        // The clip is not applied, as it could not change an empty shape.
        return getEmptyTulnShape();
    }
    if (clip.s) {
        // The intersection is a new shape, so the unclipped result is released by its Held on
        // return.
        TulnShape* cut = intersectTulnShapes(result.s, clip.s);
        if (!cut) {
            reportWarningMessage(kFunction, "Could not clip shape!");
            return nullptr;
        }
        return cut;
    }
    return result.take();
}

// --- Shapes of images ------------------------------------------------------------------------

namespace {

// Leading zero bits of a byte (8 for 0).
struct CLeadingZeros {
    uint8_t n[256];
    CLeadingZeros() {
        for (int b = 0; b < 256; ++b) {
            int k = 0;
            while (k < 8 && !(b & (0x80 >> k))) ++k;
            n[b] = uint8_t(k);
        }
    }
};
const CLeadingZeros kLeadingZeros;

// The next set bit at or after x (w when none), most significant bit first.
uint32_t nextSet(const uint8_t* row, uint32_t x, uint32_t w) {
    while (x < w) {
        // The shift drops the bits before x, so the leading zeros are the distance to the next set
        // bit. For byte 0x2C (00101100) and x = 3 this leaves 0x60, one leading zero, so the
        // answer is 4. The min keeps padding bits beyond w from being reported.
        const uint8_t byte = uint8_t(row[x >> 3] << (x & 7));
        if (byte) return std::min(w, x + kLeadingZeros.n[byte]);
        x = (x | 7) + 1;  // the rest of the byte is clear: whole zero bytes go a byte at a time
    }
    return w;
}
// The next clear bit at or after x (w when none).
uint32_t nextClear(const uint8_t* row, uint32_t x, uint32_t w) {
    while (x < w) {
        // The same search on the inverted byte. The zeros shifted in at the right mean "no clear
        // bit here", so a run reaching the end of the byte carries on into the next. With 0x2C and
        // x = 4 this leaves 0x30, giving 6, so the run is 4 to 6 with the end excluded.
        const uint8_t byte = uint8_t(~row[x >> 3] << (x & 7));
        if (byte) return std::min(w, x + kLeadingZeros.n[byte]);
        x = (x | 7) + 1;
    }
    return w;
}

}  // namespace

// Turns a single-channel image into spans in pixel coordinates, with no transform applied. The
// samples are reduced to one bit and inverted, then each row's runs of set bits become start and
// end pairs.
TulnShape* makeShapeFromImage(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image) {
    static const char* const kFunction = "KPL::makeShapeFromImage";
    if (!image) return nullptr;
    return absorbing([&]() -> TulnShape* {
        shared_ptr<IImageFrame> frame = image->getImageFrame(factory);
        if (!frame) return nullptr;
        shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
        if (!space || space->getNumComponents() != 1 || frame->hasExtraChannel()) {
            reportWarningMessage(kFunction, "Not a single channel image!");
            return nullptr;
        }
        // After inversion a set bit is a sample whose one-bit value was 0.
        CKPLVector<shared_ptr<IDOMImageFilter>> filters;
        // Scaling must come before the inverter so that the inversion works on one-bit samples. An
        // image that already has one bit per sample skips this step.
        if (frame->getBPC() != 1) filters.push_back(IDOMImageBitScalerFilter::create(factory, 1));
        filters.push_back(IDOMImageInverterFilter::create(factory));
        shared_ptr<IDOMFilteredImage> filtered = IDOMFilteredImage::create(factory, image, filters);
        frame = filtered->getImageFrame(factory);
        if (!frame) return nullptr;
        const uint32_t w = frame->getWidth(), h = frame->getHeight();
        const uint32_t r = frame->getRawBytesPerRow();
        if (w == 0 || h == 0) return getEmptyTulnShape();
        // Keeps every later cast to int32_t in range, including the closing band at y = h, and
        // makes sure a row has enough bytes for w bits: a width of 10 with 1 byte per row is
        // refused. The products use 64 bits so they cannot wrap before the test.
        if (uint64_t(r) * 8 < w || uint64_t(r) * h > 0x7FFFFFFFu || w > 0x7FFFFFFFu || h > 0x7FFFFFFEu) return nullptr;
        std::vector<uint8_t> rows;
        try {
            rows.resize(size_t(r) * h);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        for (uint32_t y = 0; y < h; ++y) frame->readScanLine(rows.data() + size_t(y) * r, r);

        // Bands hold offsets into the spans until the spans are complete.
        struct CBand {
            int32_t y, n;
            size_t first;
        };
        std::vector<CBand> bands;
        std::vector<int32_t> spans;
        try {
            // A band starts where a row differs from the one above and holds until the next band's
            // y. Rows A A B B give bands at 0, 2 and 3: from y = 1 the loop skips the repeat and
            // lands on 2, while the last row gets a band that repeats B. The comparison covers
            // whole bytes, so a difference in padding bits also starts a band.
            for (uint32_t y = 0; y < h;) {
                uint32_t count = 1, c = y;
                if (y != 0)
                    while (y + count < h && std::memcmp(&rows[size_t(c) * r], &rows[size_t(c - 1) * r], r) == 0)
                        ++c, ++count;
                const uint8_t* row = &rows[size_t(c) * r];
                CBand band{int32_t(c), 0, spans.size()};
                for (uint32_t x = nextSet(row, 0, w); x < w;) {
                    const uint32_t end = nextClear(row, x, w);
                    spans.push_back(int32_t(x));
                    spans.push_back(int32_t(end));
                    // Counts integers, not spans: two per run. A blank row keeps n at 0 and still
                    // needs its band, because that is what ends the band above.
                    band.n += 2;
                    x = nextSet(row, end, w);
                }
                bands.push_back(band);
                y += count;
            }
            // The list must finish with an empty band marking the bottom edge. If the last row is
            // blank its own band does that already; otherwise one is added at y = h.
            if (bands.back().n > 0)
                bands.push_back(CBand{int32_t(h), 0, 0});
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        if (bands.size() < 2 || spans.empty()) return getEmptyTulnShape();
        // Pointers into spans are taken only now, because push_back may move the vector's storage
        // while it grows. The closing band has no spans, so its pointer is set to null.
        std::vector<TulnShapeBand> records(bands.size());
        for (size_t i = 0; i < bands.size(); ++i)
            records[i] = {bands[i].y, bands[i].n, spans.data() + bands[i].first};
        records.back().x = nullptr;
        // One filled band with a single run, plus the closing band, is flagged as a rectangle. A
        // one-row image with one run qualifies: two records and two span values.
        const uint32_t flags = records.size() == 2 && spans.size() == 2 ? kTulnShapeRectangle : 0;
        TulnShape* shape = makeTulnShape(records.data(), records.size(), spans.data(), spans.size(), flags, 0);
        return compactTulnShape(shape);
    });
}

}  // namespace KPL
