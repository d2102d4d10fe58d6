// Mesh shading brushes (PDF shading types 4 to 7): the packed mesh data, its
// decoding into entries and encoding back, and the colour-space changes that
// rewrite it.
#include <algorithm>
#include <cmath>
#include <string>

#include "complexcolour.h"
#include "domshadingimpl.h"

namespace KPL {

using namespace paint;
using namespace shading;

namespace {

using CMeshEntry = IDOMShadingPatternType4567Brush::CMeshEntry;
using CMeshEntries = IDOMShadingPatternType4567Brush::CMeshEntries;
using CMeshData = IDOMShadingPatternType4567Brush::Data;

constexpr const char* kNoColorSpace = "Type 4/5/6/7 shading pattern missing color space";
constexpr const char* kBadFlagWidth = "Invalid bits per flag in Type4567 shading brush";
constexpr const char* kBadCoordinateWidth = "Invalid bits per coordinate in Type4567 shading brush";
constexpr const char* kBadComponentWidth = "Invalid bits per component in Type4567 shading brush";
constexpr const char* kNoComponents = "Invalid number of components in Type4567 color space";

// 2^b - 1 in 32 bits.
uint32_t maxValue(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

// The setters and init store widths as given, so each read or write tests its own width here
// before a bit is touched. The lower limit of 1 also matters to need() and put(), which subtract
// one from the bit count.
void checkWidth(uint32_t bits, uint32_t most, const char* text) {
    if (bits < 1 || bits > most) fail(KPL_ERR_BAD_BRUSH, __LINE__, text);
}

// Points and colours of an entry: the flag decides for the patch meshes.
void entryShape(uint8_t type, uint8_t flag, uint32_t& points, uint32_t& colours) {
    // A flag of 0 starts a patch with all its own points; flags 1 to 3 continue from an edge of
    // the previous patch, which supplies four points and two colours. Type 6 therefore stores 12
    // points and 4 colours for flag 0 but 8 and 2 otherwise, and type 7 stores 16 and 4 or 12 and
    // 2.
    switch (type) {
        case 4:
        case 5:
            points = 1;
            colours = 1;
            return;
        case 6:
        case 7: {
            if (flag > 3)
                fail(KPL_ERR_BAD_BRUSH, __LINE__,
                     type == 6 ? "Invalid flag in Type 6 shading brush data source"
                               : "Invalid flag in Type 7 shading brush data source");
            const bool whole = flag == 0;
            points = type == 6 ? (whole ? 12 : 8) : (whole ? 16 : 12);
            colours = whole ? 4 : 2;
            return;
        }
        default:
            fail(KPL_ERR_BAD_BRUSH, __LINE__, "Invalid shading pattern brush type");
    }
}

// Values per colour: the function's one parameter, else the space's components.
uint32_t valuesPerColour(const CMeshData& d) {
    // The space is required even when a function is set and the count below does not depend on it.
    if (!d.colorSpace) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoColorSpace);
    return d.function ? 1u : d.colorSpace->getNumComponents();
}

// Reads bit fields most significant bit first. Each value or group of values
// is checked against the length once, then read unchecked.
class CMeshReader {
public:
    // The reader borrows the bytes and does not copy them, so their owner must outlive it.
    // decodeMesh runs under the brush lock, which keeps the data source in place.
    CMeshReader(const uint8_t* data, uint64_t bytes) : m_data(data), m_bytes(bytes) {}
    // Meaningful between entries, when align() has put the position on a byte boundary. Bytes left
    // over start another entry, and if they are too few the read fails instead of dropping them.
    bool atEnd() const { return m_pos >= m_bytes * 8; }
    // Moves up to the next byte boundary and stays put when already on one: 13 becomes 16, 16
    // stays 16.
    void align() { m_pos = (m_pos + 7) & ~uint64_t(7); }

