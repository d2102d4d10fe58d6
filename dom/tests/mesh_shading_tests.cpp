// Mesh shading brushes: the packed data read and written, the refusals of
// malformed data, colour-space changes, hashing and copies.
#include <cstring>
#include <functional>
#include <string>

#include "domcolor.h"
#include "domhashing.h"
#include "dompath.h"
#include "shadingfixture.h"

namespace KPL::test {
namespace {

using CMeshEntries = IDOMShadingPatternType4567Brush::CMeshEntries;
using CMeshEntry = IDOMShadingPatternType4567Brush::CMeshEntry;

// Packs fields most significant bit first; `pad` starts the next entry on a byte.
class Bits {
public:
    // Writes the low n bits of value, highest first, and adds a zero byte whenever the position
    // passes the end. For example put(1, 2).put(10, 8) gives the bits 01 00001010, which are the
    // bytes 0x42 0x80. Higher bits of value are dropped. n must not exceed 64, because a shift by
    // 64 or more is undefined.
    Bits& put(uint64_t value, uint32_t n) {
        for (uint32_t i = n; i-- > 0; ++m_pos) {
            if (m_pos / 8 >= m_bytes.size()) m_bytes.push_back('\0');
            if ((value >> i) & 1) m_bytes[m_pos / 8] = char(m_bytes[m_pos / 8] | (0x80 >> (m_pos % 8)));
        }
        return *this;
    }
    // Rounds the bit position up to a multiple of 8: 22 becomes 24, and 24 stays 24. No byte is
    // added here; the skipped bits read as zero because bytes start out as zero.
    Bits& pad() {
        m_pos = (m_pos + 7) / 8 * 8;
        return *this;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    // Counted in bits, not bytes.
    size_t m_pos = 0;
};

// Fixture for the mesh tests. A Spec describes the packed layout, mesh() turns it with raw bytes
// into a brush, and entry() builds the unpacked form. Most tests go from bytes to entries with
// getMeshEntries, or the other way with setMeshEntries, and compare with hand-worked numbers.
class MeshTest : public ShadingTest {
protected:
    // The defaults fit threeVertices(): x runs from 0 to 100, y from 0 to 200, and the three
    // colour components from 0 to 1. A test that lists just the first few fields keeps the default
    // decode array.
    struct Spec {
        uint8_t type = 4, bpf = 8, bpcoord = 16, bpcomp = 8;
        std::vector<float> decode = {0, 100, 0, 200, 0, 1, 0, 1, 0, 1};
    };
    // Passes the fields on unchecked, so a brush with impossible widths or broken data can be
    // built and the refusal seen when the data is read. Without fn the data carries colours; with
    // fn it carries one parameter per colour.
    shared_ptr<IDOMShadingPatternType4567Brush> mesh(const Spec& s, const std::string& bytes,
                                                     const shared_ptr<IDOMColorSpace>& space,
                                                     const shared_ptr<IDOMFunction>& fn = nullptr) const {
        IDOMShadingPatternType4567Brush::Data d;
        d.shadingType = s.type;
        d.bitsPerFlag = s.bpf;
        d.bitsPerCoordinate = s.bpcoord;
        d.bitsPerComponent = s.bpcomp;
        d.decode = floats(s.decode);
        d.colorSpace = space;
        d.function = fn;
        d.dataSource = TulnOrvo::IPDFString::create(bytes, false, false);
        return createInstance<IDOMShadingPatternType4567Brush>(f(), &d);
    }
    // Three RGB vertices, 8-bit flag, 16-bit coordinates, 8-bit components.
    std::string threeVertices() const {
        Bits b;
        b.put(0, 8).put(0, 16).put(0, 16).put(255, 8).put(0, 8).put(0, 8);
        b.put(1, 8).put(65535, 16).put(0, 16).put(0, 8).put(255, 8).put(0, 8);
        // Chosen to give values between the ends: x is 32768 / 65535 * 100 = 50.0008, y is the top
        // of its range, and blue is 51 / 255 = 0.2.
        b.put(2, 8).put(32768, 16).put(65535, 16).put(0, 8).put(0, 8).put(51, 8);
        return b.bytes();
    }
    // Does not check the number of points, colours or components, so the tests can also build
    // entries of the wrong shape.
    static CMeshEntry entry(uint8_t flag, std::vector<PointTmpl<double>> points,
                            std::vector<std::vector<float>> colours) {
        CMeshEntry e;
        e.flag = flag;
        for (const auto& p : points) e.points.push_back(p);
        for (const auto& c : colours) e.colors.push_back(floats(c));
        return e;
    }
    static std::vector<float> values(const CKPLVector<float>& v) { return std::vector<float>(v.begin(), v.end()); }
    // Decoded coordinates are single-precision products.
    static void expectPoint(const PointTmpl<double>& p, double x, double y) {
        EXPECT_NEAR(p.x, x, 1e-4);
        EXPECT_NEAR(p.y, y, 1e-4);
    }
};

// Goes through the four types with small layouts whose numbers can be followed by hand. Many use 8
// bits with a decode range of 0 to 255, so that a decoded coordinate equals the byte that was
// written.
TEST_F(MeshTest, DecodesEachMeshTypeFromItsPackedForm) {
    // Type 4: every vertex is 1 + 4 + 3 = 8 bytes.
    CMeshEntries e = mesh({}, threeVertices(), rgb())->getMeshEntries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].flag, 1);
    EXPECT_EQ(e[2].flag, 2);
    EXPECT_EQ(e[0].points[0], PointTmpl<double>(0, 0));
    EXPECT_EQ(e[1].points[0], PointTmpl<double>(100, 0));
    EXPECT_NEAR(e[2].points[0].x, 50.0008, 1e-3);
    EXPECT_EQ(e[2].points[0].y, 200);
    EXPECT_EQ(values(e[0].colors[0]), (std::vector<float>{1, 0, 0}));
    EXPECT_NEAR(e[2].colors[0][2], 0.2f, 1e-6);

