// The parsers of the JPEG resolution markers.
#include <cstdlib>

#include "jpegpack.h"
#include "packtest.h"

using namespace KPL;
using namespace KPL::packtest;

namespace {

// An Exif segment: header, byte order, magic, one directory of entries
// (tag, type, value) and rationals placed after it.
struct ExifEntry {
    // Tags used here are 282 and 283 for the horizontal and vertical resolution and 296 for the
    // unit; type 3 is a 16-bit short, type 5 a rational.
    uint16_t tag, type;
    uint32_t value;  // for rationals the index into `rationals`
};

// The defaults give a well-formed big-endian segment, and each of the last three arguments changes
// one property of it, so a refusal can be put down to that one change.
Bytes exif(const std::vector<ExifEntry>& entries, const std::vector<std::pair<uint32_t, uint32_t>>& rationals,
           bool little = false, uint16_t magic = 42, const char* head = "Exif") {
    // Takes four characters whatever `head` holds, so it must be at least that long. With the two
    // zeros that follow, the TIFF header starts at byte 6, and offsets inside the segment count
    // from there.
    Bytes s(head, head + 4);
    s.insert(s.end(), {0, 0});
    auto u16 = [&](uint32_t v) {
        if (little) s.insert(s.end(), {uint8_t(v), uint8_t(v >> 8)});
        else s.insert(s.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](uint32_t v) {
        if (little) s.insert(s.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        else s.insert(s.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    s.insert(s.end(), little ? std::initializer_list<uint8_t>{'I', 'I'} : std::initializer_list<uint8_t>{'M', 'M'});
    u16(magic);
    // The directory follows directly on the 8-byte header.
    u32(8);
    u16(uint32_t(entries.size()));
    // Where the rationals start: header, entry count, 12 bytes an entry and the 4-byte link to a
    // next directory. One entry gives 26, two give 38.
    const uint32_t data = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
    for (const ExifEntry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(1);
        if (e.type == 5) {
            // A rational does not fit the 4-byte value field, so the field holds its offset: with
            // one entry, rational 0 lies at 26 and rational 1 at 34.
            u32(data + 8 * e.value);
        } else {
            // A short sits in the first two bytes of the field in either byte order, with two zero
            // bytes after it.
            u16(e.value);
            u16(0);
        }
    }
    u32(0);
    for (const auto& [n, d] : rationals) {
        u32(n);
        u32(d);
    }
    return s;
}

bool exifResolution(const Bytes& s, double& x, double& y) {
    return readExifResolution(s.data(), int32_t(s.size()), x, y);
}

// Switches the parser to relaxed checks for the lifetime of the object. The environment belongs to
// the whole process, so the destructor removes the variable again, even when a test returns early.
class RelaxedExif {
public:
    RelaxedExif() { setenv("ORVO_JPEG_RELAXED_EXIF_VALIDATION", "1", 1); }
    ~RelaxedExif() { unsetenv("ORVO_JPEG_RELAXED_EXIF_VALIDATION"); }
};

TEST(JPEGMarkers, ExifResolutions) {
    struct Case {
        const char* name;
        Bytes segment;
        bool ok;
        double x, y;
    };
    // Without a unit entry the values count as per inch, and a missing vertical resolution becomes
    // 72. 600/2 reads as 300, 118 per centimetre as 299.72, and 1/2 lies below one and is replaced
    // by 96. Unit 1 names no physical unit and is refused.
    const Case cases[] = {
        {"x only, no unit", exif({{282, 5, 0}}, {{300, 1}}), true, 300, 72},
        {"x and y", exif({{282, 5, 0}, {283, 5, 1}}, {{600, 2}, {150, 1}}), true, 300, 150},
        {"centimetres", exif({{282, 5, 0}, {296, 3, 3}}, {{118, 1}}), true, 299.72, 72},
        {"little-endian", exif({{282, 5, 0}, {283, 5, 1}}, {{300, 1}, {200, 1}}, true), true, 300, 200},
        {"below one", exif({{282, 5, 0}, {283, 5, 1}}, {{1, 2}, {72, 1}}), true, 96, 72},
        {"zero denominator", exif({{282, 5, 0}}, {{300, 0}}), false, 0, 0},
        {"unit only", exif({{296, 3, 2}}, {}), false, 0, 0},
        {"unit 1", exif({{282, 5, 0}, {296, 3, 1}}, {{300, 1}}), false, 0, 0},
        {"no entries", exif({}, {}), false, 0, 0},
        {"bad magic", exif({{282, 5, 0}}, {{300, 1}}, true, 43), false, 0, 0},
        {"short type for x", exif({{282, 3, 0}}, {{300, 1}}), false, 0, 0},
        {"not Exif", exif({{282, 5, 0}}, {{300, 1}}, false, 42, "Exix"), false, 0, 0},
        {"too short", Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        double x = 0, y = 0;
        EXPECT_EQ(exifResolution(c.segment, x, y), c.ok) << c.name;
        // On a refusal the two outputs are not looked at, so the zeros in those cases are
        // placeholders.
        if (c.ok) {
            EXPECT_NEAR(x, c.x, 1e-9) << c.name;
            EXPECT_NEAR(y, c.y, 1e-9) << c.name;
        }
    }
}

TEST(JPEGMarkers, RelaxedExifTakesWhatStrictRefuses) {
    const Bytes badMagic = exif({{282, 5, 0}}, {{300, 1}}, true, 43);
    const Bytes shortType = exif({{282, 3, 0}}, {{300, 1}});
    double x = 0, y = 0;
    EXPECT_FALSE(exifResolution(badMagic, x, y));
    EXPECT_FALSE(exifResolution(shortType, x, y));
    // Created after the strict calls, so the same segments are judged both ways in one process.
    // This works because the parser notices the variable even after earlier calls.
    RelaxedExif relaxed;
    EXPECT_TRUE(exifResolution(badMagic, x, y));
    EXPECT_EQ(x, 300);
    // The type is not looked at: the short's value field (0) is taken as the
    // offset of the rational, which then is the TIFF header itself.
    EXPECT_TRUE(exifResolution(shortType, x, y));
    // The first eight bytes of the TIFF header are MM, 0, 42 and the directory offset 8: the first
    // four serve as numerator, the last four as denominator.
    EXPECT_EQ(x, double(0x4D4D002Au) / 8.0);
}

TEST(JPEGMarkers, ExifReadsNeverLeaveTheSegment) {
    const Bytes good = exif({{282, 5, 0}, {283, 5, 1}, {296, 3, 2}}, {{300, 1}, {300, 1}});
    // Every truncation is refused or answered from the bytes present, never read past.
    for (size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + n);
        // Asks for the spare capacity to be given up, so that a memory checker can notice a read
        // past the cut.
        cut.shrink_to_fit();
        double x, y;
        const bool ok = readExifResolution(cut.data(), int32_t(cut.size()), x, y);
        // Even one byte short is refused: the vertical rational is last, and a complete horizontal
        // one does not make up for it.
        EXPECT_FALSE(ok) << n;
    }
    // A directory offset far outside.
    Bytes far = good;
    // The high byte of the directory offset, which turns 8 into 0x7F000008.
    far[10] = 0x7F;
    double x, y;
    EXPECT_FALSE(exifResolution(far, x, y));
    // An entry count larger than the segment holds.
    Bytes many = good;
    // The high byte of the entry count: 3 becomes 0xFF03, or 65283 entries.
    many[14] = 0xFF;
    EXPECT_FALSE(exifResolution(many, x, y));
}

Bytes photoshop(const std::vector<Bytes>& resources) {
    Bytes s{'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
    for (const Bytes& r : resources) s.insert(s.end(), r.begin(), r.end());
    return s;
}

// Builds one resource with both paddings the format asks for. The name's length is a single byte,
// so a name can have at most 255 characters.
Bytes resource(uint16_t id, const Bytes& data, const std::string& name = "") {
    Bytes r{'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id), uint8_t(name.size())};
    for (char ch : name) r.push_back(uint8_t(ch));
    // Length byte and name together take an even number of bytes: an empty name gets one byte of
    // padding, and so does "ab" with its 1 + 2.
    if ((1 + name.size()) % 2) r.push_back(0);
    const uint32_t n = uint32_t(data.size());
    r.insert(r.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    r.insert(r.end(), data.begin(), data.end());
    // Padding is not counted in the size field: 5 bytes of data are recorded as 5 but occupy 6,
    // and a parser must step over the sixth.
    if (n % 2) r.push_back(0);
    return r;
}

Bytes resolutionInfo(double x, double y, size_t size = 16) {
    Bytes d(size, 0);
    const uint32_t fx = uint32_t(x * 65536), fy = uint32_t(y * 65536);
    for (int i = 0; i < 4; ++i) {
        d[i] = uint8_t(fx >> (24 - 8 * i));
        // The vertical value occupies bytes 8 to 11, so it is written when there is room for it.
        // `size` must be at least 4 for the horizontal one.
        if (size >= 12) d[8 + i] = uint8_t(fy >> (24 - 8 * i));
    }
    return d;
}

bool photoshopResolution(const std::vector<Bytes>& segments, double& x, double& y) {
    std::vector<CJPEGMarker> markers;
    // The markers point into the segments without copying, so the segments must outlive the call.
    for (const Bytes& s : segments) markers.push_back({0xED, s.data(), uint32_t(s.size())});
    return readPhotoshopResolution(markers, x, y);
}

TEST(JPEGMarkers, PhotoshopResolutions) {
    double x = 0, y = 0;
    EXPECT_TRUE(photoshopResolution({photoshop({resource(0x03ED, resolutionInfo(300, 150.5))})}, x, y));
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 150.5);
    EXPECT_TRUE(photoshopResolution({photoshop({resource(0x03ED, resolutionInfo(0.25, 72))})}, x, y));
    EXPECT_EQ(x, 96) << "below 0.5";
    // An odd-sized resource and a named one before it.
    EXPECT_TRUE(photoshopResolution({photoshop({resource(0x0404, Bytes(5, 1)), resource(0x0405, Bytes(4, 2), "ab"),
                                                resource(0x03ED, resolutionInfo(200, 200))})},
                                    x, y));
    // Reached when both paddings before it are stepped over; a walk off by one byte would miss the
    // next 8BIM.
    EXPECT_EQ(x, 200);
    // Resolution information of the wrong size ends the search, later segments unread.
    EXPECT_FALSE(photoshopResolution({photoshop({resource(0x03ED, resolutionInfo(200, 200, 12))}),
                                      photoshop({resource(0x03ED, resolutionInfo(300, 300))})},
                                     x, y));
    // A broken segment is passed over for the next.
    Bytes broken = photoshop({resource(0x0404, Bytes(40, 1))});
    // The resource still claims 40 bytes of data, but 30 are left.
    broken.resize(broken.size() - 10);
    EXPECT_TRUE(photoshopResolution({broken, photoshop({resource(0x03ED, resolutionInfo(300, 300))})}, x, y));
    EXPECT_EQ(x, 300);
    EXPECT_FALSE(photoshopResolution({photoshop({resource(0x0404, Bytes(4, 1))})}, x, y));
    EXPECT_FALSE(photoshopResolution({Bytes{'P', 'h', 'o', 't', 'o'}}, x, y));
}

TEST(JPEGMarkers, PhotoshopReadsNeverLeaveTheSegment) {
    const Bytes good = photoshop({resource(0x0404, Bytes(7, 1), "name"), resource(0x03ED, resolutionInfo(300, 300))});
    for (size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + n);
        cut.shrink_to_fit();
        double x, y;
        // The resolution resource stands last, so each cut takes at least one byte from it.
        EXPECT_FALSE(photoshopResolution({cut}, x, y)) << n;
    }
    Bytes huge = good;
    // 14 bytes of header, then 4 of signature, 2 of id and 6 for the padded name: this is the high
    // byte of the size, which goes from 7 to 0xFF000007.
    huge[14 + 12] = 0xFF;  // the first resource's size
    double x, y;
    EXPECT_FALSE(photoshopResolution({huge}, x, y));
}

TEST(JPEGMarkers, TheWalkOverTheMarkers) {
    const Bytes ps = photoshop({resource(0x03ED, resolutionInfo(200, 200))});
    const Bytes ex = exif({{282, 5, 0}, {283, 5, 1}}, {{300, 1}, {300, 1}});
    // A unit with no resolution is refused by the parser, so the walk has to go on to the
    // Photoshop segment.
    const Bytes badEx = exif({{296, 3, 2}}, {});
    auto settle = [](std::vector<std::pair<uint8_t, const Bytes*>> list, double& x, double& y, bool& app13) {
        std::vector<CJPEGMarker> markers;
        for (auto& [code, b] : list) markers.push_back({code, b->data(), uint32_t(b->size())});
        // The density from the file's header stays at 72 per inch, so a result of 200 or 300 must
        // come from a marker.
        settleJPEGResolution(1, 72, 72, markers, x, y, app13);
    };
    double x, y;
    bool app13;
    settle({{0xED, &ps}, {0xE1, &ex}}, x, y, app13);
    EXPECT_EQ(x, 300);
    EXPECT_TRUE(app13);
    settle({{0xE1, &ex}, {0xED, &ps}}, x, y, app13);
    EXPECT_EQ(x, 300);
    // `app13` is still true from the call before, so false here means the walk resets it.
    EXPECT_FALSE(app13);
    settle({{0xE1, &badEx}, {0xED, &ps}}, x, y, app13);
    EXPECT_EQ(x, 200);
    EXPECT_TRUE(app13);
    settle({}, x, y, app13);
    EXPECT_EQ(x, 72);
    std::vector<CJPEGMarker> none;
    // The axes are judged separately: the zero is replaced while 150 stays.
    settleJPEGResolution(1, 0, 150, none, x, y, app13);
    EXPECT_EQ(x, 96) << "a zero resolution becomes 96";
    EXPECT_EQ(y, 150);
}

}  // namespace