    uint32_t readMeshBits(uint32_t n) {
        checkWidth(n, 32, kBadFlagWidth);
        need(n);
        return take(n);
    }
    PointTmpl<double> readMeshPoint(uint32_t b, const CKPLVector<float>& decode) {
        // The decode array starts with xmin, xmax, ymin, ymax, followed by one low and high pair
        // per colour value.
        if (decode.size() < 4) fail(KPL_ERR_UNDEFINED, __LINE__);
        checkWidth(b, 32, kBadCoordinateWidth);
        need(2 * uint64_t(b));
        // The division is done in double because float cannot hold 2^32 - 1 exactly. With 8 bits
        // and an x range of 0 to 100, a raw 255 gives 100 and a raw 51 gives about 20.
        const double top = maxValue(b);
        const float rx = float(double(take(b)) / top);
        const float ry = float(double(take(b)) / top);
        return PointTmpl<double>(decode[0] + (decode[1] - decode[0]) * rx, decode[2] + (decode[3] - decode[2]) * ry);
    }
    void readMeshColor(uint32_t c, uint32_t b, const CKPLVector<float>& decode, CKPLVector<float>& out) {
        if (c == 0) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoComponents);
        // The product is taken in 64 bits so that a huge component count cannot wrap round and
        // pass the test. Four components need 12 values.
        if (decode.size() < 2 * uint64_t(c) + 4) fail(KPL_ERR_UNDEFINED, __LINE__);
        checkWidth(b, 16, kBadComponentWidth);
        need(uint64_t(c) * b);
        const double top = maxValue(b);
        // The vector is resized to exactly c, so whatever it held before does not matter.
        out.resize(c);
        for (uint32_t i = 0; i < c; ++i) {
            const float r = float(double(take(b)) / top);
            // Component i has its pair after the four coordinate limits: component 2 uses elements
            // 8 and 9.
            const float lo = decode[4 + 2 * i], hi = decode[5 + 2 * i];
            out[i] = lo + (hi - lo) * r;
        }
    }

private:
    // Tests the byte that holds the last bit wanted. At bit 12 with n = 4 the last bit is 15, in
    // byte 1, so two bytes must exist. n must be at least 1, which the callers make sure of by
    // checking the width and the component count first.
    void need(uint64_t n) {
        if ((m_pos + n - 1) / 8 >= m_bytes) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    // Collects the field in pieces that each stay within one byte. At bit 6 with n = 5, the first
    // round takes the low two bits of the first byte and the second round the top three bits of
    // the next. There is no bounds test here: need() must have covered the whole field.
    uint32_t take(uint32_t n) {
        uint64_t v = 0;
        while (n) {
            const uint32_t offset = uint32_t(m_pos & 7), avail = 8 - offset, k = avail < n ? avail : n;
            const uint32_t byte = m_data[m_pos >> 3];
            // The shift drops the bits that belong to the next field, and the mask drops those
            // already consumed to the left.
            v = (v << k) | ((byte >> (avail - k)) & ((1u << k) - 1u));
            m_pos += k;
            n -= k;
        }
        return uint32_t(v);
    }

    const uint8_t* m_data;
    uint64_t m_bytes;
    uint64_t m_pos = 0;
};

// The other way round; the string grows as values cross its end, new bytes zero.
class CMeshWriter {
public:
    // Only the position moves. The byte being padded already exists, because put() grew the string
    // to hold the last bit written, and its unused bits are still zero.
    void align() { m_pos = (m_pos + 7) & ~uint64_t(7); }
    void writeMeshBits(uint32_t value, uint32_t n) {
        checkWidth(n, 32, kBadFlagWidth);
        put(value, n);
    }
    // The inverse of readMeshPoint: adding 0.5 before the truncation rounds to the nearest step.
    // With 8 bits and a range of 0 to 100, x = 50 gives 127.5 + 0.5 and is stored as 128, which
    // reads back as about 50.2.
    void writeMeshPoint(const PointTmpl<double>& p, uint32_t b, const CKPLVector<float>& decode) {
        if (decode.size() < 4) fail(KPL_ERR_UNDEFINED, __LINE__);
        checkWidth(b, 32, kBadCoordinateWidth);
        const double top = maxValue(b);
        put(quantise((p.x - decode[0]) / (double(decode[1]) - decode[0]) * top + 0.5, top), b);
        put(quantise((p.y - decode[2]) / (double(decode[3]) - decode[2]) * top + 0.5, top), b);
    }
    void writeMeshColor(const CKPLVector<float>& values, uint32_t b, const CKPLVector<float>& decode) {
        const uint32_t c = values.size();
        if (c == 0) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoComponents);
        if (decode.size() < 2 * uint64_t(c) + 4) fail(KPL_ERR_UNDEFINED, __LINE__);
        checkWidth(b, 16, kBadComponentWidth);
        const double top = maxValue(b);
        for (uint32_t i = 0; i < c; ++i) {
            // The limits are widened to double so that the subtraction and division below lose
            // nothing to float rounding.
            const double lo = decode[4 + 2 * i], hi = decode[5 + 2 * i];
            double v = (values[i] - lo) / (hi - lo) * top;
            v = v > 0.0 ? (v < top ? v : top) : 0.0;  // NaN too
            put(quantise(v + 0.5, top), b);
        }
    }
    std::string& bytes() { return m_bytes; }

private:
    // A value outside the b-bit range is clamped to it: written modulo 2^b it
    // would land anywhere in the mesh.
    static uint32_t quantise(double v, double top) {
        // Written as a negated comparison so that NaN ends here too. A point on a coordinate range
        // of zero width gives 0/0, and converting NaN to an integer would be undefined.
        if (!(v > 0.0)) return 0;
        // The top of the range arrives as top + 0.5 after rounding and must become top; one more
        // would need another bit.
        return v >= top ? uint32_t(top) : uint32_t(std::trunc(v));
    }
    // Writes the low n bits of value, highest first. Only ones are stored, which works because the
    // position never goes back and new bytes start as zero. Bit position 10, for example, is mask
    // 0x20 in byte 1.
    void put(uint32_t value, uint32_t n) {
        const uint64_t last = (m_pos + n - 1) / 8;
        if (last >= m_bytes.size()) m_bytes.resize(size_t(last) + 1, '\0');
        for (uint32_t i = n; i-- > 0; ++m_pos) {
            if ((value >> i) & 1u) m_bytes[size_t(m_pos >> 3)] = char(m_bytes[size_t(m_pos >> 3)] | (0x80 >> (m_pos & 7)));
        }
    }

