/*
 * Keeps a region of device pixels as a reference-counted span shape with a resolution, and builds,
 * combines, compares, hashes and exports it. Both factories end in init, which takes the object's
 * own reference on the spans. Set operations go through combine and comparisons through test; both
 * hold the other shape's spans before locking their own. m_lock guards the span, the resolution
 * and the cached hash, and code that replaces the span must also zero m_hash, or computeHash would
 * return the value of the old region.
 */
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "domcolorspace.h"
#include "domimage.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"

#include "dompath.h"
#include "domshapeimpl.h"
#include "domutil.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domshape";

// Device coordinates are kept well inside the integer range so that widths
// and heights cannot overflow.
constexpr double kDeviceLimit = 1073741823.0;

// Clamping both edges to 1073741823 in size limits their difference to 2147483646, which still
// fits an int. A NaN would pass both comparisons and reach the cast, so callers must rule it out
// first.
int toDevice(double v) {
    if (v > kDeviceLimit) return int(kDeviceLimit);
    if (v < -kDeviceLimit) return -int(kDeviceLimit);
    return int(v);
}

// Clears bits a <= x < b of a row (most significant bit first).
void clearBits(std::vector<uint8_t>& row, int32_t a, int32_t b) {
    // Works in three steps: single bits up to a byte boundary, whole bytes, then the leftover
    // bits. For a = 3 and b = 18 this loop clears bits 3 to 7, the fill clears byte 1, and the
    // last loop clears bits 16 and 17.
    while (a < b && (a & 7)) {
        row[size_t(a) >> 3] &= uint8_t(~(0x80u >> (a & 7)));
        ++a;
    }
    // Here a is a multiple of 8 or has reached b, so a distance of 8 or more means at least one
    // whole byte to fill.
    if (b - a >= 8) {
        std::fill(row.begin() + (a >> 3), row.begin() + (b >> 3), uint8_t(0));
        a = b & ~7;
    }
    for (; a < b; ++a) row[size_t(a) >> 3] &= uint8_t(~(0x80u >> (a & 7)));
}

}  // namespace

shared_ptr<IDOMShape> IDOMShape::create(IKPLClassFactory* factory, float resolution, const RectTmpl<int>& rect) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    Data record;  // releases its hold on the span shape on every way out
    record.resolution = resolution;
    record.spanShape = makeShapeFromRect(rect);
    if (!record.spanShape) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    // init takes a reference of its own, so the one held by the record can go when this function
    // returns.
    shared_ptr<IDOMShape> shape = createInstance<IDOMShape>(factory);
    if (!shape || !shape->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return shape;
}

// Converts a rectangle in 1/96 inch units to device pixels, rounding outwards so that partly
// covered pixels are included. At resolution 300, x = 10 and width = 20 give edges 31.25 and
// 93.75, which become 31 and 94, a width of 63. An empty rectangle still yields a shape, made from
// the empty device rectangle.
shared_ptr<IDOMShape> IDOMShape::createFromRect(IKPLClassFactory* factory, float resolution,
                                                const RectTmpl<double>& rect) {
    RectTmpl<int> device = RectTmpl<int>::emptyRect();
    if (!rect.isEmpty()) {
        auto d = [resolution](double v) { return v / 96.0 * double(resolution); };
        const double l = std::floor(d(rect.x)), t = std::floor(d(rect.y));
        const double r = std::ceil(d(rect.x + rect.width)), b = std::ceil(d(rect.y + rect.height));
        // Must come before toDevice, since casting a NaN to int is undefined. A resolution that is
        // not finite is caught here too, but only when the rectangle is not empty.
        if (!std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) || !std::isfinite(b))
            throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        const int x0 = toDevice(l), y0 = toDevice(t), x1 = toDevice(r), y1 = toDevice(b);
        // Both edges can land on the same pixel, for instance when both are clamped to the same
        // limit; the size is then raised to 1 so that a rectangle with content does not vanish.
        device = RectTmpl<int>(x0, y0, x1 - x0 == 0 ? 1 : x1 - x0, y1 - y0 == 0 ? 1 : y1 - y0);
    }
    return create(factory, resolution, device);
}

shared_ptr<IKPLObject> CDOMShape::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMShape>();
}