    // 2 + 16 + 4 = 22 bits padded to 3 bytes: the second vertex starts at byte 3.
    Spec gray4{4, 2, 8, 4, {0, 255, 0, 255, 0, 1}};
    Bits b;
    // Without the first pad the second vertex would start at bit 22 and its flag would be read
    // from the wrong place. The flag, point and colour checks on e[1] all depend on the reader
    // skipping those two bits.
    b.put(1, 2).put(10, 8).put(20, 8).put(15, 4).pad().put(2, 2).put(30, 8).put(40, 8).put(5, 4).pad();
    ASSERT_EQ(b.bytes().size(), 6u);
    e = mesh(gray4, b.bytes(), gray())->getMeshEntries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].flag, 2);
    expectPoint(e[1].points[0], 30, 40);
    // Four bits reach up to 15, so a raw 5 decodes to 5 / 15 of the range 0 to 1.
    EXPECT_NEAR(e[1].colors[0][0], 5.0f / 15, 1e-6);

    // Type 5 reads no flag, even with a flag width set.
    Spec lattice{5, 8, 8, 8, {0, 255, 0, 255, 0, 1}};
    // Three bytes make one vertex: x, y and gray. If the flag width were honoured, 7 would be
    // taken as the flag and the data would be one byte short.
    e = mesh(lattice, Bits().put(7, 8).put(9, 8).put(255, 8).bytes(), gray())->getMeshEntries();
    ASSERT_EQ(e.size(), 1u);
    expectPoint(e[0].points[0], 7, 9);

    // Type 6: flag 2 continues a patch with 8 points and 2 colours; a whole one has 12 and 4.
    Spec coons{6, 8, 8, 8, {0, 255, 0, 255, 0, 1}};
    Bits p;
    p.put(0, 8);
    // Twelve points with two coordinates make 24 values, and four gray colours add 4. With its
    // flag the patch takes 29 bytes.
    for (int i = 0; i < 24 + 4; ++i) p.put(i, 8);
    p.put(2, 8);
    // Eight points and two colours: a continued patch takes its other four points and two colours
    // from the patch before it, so they are not in the data.
    for (int i = 0; i < 16 + 2; ++i) p.put(i, 8);
    e = mesh(coons, p.bytes(), gray())->getMeshEntries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].points.size(), 12u);
    EXPECT_EQ(e[0].colors.size(), 4u);
    EXPECT_EQ(e[1].points.size(), 8u);
    EXPECT_EQ(e[1].colors.size(), 2u);
    // The coordinates were written as 0, 1, 2 and so on, so the eighth point holds values 14 and
    // 15. This shows that reading picked up at the right byte after the first patch.
    expectPoint(e[1].points[7], 14, 15);
    // Type 7 whole patches have 16 points.
    coons.type = 7;
    Bits t;
    t.put(0, 8);
    for (int i = 0; i < 32 + 4; ++i) t.put(i, 8);
    e = mesh(coons, t.bytes(), gray())->getMeshEntries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].points.size(), 16u);

    // With a function each colour is one parameter, decoded with Decode[4..5].
    Spec parametric{4, 8, 8, 16, {0, 255, 0, 255, 2, 4}};
    // The colour space is RGB, yet one 16-bit value per vertex is read because a function is
    // present. 65535 is the top of the range 2 to 4 and decodes to 4.
    e = mesh(parametric, Bits().put(0, 8).put(1, 8).put(2, 8).put(65535, 16).bytes(), rgb(),
             exponential({0, 0, 0}, {1, 1, 1}))
            ->getMeshEntries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(values(e[0].colors[0]), std::vector<float>{4});

    // 32-bit coordinates: all ones is the top of the range.
    Spec wide{4, 8, 32, 8, {-1, 3, 0, 1, 0, 1}};
    // 32 is the widest coordinate accepted, and its largest value cannot be had from a 32-bit
    // shift by 32. The exact result, -1 + 4 = 3, shows that the scale is right at that limit.
    e = mesh(wide, Bits().put(0, 8).put(0xFFFFFFFFu, 32).put(0, 32).put(0, 8).bytes(), gray())->getMeshEntries();
    EXPECT_EQ(e[0].points[0].x, 3.0);
    // Empty data, empty mesh.
    EXPECT_TRUE(mesh({}, "", rgb())->getMeshEntries().empty());
}