    std::string m_bytes;
    uint64_t m_pos = 0;
};

// The whole data source decoded; nothing partial is returned.
CMeshEntries decodeMesh(const CMeshData& d) {
    // Asked for once, before the loop, so a missing colour space is reported ahead of a missing
    // data source.
    const uint32_t c = valuesPerColour(d);
    if (!d.dataSource) fail(KPL_ERR_BAD_BRUSH, __LINE__, "Type 4567 Shading brush has no data source");
    const KPLSysString& bytes = d.dataSource->getStringRef();
    CMeshReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    CMeshEntries entries;
    // An empty data source gives an empty entry list, not an error.
    while (!reader.atEnd()) {
        CMeshEntry& e = entries.emplace_back();
        // A type 5 lattice stores no edge flag: its vertices simply follow each other in rows. The
        // other types begin each entry with one.
        if (d.shadingType != 5) {
            if (d.shadingType < 4 || d.shadingType > 7)
                fail(KPL_ERR_BAD_BRUSH, __LINE__, "Invalid shading pattern brush type");
            e.flag = uint8_t(reader.readMeshBits(d.bitsPerFlag));
        }
        uint32_t points = 0, colours = 0;
        // Comes after the flag is read, since for types 6 and 7 the flag decides how many points
        // and colours follow.
        entryShape(d.shadingType, e.flag, points, colours);
        e.points.resize(points);
        for (uint32_t i = 0; i < points; ++i) e.points[i] = reader.readMeshPoint(d.bitsPerCoordinate, d.decode);
        e.colors.resize(colours);
        for (uint32_t i = 0; i < colours; ++i) reader.readMeshColor(c, d.bitsPerComponent, d.decode, e.colors[i]);
        // Each entry is padded to a whole byte. A type 4 vertex with a 2-bit flag, two 12-bit
        // coordinates and three 8-bit components uses 50 bits and takes up 7 bytes.
        reader.align();
    }
    return entries;
}

// What encoding produces; the brush takes it only when all of it was made.
struct CEncodedMesh {
    shared_ptr<TulnOrvo::IPDFString> data;
    CKPLVector<float> decode;
    uint8_t bitsPerComponent = 0;
};

// Encodes the entries for the brush state d with the colour space and the
// component width given (the conversions pass their new ones).
CEncodedMesh encodeMesh(const CMeshData& d, const shared_ptr<IDOMColorSpace>& space, uint8_t bitsPerComponent,
                        const CMeshEntries& entries) {
    if (!space) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoColorSpace);
    // Counted from the space passed in, not from the one in d, because a conversion encodes for a
    // space the brush does not have yet.
    const uint32_t c = d.function ? 1u : space->getNumComponents();
    // Just the coordinate limits are taken over from the old array; the colour pairs after them
    // are rebuilt below.
    if (d.decode.size() < 4) fail(KPL_ERR_BAD_BRUSH, __LINE__);
    CEncodedMesh out;
    out.bitsPerComponent = bitsPerComponent;
    out.decode = d.decode;
    // Grows or shrinks the array to the new count: going from three components to four takes it
    // from 10 values to 12.
    out.decode.resize(2 * c + 4, 0.0f);
    if (d.function) {
        // With a function the stored number is its input, so the range to spread over the bits is
        // the function's domain.
        d.function->getDomain(0, out.decode[4], out.decode[5]);
    } else if (isIndexed(space.get())) {
        // Eight bits over the range 0 to 255 make each step one whole index, so index 17 is stored
        // as byte 17. This overrides the width the caller asked for.
        out.bitsPerComponent = 8;
        out.decode[4] = 0.0f;
        out.decode[5] = 255.0f;
    } else {
        for (uint32_t i = 0; i < c; ++i) {
            componentRange(*space, i, out.decode[4 + 2 * i], out.decode[5 + 2 * i]);
            // writeMeshColor divides by the width of this range, so an empty one has to be refused
            // before anything is written.
            if (out.decode[4 + 2 * i] == out.decode[5 + 2 * i])
                domFail(KPL_ERR_BAD_COLOR_SPACE, kBrushPlace, __LINE__, "Color space has invalid empty component range");
        }
    }
    CMeshWriter writer;
    for (const CMeshEntry& e : entries) {
        if (d.shadingType != 5) {
            if (d.shadingType < 4 || d.shadingType > 7)
                fail(KPL_ERR_BAD_BRUSH, __LINE__, "Invalid shading pattern brush type");
            writer.writeMeshBits(e.flag, d.bitsPerFlag);
        }
        uint32_t points = 0, colours = 0;
        // Type 5 writes no flag, so whatever the entry's flag field holds is ignored for it.
        entryShape(d.shadingType, d.shadingType == 5 ? 0 : e.flag, points, colours);
        // The decoder works out the number of points from the flag alone. Writing more or fewer
        // would make it take later values for the wrong thing.
        if (e.points.size() != points)
            fail(KPL_ERR_BAD_BRUSH, __LINE__, "Invalid number of points in Type 7 shading brush data source");
        if (e.colors.size() != colours)
            fail(KPL_ERR_BAD_BRUSH, __LINE__, "Invalid number of colors in Type 7 shading brush data source");
        for (const auto& p : e.points) writer.writeMeshPoint(p, d.bitsPerCoordinate, out.decode);
        for (const auto& colour : e.colors) {
            // Another count would shift every value after it.
            if (colour.size() != c) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoComponents);
            writer.writeMeshColor(colour, out.bitsPerComponent, out.decode);
        }
        // Must match the alignment in decodeMesh, or every entry after the first with an odd
        // length would be read from the wrong bit.
        writer.align();
    }
    out.data = TulnOrvo::IPDFString::create(writer.bytes(), false, false);
    return out;
}