// Returns false and leaves the object as it was when the record is of another type. It may be
// called again on a live object, in which case the earlier span is let go.
bool CDOMShape::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    CKPLLock lock(m_lock);
    // Retain comes before release because the record may carry the very span this object already
    // holds; the other order could free it in between.
    retainShapeRef(d->spanShape);
    releaseShapeRef(m_span);
    m_span = d->spanShape;
    m_resolution = d->resolution;
    m_hash = 0;
    return true;
}

// The copy shares the span shape by reference and does not duplicate the bands. A null factory or
// a failed creation leaves out null and returns false.
bool CDOMShape::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    CKPLLock lock(m_lock);
    shared_ptr<IKPLObject> made;
    if (factory) factory->createInstance(made, classID(), nullptr);
    out = std::move(made);
    if (!out) return false;
    Data record;
    record.resolution = m_resolution;
    record.spanShape = m_span;
    retainShapeRef(m_span);  // the record's own hold
    if (!out->init(record)) return false;
    // Has to follow init, which zeroes the hash. The spans are the same, so a value already
    // computed stays valid for the copy.
    if (auto* copy = dynamic_cast<CDOMShape*>(out.get())) copy->m_hash = m_hash;
    return true;
}

// The values stay in device pixels, only widened to double; they are not scaled back to 1/96 inch
// units. The lock is taken inside getPixelBounds.
RectTmpl<double> CDOMShape::getBounds() const {
    RectTmpl<int> r = getPixelBounds();
    return RectTmpl<double>(r.x, r.y, r.width, r.height);
}

RectTmpl<int> CDOMShape::getPixelBounds() const {
    CKPLLock lock(m_lock);
    if (!m_span) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Object has no shape!");
    return getTulnShapeBounds(m_span);
}

float CDOMShape::getResolution() const {
    CKPLLock lock(m_lock);
    return m_resolution;
}

bool CDOMShape::isEmpty() const {
    CKPLLock lock(m_lock);
    return isTulnShapeEmpty(m_span);
}

bool CDOMShape::isRectangular() const {
    CKPLLock lock(m_lock);
    return m_span && (m_span->flags & kTulnShapeRectangle);
}

namespace {

// One reference to a span shape, dropped on the way out.
struct CHeldSpan {
    // Stays null when the other object turns out not to be a CDOMShape.
    TulnShape* span = nullptr;
    ~CHeldSpan() { releaseShapeRef(span); }
};

// The other shape's span shape, read before this shape's lock is taken, so
// that two shapes combined with each other on two threads cannot deadlock.
const CDOMShape* asDOMShape(const shared_ptr<IDOMShape>& other, CHeldSpan& held) {
    auto* shape = dynamic_cast<const CDOMShape*>(other.get());
    if (shape) held.span = shape->retainedSpan();
    return shape;
}

}  // namespace

// Replaces this region with op applied to it and the other one. Every check and op itself run
// before m_span is touched, so an error leaves the shape unchanged. Combining a shape with itself
// works, because its lock is not yet held while the other side is read.
void CDOMShape::combine(const shared_ptr<IDOMShape>& other, SetOperation op, const char* failure) {
    if (!other) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "No object passed!");
    const float theirResolution = other->getResolution();
    CHeldSpan theirs;
    const CDOMShape* shape = asDOMShape(other, theirs);
    CKPLLock lock(m_lock);
    // Written as a negated equality so that a NaN resolution is refused as well.
    if (!(m_resolution == theirResolution)) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Incompatible resolution!");
    if (!m_span) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Object has no shape!");
    if (!shape) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Passed object not a DOMShape!");
    if (!theirs.span) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Passed object has no shape!");
    TulnShape* result = op(m_span, theirs.span);
    if (!result) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, failure);
    // The old span is an input of op, so it can be released only after the result exists. The
    // result's reference passes to m_span without a further retain.
    releaseShapeRef(m_span);
    m_span = result;
    m_hash = 0;
}

void CDOMShape::unite(const shared_ptr<IDOMShape>& other) {
    combine(other, &uniteTulnShapes, "Unable to take the union of two shapes!");
}

void CDOMShape::intersect(const shared_ptr<IDOMShape>& other) {
    combine(other, &intersectTulnShapes, "Unable to take the intersection of two shapes!");
}

void CDOMShape::subtract(const shared_ptr<IDOMShape>& other) {
    combine(other, &subtractTulnShapes, "Unable to take the difference of two shapes!");
}