// Three codes separate the causes: 16 for data that ends inside an entry, 503 for a width, flag or
// missing part, and 2 for a decode array that is too short. The table covers them one by one, then
// random input checks that nothing else comes out.
TEST_F(MeshTest, MalformedMeshDataIsRefused) {
    struct Case {
        const char* name;
        Spec spec;
        std::string bytes;
        int code;
        const char* text;
    };
    const std::string v = threeVertices();
    // The valid data is 24 bytes, 8 per vertex. Cutting it at 20 stops inside the third vertex,
    // and cutting it at 23 loses just its last colour byte. The two bad patch flags stand alone
    // with no points after them, so getting the flag error shows that the flag is checked before
    // points are read.
    const Case cases[] = {
        {"an extra byte after the last vertex", {}, v + std::string(1, '\x01'), 16, nullptr},
        {"a vertex cut short", {}, v.substr(0, 20), 16, nullptr},
        {"the last colour one byte short", {}, v.substr(0, 23), 16, nullptr},
        {"a flag with nothing after it", {}, std::string(1, '\0'), 16, nullptr},
        {"bits per coordinate 0", {4, 8, 0, 8}, v, 503, "Invalid bits per coordinate in Type4567 shading brush"},
        {"bits per coordinate 33", {4, 8, 33, 8}, v, 503, "Invalid bits per coordinate in Type4567 shading brush"},
        {"bits per component 17", {4, 8, 16, 17}, v, 503, "Invalid bits per component in Type4567 shading brush"},
        {"bits per component 0", {4, 8, 16, 0}, v, 503, "Invalid bits per component in Type4567 shading brush"},
        {"bits per flag 0", {4, 0, 16, 8}, v, 503, "Invalid bits per flag in Type4567 shading brush"},
        {"bits per flag 33", {4, 33, 16, 8}, v, 503, "Invalid bits per flag in Type4567 shading brush"},
        {"a short decode array for points", {4, 8, 16, 8, {0, 1, 0}}, v, 2, nullptr},
        {"a short decode array for colours", {4, 8, 16, 8, {0, 1, 0, 1, 0, 1}}, v, 2, nullptr},
        {"a Type 6 flag of 4", {6, 8, 8, 8, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}}, Bits().put(4, 8).bytes(), 503,
         "Invalid flag in Type 6 shading brush data source"},
        {"a Type 7 flag of 9", {7, 8, 8, 8, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}}, Bits().put(9, 8).bytes(), 503,
         "Invalid flag in Type 7 shading brush data source"},
        {"a patch cut short", {6, 8, 8, 8, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}}, std::string(20, '\0'), 16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the expectation: making the brush must succeed, and the refusal must come
        // from reading the entries.
        shared_ptr<IDOMShadingPatternType4567Brush> m = mesh(c.spec, c.bytes, rgb());
        expectError([&] { m->getMeshEntries(); }, c.code, c.text);
    }
    // Missing parts.
    IDOMShadingPatternType4567Brush::Data d;
    shared_ptr<IDOMShadingPatternType4567Brush> bare = createInstance<IDOMShadingPatternType4567Brush>(f(), &d);
    expectError([&] { bare->getMeshEntries(); }, 503, "Type 4/5/6/7 shading pattern missing color space");
    // Supplying the colour space uncovers the next missing part, so the colour space is checked
    // before the data source.
    bare->setColorSpace(rgb());
    expectError([&] { bare->getMeshEntries(); }, 503, "Type 4567 Shading brush has no data source");
    expectError([&] { bare->getDataSource(); }, 503, "Type 4/5/6/7 shading brush has no data source");

    // Random data and widths: each decode gives entries or one of the data errors, never a read past the end.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 400; ++i) {
        // Types run from 4 to 7, flag and coordinate widths from 0 to 33 and component widths from
        // 0 to 17, so the draws include widths just outside the accepted ranges. Braces evaluate
        // left to right, which keeps the order of the draws fixed.
        Spec s{uint8_t(4 + next() % 4), uint8_t(next() % 34), uint8_t(next() % 34), uint8_t(next() % 18), {}};
        // Gives 0 to 11 values. Without a function gray needs 6 and RGB needs 10, so both short
        // and sufficient arrays occur.
        for (uint32_t k = next() % 12; k > 0; --k) s.decode.push_back(float(next() % 100));
        std::string bytes(next() % 64, '\0');
        for (char& ch : bytes) ch = char(next());
        shared_ptr<IDOMShadingPatternType4567Brush> m = mesh(s, bytes, next() % 2 ? rgb() : gray());
        try {
            CMeshEntries e = m->getMeshEntries();
            // An entry starts on a byte boundary and takes at least one byte, so there can be no
            // more entries than bytes.
            EXPECT_LE(e.size(), bytes.size());
        } catch (const IKPLError& err) {
            const int code = err.getErrorCode();
            EXPECT_TRUE(code == 16 || code == 503 || code == 2) << code;
        }
    }
}