// A brush whose whole state sits in m_data under m_lock, with the hash cached beside it. The
// operations that rewrite the mesh decode it into local entries, change those, encode them again
// and only then store the results, so an error on the way leaves the mesh, its decode array and
// its colour space as they were.
class CDOMShadingPatternType4567Brush : public CDOMShadingBase<IDOMShadingPatternType4567Brush> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMShadingPatternType4567Brush; }
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory*) {
        return makeObject<CDOMShadingPatternType4567Brush>();
    }
    CClassID getClassID() const override { return classID(); }
    int32_t getBrushType() const override { return eDOMShadingPatternType4567Brush; }

    bool init(const CClassParams& record) override {
        // Another kind of record is refused before the brush is touched. The values in an accepted
        // record are not checked here, which is why the getters and the mesh code test them again.
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        CKPLLock lock(m_lock);
        m_data = *r;
        m_hash = 0;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        // Held while the factory makes the copy, so no setter can change m_data halfway through.
        CKPLLock lock(m_lock);
        out.reset();
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    // A null function is accepted and removes the current one. The stored values then count as
    // colour components instead of function inputs.
    void setFunction(const shared_ptr<IDOMFunction>& function) override { set(m_data.function, function); }
    shared_ptr<IDOMFunction> getFunction() const override {
        CKPLLock lock(m_lock);
        return m_data.function;
    }
    int32_t getColorSpaceType() const override {
        CKPLLock lock(m_lock);
        if (!m_data.colorSpace) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoColorSpace);
        // A function's input is interpolated across the mesh, while an index only has meaning as a
        // whole number, so the two cannot be combined.
        if (m_data.function && isIndexed(m_data.colorSpace.get()))
            fail(KPL_ERR_BAD_BRUSH, __LINE__, "Type 4/5/6/7 shading brush uses a function and indexed color space");
        return m_data.colorSpace->getColorSpaceType();
    }

    void setShadingType(uint8_t type) override {
        if (type < 4 || type > 7) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.shadingType, type);
    }
    void setDataSource(const shared_ptr<TulnOrvo::IPDFString>& data) override {
        if (!data) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.dataSource, data);
    }
    shared_ptr<TulnOrvo::IPDFString> getDataSource() const override {
        CKPLLock lock(m_lock);
        if (!m_data.dataSource) fail(KPL_ERR_BAD_BRUSH, __LINE__, "Type 4/5/6/7 shading brush has no data source");
        return m_data.dataSource;
    }
    // Changing a width does not re-encode the data source: the same bytes are then cut up
    // differently. Set the widths, the decode array and the data together.
    void setBitsPerCoordinate(uint8_t bits) override { set(m_data.bitsPerCoordinate, bits); }
    uint8_t getBitsPerCoordinate() const override { return get(m_data.bitsPerCoordinate); }
    void setBitsPerComponent(uint8_t bits) override { set(m_data.bitsPerComponent, bits); }
    uint8_t getBitsPerComponent() const override { return get(m_data.bitsPerComponent); }
    void setBitsPerFlag(uint8_t bits) override { set(m_data.bitsPerFlag, bits); }
    uint8_t getBitsPerFlag() const override { return get(m_data.bitsPerFlag); }
    void setVerticesPerRow(int32_t count) override {
        // A lattice needs at least two vertices in a row to form a cell.
        if (count < 2) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        set(m_data.verticesPerRow, count);
    }
    int32_t getVerticesPerRow() const override {
        CKPLLock lock(m_lock);
        if (m_data.verticesPerRow < 2)
            fail(KPL_ERR_BAD_BRUSH, __LINE__, "Invalid Vertices Per Row in Type 4567 sharing brush");
        return m_data.verticesPerRow;
    }
    void setDecode(const CKPLVector<float>& decode) override { set(m_data.decode, decode); }
    const CKPLVector<float>& getDecode() const override {
        { CKPLLock lock(m_lock); }
        return m_data.decode;
    }

    CMeshEntries getMeshEntries() const override {
        // Held for the whole decoding, because the reader works directly on the bytes of the data
        // source.
        CKPLLock lock(m_lock);
        return decodeMesh(m_data);
    }
    void setMeshEntries(const CMeshEntries& entries) override {
        CKPLLock lock(m_lock);
        m_hash = 0;
        // The encoding finishes before commit changes anything. The colour part of the decode
        // array is replaced by the range of the space or function, so a custom range set earlier
        // does not survive this call.
        commit(encodeMesh(m_data, m_data.colorSpace, m_data.bitsPerComponent, entries), m_data.colorSpace);
    }

    void resolveIndexedColorSpace(IKPLClassFactory* factory) override {
        if (!factory) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_hash = 0;
        if (!m_data.colorSpace) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoColorSpace);
        auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(m_data.colorSpace.get());
        // A brush that is not indexed is left alone, which makes a second call harmless.
        if (!indexed || !isIndexed(indexed)) return;
        shared_ptr<IDOMColorSpace> base = indexed->getBaseSpace();
        if (!base) fail(KPL_ERR_BAD_BRUSH, __LINE__);
        // Worked on through a local pointer and stored only after the mesh has been encoded.
        shared_ptr<IDOMColor> background = m_data.background;
        if (background) resolveIndexedColour(factory, background);
        if (m_data.function)
            fail(KPL_ERR_BAD_BRUSH, __LINE__, "Type 4/5/6/7 shading brush uses a function and indexed color space");
        CMeshEntries entries = decodeMesh(m_data);
        for (CMeshEntry& e : entries) {
            for (CKPLVector<float>& values : e.colors) {
                if (values.size() != 1) fail(KPL_ERR_BAD_BRUSH, __LINE__);
                // The palette lookup is left to the colour class: each index becomes a colour in
                // the indexed space and is then resolved to the base. With a three-component base,
                // the single value in the entry is replaced by three.
                shared_ptr<IDOMColor> colour =
                    IDOMColor::createWith1Component(factory, m_data.colorSpace, 1.0, values[0]);
                resolveIndexedColour(factory, colour);
                if (!colour) fail(KPL_ERR_BAD_BRUSH, __LINE__);
                setComponents(values, *colour, base->getNumComponents());
            }
        }
        // A narrow width that was enough for indexes is too coarse for components: 4 bits would
        // leave 16 steps. The width is raised to at least 8, and 16 stays 16.
        CEncodedMesh encoded = encodeMesh(m_data, base, std::max<uint8_t>(m_data.bitsPerComponent, 8), entries);
        m_data.background = background;
        commit(std::move(encoded), base);
    }

    void convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                           uint32_t flags) override {
        if (!factory || !isConversionTarget(target.get())) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(m_lock);
        m_hash = 0;
        shared_ptr<IDOMColor> background = convertedBackground(factory, m_data.background, target, intent, flags);
        if (!m_data.colorSpace) fail(KPL_ERR_BAD_BRUSH, __LINE__, kNoColorSpace);
        // With a function the mesh holds inputs and not colours, so the bytes, widths and decode
        // array can stay. Only the function's output has to change to the new space.
        if (m_data.function) {
            shared_ptr<IDOMFunction> function =
                resampleShadingFunction1D(factory, m_data.function, m_data.colorSpace, target, intent, flags);
            m_data.background = background;
            m_data.function = function;
            m_data.colorSpace = target;
            return;
        }
        CMeshEntries entries = decodeMesh(m_data);
        const uint32_t n = m_data.colorSpace->getNumComponents(), m = target->getNumComponents();
        // One colour object serves every entry, which saves an allocation per vertex.
        shared_ptr<IDOMColor> scratch = createInstance<IDOMColor>(factory);
        if (!scratch) fail(KPL_ERR_UNDEFINED, __LINE__);
        for (CMeshEntry& e : entries) {
            for (CKPLVector<float>& values : e.colors) {
                if (values.size() != n) fail(KPL_ERR_BAD_BRUSH, __LINE__);
                // Needed on each round, because the conversion below leaves the scratch colour in
                // the target space.
                scratch->setColorSpace(m_data.colorSpace, true);
                for (uint32_t k = 0; k < n; ++k) scratch->setComponent(uint8_t(k), values[k]);
                scratch->convertToColorSpace(target, flags, intent, factory);
                setComponents(values, *scratch, m);
            }
        }
        CEncodedMesh encoded = encodeMesh(m_data, target, std::max<uint8_t>(m_data.bitsPerComponent, 8), entries);
        m_data.background = background;
        commit(std::move(encoded), target);
    }

    // Cached until a setter or a conversion changes the brush.
    bool computeHash(uint64_t& hash) override {
        CKPLLock lock(m_lock);
        // Zero means not computed, so a hash that happens to come out as zero is worked out again
        // on each call.
        if (m_hash != 0) {
            hash = m_hash;
            return true;
        }
        const Data& d = m_data;
        uint64_t h = 0;
        hashText("ShadingPatternType4567Brush", h);
        hashPod(d.opacity, h);
        hashPod(d.shadingType, h);
        if (d.hasBoundingBox) {
            hashPod(d.boundingBox.left, h);
            hashPod(d.boundingBox.bottom, h);
            hashPod(d.boundingBox.top, h);
            hashPod(d.boundingBox.right, h);
        }
        // Fed in whether or not there is a box, so a brush without one differs from a brush that
        // has one.
        hashPod(d.hasBoundingBox, h);
        hashPod(d.antiAlias, h);
        // Any part that cannot be hashed ends the attempt before m_hash is set, so no partial
        // value is kept.
        if (d.colorSpace && !hashObject(d.colorSpace.get(), h)) return false;
        if (d.background && !hashObject(d.background.get(), h)) return false;
        hashMatrix(d.transform, &h);
        hashPod(d.bitsPerCoordinate, h);
        hashPod(d.bitsPerFlag, h);
        hashPod(d.bitsPerComponent, h);
        hashPod(d.verticesPerRow, h);
        // The mesh bytes themselves, fed in by the string.
        auto* data = dynamic_cast<const TulnOrvo::IHashable*>(d.dataSource.get());
        // A brush with no data source ends here as well: the cast of a null pointer gives null.
        if (!data || !falseOnError([&] {
                data->hash(h);
                return true;
            }))
            return false;
        if (!d.decode.empty()) hashData64(d.decode.data(), uint32_t(d.decode.size() * sizeof(float)), &h);
        if (d.function && !hashObject(d.function.get(), h)) return false;
        m_hash = h;
        hash = h;
        return true;
    }