void CDOMShape::offset(int32_t dx, int32_t dy) {
    CKPLLock lock(m_lock);
    if (!m_span) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Object has no shape!");
    // A zero shift keeps the span and its cached hash. The check for a missing span comes first,
    // so that error is raised even for a zero shift.
    if (dx == 0 && dy == 0) return;
    TulnShape* moved = offsetTulnShape(m_span, dx, dy);
    if (!moved) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Unable to offset shape!");
    m_span = moved;
    m_hash = 0;
}

// Shared by the three comparisons. A null argument or a different resolution answers false,
// whereas an object of a foreign class with the same resolution raises an error.
bool CDOMShape::test(const shared_ptr<IDOMShape>& other, TestKind kind) const {
    if (!other || !(other->getResolution() == getResolution())) return false;
    CHeldSpan theirs;
    if (!asDOMShape(other, theirs)) domFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__, "Passed object not a DOMShape!");
    CKPLLock lock(m_lock);
    // Two shapes without spans count as equal, but they neither intersect nor contain each other.
    if (!theirs.span || !m_span) return kind == eEquals && !theirs.span && !m_span;
    switch (kind) {
        case eEquals: return tulnShapesEqual(m_span, theirs.span);
        case eIntersects: return tulnShapesOverlap(m_span, theirs.span);
        default: return tulnShapeContains(m_span, theirs.span);
    }
}

bool CDOMShape::equals(const shared_ptr<IDOMShape>& other) const { return test(other, eEquals); }
bool CDOMShape::intersects(const shared_ptr<IDOMShape>& other) const { return test(other, eIntersects); }
bool CDOMShape::contains(const shared_ptr<IDOMShape>& other) const { return test(other, eContains); }

// The returned array belongs to the span shape and is not copied, so it may be used only while
// that span shape is alive; combining or moving this shape can replace it.
const TulnShapeBand* CDOMShape::getSpans(int32_t& count) const {
    CKPLLock lock(m_lock);
    if (!m_span) domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: IDOMShape missing internal shape details");
    count = m_span->bandCount;
    return m_span->bands;
}