TEST_F(MeshTest, FieldsAndTheirRefusals) {
    shared_ptr<IDOMShadingPatternType4567Brush> m = createInstance<IDOMShadingPatternType4567Brush>(f());
    EXPECT_EQ(m->getBrushType(), eDOMShadingPatternType4567Brush);
    EXPECT_EQ(m->getShadingType(), 4);
    // Reading fails while no row length has been set. The setter needs at least 2, because a
    // single vertex per row spans no area: 1 is refused and 2 is taken.
    expectError([&] { m->getVerticesPerRow(); }, 503, "Invalid Vertices Per Row in Type 4567 sharing brush");
    expectError([&] { m->setVerticesPerRow(1); }, 16);
    m->setVerticesPerRow(2);
    EXPECT_EQ(m->getVerticesPerRow(), 2);
    // 3 and 8 are the nearest values outside the range 4 to 7.
    for (uint8_t bad : {3, 8, 0}) expectError([&] { m->setShadingType(bad); }, 16);
    m->setShadingType(6);
    EXPECT_EQ(m->getShadingType(), 6);
    expectError([&] { m->setDataSource(nullptr); }, 16);
    expectError([&] { m->getColorSpace(); }, 503, "Type 4/5/6/7 shading pattern missing color space");
    EXPECT_FALSE(m->getFunction());
    m->setFunction(exponential({0}, {1}));
    m->setFunction(nullptr);  // a mesh may carry its colours
    EXPECT_FALSE(m->getFunction());
    // Widths are kept as given and checked where data is read.
    m->setBitsPerCoordinate(40);
    EXPECT_EQ(m->getBitsPerCoordinate(), 40);
    // An Indexed space is refused only together with a function.
    shared_ptr<IDOMColorSpace> idx = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {255, 0, 0, 0, 0, 255});
    m->setColorSpace(idx);
    // The Indexed space alone is accepted. Setting the function below raises nothing either; the
    // clash is reported when the colour space type is next asked for.
    EXPECT_EQ(m->getColorSpaceType(), eDOMColorSpaceIndexed);
    m->setFunction(exponential({0}, {1}));
    expectError([&] { m->getColorSpaceType(); }, 503,
                "Type 4/5/6/7 shading brush uses a function and indexed color space");
}