protected:
    void changed() override { m_hash = 0; }
    const char* noColorSpaceText() const override { return kNoColorSpace; }

private:
    // The field is passed by reference and touched only once the lock is held. The hash is cleared
    // under the same lock, so computeHash cannot pair an old hash with the new value.
    template <class T, class V>
    void set(T& field, const V& value) {
        CKPLLock lock(m_lock);
        field = value;
        m_hash = 0;
    }
    // Returns a copy made before the lock is released.
    template <class T>
    T get(const T& field) const {
        CKPLLock lock(m_lock);
        return field;
    }
    static void setComponents(CKPLVector<float>& values, const IDOMColor& colour, uint32_t count) {
        values.resize(count);
        for (uint32_t k = 0; k < count; ++k) values[k] = colour.getComponent(uint8_t(k));
    }
    // The caller must hold m_lock. The bytes can only be read with the matching decode array,
    // width and colour space, so all four are replaced together.
    void commit(CEncodedMesh&& encoded, const shared_ptr<IDOMColorSpace>& space) {
        m_data.dataSource = std::move(encoded.data);
        m_data.decode = std::move(encoded.decode);
        m_data.bitsPerComponent = encoded.bitsPerComponent;
        m_data.colorSpace = space;
        m_hash = 0;
    }

    uint64_t m_hash = 0;
};

}  // namespace

void registerMeshShadingClass(IKPLClassFactory* factory) {
    factory->registerClass(CDOMShadingPatternType4567Brush::classID(), &CDOMShadingPatternType4567Brush::createObject);
}

}  // namespace KPL