// Emits one closed rectangle for each pair of x edges in each band. An empty shape gives a
// geometry initialised from a default record.
shared_ptr<IDOMPathGeometry> CDOMShape::toPathGeometry(IKPLClassFactory* factory) const {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    CKPLLock lock(m_lock);
    if (isTulnShapeEmpty(m_span)) {
        shared_ptr<IDOMPathGeometry> g = createInstance<IDOMPathGeometry>(factory);
        IDOMPathGeometry::Data record;
        if (!g || !g->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        return g;
    }
    // The last band only marks where the one above it ends, so a region with any area needs at
    // least two.
    if (m_span->bandCount < 2)
        domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Non empty shape has too few spans");
    shared_ptr<IDOMPathGeometryBuilder> builder = IDOMPathGeometryBuilder::create(factory);
    if (!builder) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    // A region with x from 31 to 94 and y from 10 to 20 has a band at y = 10 with edges 31 and 94,
    // closed by a band at y = 20, and gives a single figure.
    for (int32_t i = 0; i + 1 < m_span->bandCount; ++i) {
        const TulnShapeBand& band = m_span->bands[i];
        const double y0 = band.y, y1 = m_span->bands[i + 1].y;
        for (int32_t k = 0; k + 1 < band.n; k += 2) {
            const double xa = band.x[k], xb = band.x[k + 1];
            builder->moveTo({xa, y0}, true);
            builder->lineTo({xb, y0}, true, true);
            builder->lineTo({xb, y1}, true, true);
            builder->lineTo({xa, y1}, true, true);
            builder->closeFigure(true);
        }
    }
    shared_ptr<IDOMPathGeometry> g;
    builder->createGeometry(g, factory, eDOMFillNonZero, false, CTransformMatrix<double>());
    // The figures keep whole device coordinates, and the transform brings them to 1/96 inch units.
    // At resolution 300 the scale is 0.32, so x = 31 becomes 9.92.
    const double scale = 96.0 / double(m_resolution);
    g->setTransform(CTransformMatrix<double>(scale, 0, 0, scale, 0, 0));
    return g;
}

// Draws the region as a gray image of one bit per pixel, the size of its bounding box. The
// position of the box is not stored in the pixels, so a caller placing the image needs
// getPixelBounds as well.
shared_ptr<IDOMImage> CDOMShape::createImage(const shared_ptr<ISession>& session, bool useTempStore) const {
    if (!session || !session->getClassFactory()) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    IKPLClassFactory* factory = session->getClassFactory();
    CKPLLock lock(m_lock);
    if (!m_span) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Object has no shape!");
    shared_ptr<IDOMColorSpace> gray = IDOMColorSpaceDeviceGray::create(factory);
    IDOMRawImage::Data record;
    record.colorSpace = gray;
    shared_ptr<IKPLObject> made;
    factory->createInstance(made, DOMClassID::CDOMRawImage, &record);
    if (!made) domFail(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__, "Could not allocate image resource!");
    shared_ptr<IDOMImage> image = objectCast<IDOMImage>(made);
    if (!image) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Could not make new IDOMImage");

    shared_ptr<IOutputStream> output;
    shared_ptr<IInputStream> input;
    // A temp store that is missing or yields no object does not fall back to memory; the streams
    // stay null and the checks below raise the error.
    if (useTempStore) {
        shared_ptr<IKPLTempStore> store = session->getTempStore();
        shared_ptr<IKPLTempStoreObject> object = store ? store->createTempObject() : nullptr;
        if (object) {
            output = object->createWriter();
            input = object->createReader();
        }
    } else {
        shared_ptr<CIORAMemoryStream> memory = CIORAMemoryStream::create(factory);
        if (!memory) domFail(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__, "Could not create memory stream for image!");
        // One memory stream serves as both ends: the frame writer fills it and the image reads
        // from it.
        output = memory;
        input = memory;
    }
    if (!output) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Could not create output stream");
    if (!input) domFail(KPL_ERR_UNDEFINED, kPlace, __LINE__, "Could not get input stream!");

    const RectTmpl<int> box = getTulnShapeBounds(m_span);
    shared_ptr<IImageFrameWriter> writer;
    openImageFrameWriter(writer, session, image, gray, uint32_t(std::max(box.width, 0)),
                         uint32_t(std::max(box.height, 0)), 1, m_resolution, m_resolution, 0, nullptr, input, output);
    // One row per band, written once for every line the band covers.
    std::vector<uint8_t> row((size_t(box.width) + 7) / 8);
    for (int32_t i = 0; i + 1 < m_span->bandCount; ++i) {
        const TulnShapeBand& band = m_span->bands[i];
        // The row is reused, so each band starts again from all ones, which is white in
        // DeviceGray; covered pixels are then cleared to 0, black. Subtracting box.x makes the
        // edges relative to the row's first bit.
        std::fill(row.begin(), row.end(), uint8_t(0xff));
        for (int32_t k = 0; k + 1 < band.n; k += 2) clearBits(row, band.x[k] - box.x, band.x[k + 1] - box.x);
        for (int32_t y = band.y; y < m_span->bands[i + 1].y; ++y) writer->writeScanLine(row.data());
    }
    writer->flush();
    return image;
}

// Computes the hash on first use and keeps it until the region changes. The resolution is not part
// of it, so shapes with equal hashes can still differ under equals.
bool CDOMShape::computeHash(uint64_t& hash) {
    CKPLLock lock(m_lock);
    if (!m_span) domFail(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: IDOMShape missing internal shape details");
    // Zero stands for "not computed yet". Should a region really hash to 0, it is merely computed
    // again on each call.
    if (m_hash == 0) {
        uint64_t h = 0;
        constexpr std::string_view tag = "IDOMShape", span = "Span";
        hashData64(tag.data(), uint32_t(tag.size()), &h);
        hashValue64(m_span->bandCount, &h);
        for (int32_t i = 0; i < m_span->bandCount; ++i) {
            const TulnShapeBand& band = m_span->bands[i];
            hashData64(span.data(), uint32_t(span.size()), &h);
            hashValue64(band.y, &h);
            // Hashing the edge count before the edges keeps apart regions whose edges are the same
            // in sequence but divided differently among the bands.
            hashValue64(band.n, &h);
            for (int32_t k = 0; k < band.n; ++k) hashValue64(band.x[k], &h);
        }
        m_hash = h;
    }
    hash = m_hash;
    return true;
}


}  // namespace KPL