// Entries written with setMeshEntries must come back from getMeshEntries within one step of the
// packed precision. Input that cannot be packed is either brought to the edge of the range or
// refused with the brush unchanged.
TEST_F(MeshTest, EncodingWritesWhatDecodingReads) {
    shared_ptr<IDOMShadingPatternType4567Brush> m = mesh({}, threeVertices(), rgb());
    CMeshEntries entries;
    entries.push_back(entry(0, {{12.5, 100}}, {{0.25f, 0.5f, 1}}));
    entries.push_back(entry(2, {{99, 0}}, {{1, 0, 0.125f}}));
    m->setMeshEntries(entries);
    // Two vertices of 8 bytes each.
    EXPECT_EQ(m->getDataSource()->getStringRef().size(), 16u);
    CMeshEntries back = m->getMeshEntries();
    ASSERT_EQ(back.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].flag, entries[i].flag);
        // One step of a 16-bit coordinate is the range divided by 65535, and one step of an 8-bit
        // colour is 1 / 255. A larger difference would mean an error beyond rounding.
        EXPECT_NEAR(back[i].points[0].x, entries[i].points[0].x, 100.0 / 65535);
        EXPECT_NEAR(back[i].points[0].y, entries[i].points[0].y, 200.0 / 65535);
        for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(back[i].colors[0][k], entries[i].colors[0][k], 1.0 / 255);
    }
    // The decode array's colour part follows the colour space.
    EXPECT_EQ(values(m->getDecode()), (std::vector<float>{0, 100, 0, 200, 0, 1, 0, 1, 0, 1}));

    // A point outside the decode range lands on its edge, not anywhere.
    CMeshEntries outside;
    // x 150 is above 100 and y -20 is below 0. Packed without a limit, such values could wrap
    // round to a point elsewhere in the range.
    outside.push_back(entry(0, {{150, -20}}, {{0, 0, 0}}));
    m->setMeshEntries(outside);
    EXPECT_EQ(m->getMeshEntries()[0].points[0], PointTmpl<double>(100, 0));

    // An Indexed space: 8 bits per component, Decode[4..5] 0 and 255, the index as written.
    Spec idxSpec{4, 8, 8, 2, {0, 255, 0, 255, 0, 3}};
    shared_ptr<IDOMShadingPatternType4567Brush> ix = mesh(
        idxSpec, "", IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {255, 0, 0, 0, 0, 255, 0, 255, 0}));
    CMeshEntries one;
    one.push_back(entry(0, {{1, 2}}, {{2}}));
    ix->setMeshEntries(one);
    EXPECT_EQ(ix->getBitsPerComponent(), 8);
    EXPECT_EQ(values(ix->getDecode()), (std::vector<float>{0, 255, 0, 255, 0, 255}));
    // Flag, x and y take one byte each, so the index is the byte at offset 3.
    EXPECT_EQ(uint8_t(ix->getDataSource()->getStringRef()[3]), 2);

    // Entries of the wrong shape are refused and leave the brush as it was.
    Spec lattice{5, 0, 8, 8, {0, 255, 0, 255, 0, 1}};
    shared_ptr<IDOMShadingPatternType4567Brush> l = mesh(lattice, Bits().put(1, 8).put(2, 8).put(3, 8).bytes(), gray());
    // Holding a reference keeps the old string alive, so the pointer comparison below cannot be
    // misled by a new string at the same address.
    const shared_ptr<TulnOrvo::IPDFString> before = l->getDataSource();
    const uint64_t hash = hashOf(l.get());
    struct Bad {
        const char* name;
        CMeshEntry e;
        const char* text;
    };
    const Bad bad[] = {
        {"two points", entry(0, {{1, 1}, {2, 2}}, {{0.5f}}), "Invalid number of points in Type 7 shading brush data source"},
        {"no colour", entry(0, {{1, 1}}, {}), "Invalid number of colors in Type 7 shading brush data source"},
        {"a colour of two values", entry(0, {{1, 1}}, {{0.5f, 0.5f}}),
         "Invalid number of components in Type4567 color space"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        CMeshEntries v;
        // A valid entry goes first, so the refusal comes after some encoding could already have
        // been done. The unchanged data source and hash then show that nothing partial was stored.
        v.push_back(entry(0, {{1, 1}}, {{0.5f}}));
        v.push_back(b.e);
        expectError([&] { l->setMeshEntries(v); }, 503, b.text);
        EXPECT_EQ(l->getDataSource().get(), before.get());
        EXPECT_EQ(hashOf(l.get()), hash);
    }
    Spec patch{6, 8, 8, 8, {0, 255, 0, 255, 0, 1}};
    CMeshEntries flag4;
    // The entry has no points or colours either, but the message expected is the one about the
    // flag, so the flag is judged first.
    flag4.push_back(entry(4, {}, {}));
    expectError([&] { mesh(patch, "", gray())->setMeshEntries(flag4); }, 503,
                "Invalid flag in Type 6 shading brush data source");
    Spec shortDecode{4, 8, 8, 8, {0, 255}};
    expectError([&] { mesh(shortDecode, "", gray())->setMeshEntries(one); }, 503);
}

// Two ways to change colour space are checked. Where the data holds colours, they are converted
// and packed again while the points keep their place. Where a function supplies them, the function
// changes and the data stays.
TEST_F(MeshTest, IndexedSpacesExpandAndConversionsReencode) {
    // Indexed over RGB, 4 bits per component: each one-value colour becomes three values.
    shared_ptr<IDOMColorSpaceIndexed> idx =
        IDOMColorSpaceIndexed::createFromTable(f(), rgb(), {255, 0, 0, 0, 255, 0, 0, 0, 255});
    Spec s{4, 8, 8, 4, {0, 255, 0, 255, 0, 15}};
    Bits b;
    // The vertices are (1, 2) with index 1 and (3, 4) with index 2. Each takes 28 bits and is
    // padded to 4 bytes. The range 0 to 15 over 4 bits leaves the index as written.
    b.put(0, 8).put(1, 8).put(2, 8).put(1, 4).pad().put(0, 8).put(3, 8).put(4, 8).put(2, 4).pad();
    shared_ptr<IDOMShadingPatternType4567Brush> m = mesh(s, b.bytes(), idx);
    m->setBackground(colour(idx, {2}));
    m->resolveIndexedColorSpace(f());
    EXPECT_EQ(m->getColorSpace(), rgb());
    // RGB components take the place of indices, and they are stored with 8 bits where the index
    // had 4. Index 2 of the background becomes blue, the third table colour.
    EXPECT_EQ(m->getBitsPerComponent(), 8);
    EXPECT_EQ(components(*m->getBackground()), (std::vector<float>{0, 0, 1}));
    CMeshEntries e = m->getMeshEntries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(values(e[0].colors[0]), (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(values(e[1].colors[0]), (std::vector<float>{0, 0, 1}));
    expectPoint(e[1].points[0], 3, 4);
    m->resolveIndexedColorSpace(f());  // nothing more to do
    EXPECT_EQ(m->getColorSpace(), rgb());
    expectError([&] { mesh(s, b.bytes(), idx, exponential({0}, {1}))->resolveIndexedColorSpace(f()); }, 503,
                "Type 4/5/6/7 shading brush uses a function and indexed color space");

    // To CMYK: four values per colour, decode ranges 0 to 1.
    shared_ptr<IDOMColor> bg = m->getBackground();
    m->convertColorSpace(f(), cmyk(), 0, 0);
    EXPECT_EQ(m->getColorSpace(), cmyk());
    EXPECT_EQ(values(m->getDecode()), (std::vector<float>{0, 255, 0, 255, 0, 1, 0, 1, 0, 1, 0, 1}));
    e = m->getMeshEntries();
    ASSERT_EQ(e[0].colors[0].size(), 4u);
    // Converts the same green on its own to get the expected values. They can differ by up to 1 /
    // 255 because the mesh stores its colours in 8 bits.
    shared_ptr<IDOMColor> green = colour(rgb(), {0, 1, 0});
    green->convertToColorSpace(cmyk(), 0, 0, f());
    for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(e[0].colors[0][k], green->getComponent(uint8_t(k)), 1.0 / 255);
    expectPoint(e[1].points[0], 3, 4);
    EXPECT_EQ(m->getBackground()->getColorSpace(), cmyk());
    EXPECT_EQ(bg->getColorSpace(), rgb());  // converted on a copy
    expectError([&] { m->convertColorSpace(f(), idx, 0, 0); }, 16);

    // With a function the function is resampled and the data kept.
    shared_ptr<IDOMShadingPatternType4567Brush> p =
        mesh({4, 8, 8, 8, {0, 255, 0, 255, 0, 1}}, Bits().put(0, 8).put(1, 8).put(1, 8).put(128, 8).bytes(), rgb(),
             exponential({1, 0, 0}, {0, 0, 1}));
    const shared_ptr<TulnOrvo::IPDFString> data = p->getDataSource();
    // The parameters in the data mean the same in either space, so the very same data source
    // stays. The function's outputs drop from three for RGB to one for gray.
    p->convertColorSpace(f(), gray(), 0, 0);
    EXPECT_EQ(p->getColorSpace(), gray());
    EXPECT_EQ(p->getDataSource().get(), data.get());
    EXPECT_EQ(p->getFunction()->getNumOutputs(), 1u);
}

// The hash must depend on content and not on object identity, and must follow each change. The
// edits are applied one at a time, each to a new brush, so an edit that leaves the hash alone can
// be named by its index.
TEST_F(MeshTest, HashingCoversEveryFieldAndTheMeshBytes) {
    auto make = [&] { return mesh({}, threeVertices(), rgb()); };
    const uint64_t base = hashOf(make().get());
    EXPECT_EQ(base, hashOf(make().get()));
    using Edit = std::function<void(IDOMShadingPatternType4567Brush&)>;
    std::string changed = threeVertices();
    // The first vertex has its flag in byte 0, x in bytes 1 and 2 and y in bytes 3 and 4. Byte 5
    // is therefore its red, which goes from 255 to 254.
    changed[5] = char(changed[5] ^ 1);
    const Edit edits[] = {
        [](auto& m) { m.setOpacity(0.5f); },
        [](auto& m) { m.setBBox({0, 0, 1, 1}); },
        [](auto& m) { m.setAntiAlias(true); },
        [&](auto& m) { m.setColorSpace(srgb()); },
        [&](auto& m) { m.setBackground(colour(rgb(), {1, 1, 1})); },
        [](auto& m) { m.setBrushTransform({1, 0, 0, 1, 1, 0}); },
        [](auto& m) { m.setShadingType(5); },
        [](auto& m) { m.setBitsPerCoordinate(8); },
        [](auto& m) { m.setBitsPerComponent(4); },
        [](auto& m) { m.setBitsPerFlag(2); },
        [](auto& m) { m.setVerticesPerRow(4); },
        [&](auto& m) { m.setDecode(floats(std::vector<float>{0, 1})); },
        [&](auto& m) { m.setFunction(exponential({0, 0, 0}, {1, 1, 1})); },
        [&](auto& m) { m.setDataSource(TulnOrvo::IPDFString::create(changed, false, false)); },
    };
    for (size_t i = 0; i < std::size(edits); ++i) {
        SCOPED_TRACE(i);
        shared_ptr<IDOMShadingPatternType4567Brush> m = make();
        // Asking for the hash before the edit matters: a setter that failed to drop the stored
        // hash would return the old value below, and without this call the test could not notice.
        EXPECT_EQ(hashOf(m.get()), base);  // cached now
        edits[i](*m);
        EXPECT_NE(hashOf(m.get()), base);
    }
    // Without data there is nothing to hash.
    IDOMShadingPatternType4567Brush::Data d;
    d.colorSpace = rgb();
    EXPECT_FALSE(hashes(createInstance<IDOMShadingPatternType4567Brush>(f(), &d).get()));
}

// Content hashing reaches a mesh's bytes through the paths it fills.
TEST_F(MeshTest, PathsFilledWithMeshesHashByTheirBytes) {
    // Builds the path, its square and its mesh anew for each call, so equal hashes must come from
    // equal content and not from a shared object.
    auto hashOfPath = [&](const std::string& bytes) {
        shared_ptr<IDOMPathGeometry> square = IDOMPathGeometry::createFromRect(f(), {0, 0, 10, 10}, true, {});
        shared_ptr<IDOMPathNode> p =
            IDOMPathNode::createFilled(f(), square, mesh({}, bytes, rgb()), {}, nullptr, 1.0f, 1, 0);
        uint64_t h = 0;
        EXPECT_TRUE(hashDOMNode(p, false, true, &h));
        return h;
    };
    std::string other = threeVertices();
    // The last byte is the blue of the third vertex. One changed bit takes it from 51 to 35, and
    // the path's hash must show it.
    other.back() = char(other.back() ^ 0x10);
    EXPECT_EQ(hashOfPath(threeVertices()), hashOfPath(threeVertices()));
    EXPECT_NE(hashOfPath(threeVertices()), hashOfPath(other));
}

// The moved brush differs from the original in its brush transform alone. It shares the packed
// data, so the move does not need to encode the mesh again.
TEST_F(MeshTest, CopyUnderACoordinateChangeSharesTheMesh) {
    shared_ptr<IDOMShadingPatternType4567Brush> m = mesh({}, threeVertices(), rgb());
    m->setBrushTransform({2, 0, 0, 2, 0, 0});
    shared_ptr<IDOMBrush> moved = m->getTransformedBrush(f(), {1, 0, 0, 1, 0, 10});
    // The cast gives a borrowed pointer; moved owns the brush and has to outlive c.
    auto* c = dynamic_cast<IDOMShadingPatternType4567Brush*>(moved.get());
    ASSERT_TRUE(c);
    ASSERT_NE(c, m.get());
    EXPECT_EQ(c->getDataSource().get(), m->getDataSource().get());
    EXPECT_EQ(values(c->getDecode()), values(m->getDecode()));
    const CMeshEntries a = m->getMeshEntries(), b = c->getMeshEntries();
    ASSERT_EQ(a.size(), b.size());
    for (uint32_t i = 0; i < a.size(); ++i) {
        const PointTmpl<double> pa = m->getBrushTransform().transform(a[i].points[0]);
        const PointTmpl<double> pb = c->getBrushTransform().transform(b[i].points[0]);
        // The new transform undoes the change of coordinates, so a shift of 10 in y lowers each
        // point by 10. The vertex at (100, 0) is drawn at (200, 0) by the original and at (200,
        // -10) by the copy.
        EXPECT_EQ(pb, PointTmpl<double>(pa.x, pa.y - 10));
        EXPECT_EQ(values(b[i].colors[0]), values(a[i].colors[0]));
    }
    // The original must keep its own transform, since the change applies to the copy.
    EXPECT_EQ(m->getBrushTransform(), CDOMBrushMatrix(2, 0, 0, 2, 0, 0));
    // Conversions make a new data source: the copy keeps the old one.
    m->convertColorSpace(f(), cmyk(), 0, 0);
    EXPECT_NE(c->getDataSource().get(), m->getDataSource().get());
    // The copy also keeps its RGB space, so its data and colour space still match after the
    // original has moved to CMYK.
    EXPECT_EQ(c->getColorSpace(), rgb());
}

}  // namespace
}  // namespace KPL::test
