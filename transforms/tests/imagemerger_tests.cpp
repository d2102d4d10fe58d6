// The image merger: which children form a run of tiles (as a table), and
// the merged image's pixels, mask channel, depth and placement; hostile
// sizes refused before any buffer is had.
#include <functional>

#include "domimage.h"
#include "imagemerger.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Bytes = std::vector<uint8_t>;
using M = CTransformMatrix<double>;

// The test root doubles as the session, so raw images are made under the same object that merger()
// hands to the transform.
shared_ptr<ISession> session() { return shared_ptr<ISession>(root().get()); }
shared_ptr<IDOMColorSpace> gray() { return IDOMColorSpaceDeviceGray::create(f()); }

// Passes null where HugeRunsAndRefusals passes an abort object, so walks with this merger run
// without one. The mask setting decides whether the merged image may get a mask channel, and with
// it whether gaps and stencils are accepted.
shared_ptr<IImageMergerTransform> merger(bool masks) {
    shared_ptr<IImageMergerTransform> t = IImageMergerTransform::create(root(), nullptr);
    t->setMergeMaskedImages(masks);
    return t;
}

// Rows of w x h pixels of n samples (bytes per sample given), distinct per seed.
Bytes pixels(uint32_t w, uint32_t h, uint32_t n, uint32_t seed, uint32_t bytesPerSample = 1) {
    // The bytes depend only on the index and the seed. Since 57 is odd, two seeds less than 256
    // apart differ at every index: byte 0 is 57 for seed 1 and 114 for seed 2. The i / 7 term
    // shifts the pattern along, so swapped or displaced rows show up in a comparison.
    Bytes b(size_t(w) * h * n * bytesPerSample);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i * 31 + seed * 57 + i / 7) & 0xff);
    return b;
}

// Writes the rows through the frame writer and flushes it before the image is handed out. The
// bytes per row are taken from rows.size() / h, so h must not be zero and the buffer must hold h
// rows of equal length: a 1-bit mask of 100 x 50 has 650 bytes, hence 13 a row. The resolution is
// fixed at 96 dpi, which makes one pixel one unit of the viewbox.
shared_ptr<IDOMImage> rawImage(const shared_ptr<IDOMColorSpace>& space, uint32_t w, uint32_t h, const Bytes& rows,
                               uint8_t bpc = 8, int32_t extra = 0) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img = IDOMRawImage::create(session(), writer, space, w, h, bpc, 96, 96, extra, nullptr, nullptr);
    const size_t row = rows.size() / h;
    for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(rows.data() + y * row);
    writer->flush();
    return img;
}

// The tables fill this by position, so the order of the members matters; a new one belongs at the
// end with a default. Stencil rows pass nullptr, 0 for edit and tileMode just to reach
// stencilColour, and the tile mode has no effect there because the masked brush takes none.
struct Tile {
    shared_ptr<IDOMImage> image;
    RectTmpl<double> viewport;  // where its pixels go, in the path's space
    uint32_t w = 100, h = 50;   // pixels (at 96 dpi the viewbox)
    M transform = {};
    std::function<void(IDOMPathNode&)> edit = nullptr;
    int32_t tileMode = eDOMTileNone;
    shared_ptr<IDOMBrush> stencilColour = nullptr;  // a masked brush of this colour over the image
};

// The filled geometry is the viewport rectangle itself, so the path shows the image once and in
// full. The edit callback runs last, on the finished node, which lets a case add exactly one
// property (clip, opacity, blend mode, stroke) that should stop or not stop the merge.
shared_ptr<IDOMPathNode> tilePath(const Tile& t) {
    const RectTmpl<double> viewbox(0, 0, t.w, t.h);
    shared_ptr<IDOMBrush> brush;
    if (t.stencilColour)
        brush = IDOMMaskedBrush::create(f(), t.image, t.stencilColour, viewbox, t.viewport, {}, 1, {}, nullptr, nullptr);
    else
        brush = IDOMImageBrush::create(f(), t.image, viewbox, t.viewport, {}, 1, t.tileMode, {}, nullptr, nullptr);
    shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(
        f(), IDOMPathGeometry::createFromRect(f(), t.viewport, true, {}), brush, t.transform, nullptr, 1, 1, 0);
    if (t.edit) t.edit(*p);
    return p;
}

shared_ptr<IDOMImage> rgbStrip(uint32_t seed, uint32_t w = 100, uint32_t h = 50) {
    return rawImage(rgb(), w, h, pixels(w, h, 3, seed));
}

// Garbage under a raw image of Flate kind.
shared_ptr<IDOMImage> unreadable() {
    // Static, so the bytes outlive every image made from them, whether or not the stream takes a
    // copy. A zlib header has 8 in the low four bits of its first byte; 0x5a has 10 there.
    static const Bytes junk(64, 0x5a);
    return IDOMRawImage::createFromStream(
        f(), rgb(), IInputStream::createFromMemory(f(), junk.data(), int32_t(junk.size()), true, false), eDITFlate);
}

// A 1-bit gray mask of w x h, bit set where (x + y) % 3 == 0.
Bytes maskBits(uint32_t w, uint32_t h) {
    // Rounds up to whole bytes: 100 pixels give 107 / 8 = 13 bytes, whose last four bits stay zero
    // as padding.
    const uint32_t row = (w + 7) / 8;
    Bytes b(size_t(row) * h, 0);
    // The leftmost pixel is the highest bit of its byte. Row 0 sets x = 0, 3 and 6 in its first
    // byte, which gives 0x80 | 0x10 | 0x02 = 0x92.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if ((x + y) % 3 == 0) b[y * row + x / 8] |= uint8_t(0x80 >> (x % 8));
    return b;
}

// What mergedOf reads back. The rows are packed without padding, and samples includes the mask
// channel if there is one. All zeros means that the node was not a path filled with an image
// brush.
struct Pixels {
    uint32_t w = 0, h = 0, samples = 0, bpc = 0;
    int32_t extra = 0;
    Bytes rows;
    M placed;
};

// Decodes the merged image through its frame, so the tests compare real pixels and not the brush's
// settings. A node of another kind gives an empty result instead of a crash, and the size checks
// of the caller then fail.
Pixels mergedOf(const shared_ptr<IDOMNode>& node) {
    Pixels out;
    shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(node);
    if (!p) return out;
    shared_ptr<IDOMImageBrush> b = objectCast<IDOMImageBrush>(p->getFill());
    if (!b) return out;
    shared_ptr<IImageFrame> frame = b->getImage()->getImageFrame(f());
    out.w = frame->getWidth();
    out.h = frame->getHeight();
    out.samples = frame->getNumChannels();
    out.bpc = frame->getBPC();
    out.extra = frame->getExtraChannelType();
    out.placed = p->getTransform();
    // The frame's raw row may be longer than its pixels need. The buffer has the full raw length
    // for readScanLine, but only the packed part is kept, so that rows can be compared end to end.
    Bytes row(frame->getRawBytesPerRow());
    const size_t packed = size_t(imageScanLineSize(out.w, out.samples, out.bpc));
    for (uint32_t y = 0; y < out.h; ++y) {
        frame->readScanLine(row.data(), row.size());
        out.rows.insert(out.rows.end(), row.begin(), row.begin() + std::ptrdiff_t(packed));
    }
    return out;
}

// Each case is a group of tiles and the number of children expected after the walk. With two
// tiles, 1 means they merged and 2 means the second was refused.
TEST(ImageMerger, WhichChildrenJoin) {
    const shared_ptr<IDOMBrush> red = solid({1, 0, 0});
    auto at = [](double x, double y, uint32_t w = 100, uint32_t h = 50) { return RectTmpl<double>(x, y, w, h); };
    // Scales for the second tile. Its y is divided by the same factor, so its top still lands on
    // row 50 and only the size is off: 100 pixels become 100.01 with s, which is accepted, and 101
    // with far, which is not.
    const double s = 1.0001, far = 1.01;
    struct Case {
        const char* name;
        std::vector<Tile> tiles;
        bool masks;
        size_t children;  // afterwards
        bool knockout = false;
        bool plainPaths = false;  // children that are not image paths
    };
    // Without masks the tiles must fill their common rectangle, so a gap or an L shape needs the
    // mask channel; the L without masks still joins its upper two tiles and leaves the third,
    // hence 2. Masks do not excuse everything: 0.3 pixels off the grid, 5000 rows away or a
    // knockout parent still refuses. The clip 90 wide would lose columns 90 to 99, while the one
    // from (-5, 40) to (115, 110) encloses the whole tile and so changes nothing.
    const std::vector<Case> cases = {
        {"one child", {{rgbStrip(1), at(0, 0)}}, true, 1},
        {"no image paths", {}, true, 2, false, true},
        {"two strips stacked", {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50)}}, false, 1},
        {"two strips stacked, masks", {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50)}}, true, 1},
        {"a row between, masks", {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 51)}}, true, 1},
        {"a row between, no masks", {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 51)}}, false, 2},
        {"matrix one in ten thousand off",
         {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50 / s), 100, 50, M(s, 0, 0, s, 0, 0)}}, false, 1},
        {"matrix one in a hundred off",
         {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50 / far), 100, 50, M(far, 0, 0, far, 0, 0)}}, true, 2},
        {"0.3 pixels off the grid", {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50.3)}}, true, 2},
        {"a clip cutting the right side",
         {{rgbStrip(1), at(0, 0)},
          {rgbStrip(2), at(0, 50), 100, 50, {},
           [](IDOMPathNode& p) { p.setClip(IDOMPathGeometry::createFromRect(f(), {0, 50, 90, 50}, true, {})); }}},
         true, 2},
        {"a clip that cuts nothing",
         {{rgbStrip(1), at(0, 0)},
          {rgbStrip(2), at(0, 50), 100, 50, {},
           [](IDOMPathNode& p) { p.setClip(IDOMPathGeometry::createFromRect(f(), {-5, 40, 120, 70}, true, {})); }}},
         false, 1},
        {"opacity 0.5",
         {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50), 100, 50, {}, [](IDOMPathNode& p) { p.setOpacity(0.5f); }}},
         true, 2},
        {"another blend mode",
         {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50), 100, 50, {}, [](IDOMPathNode& p) { p.setBlendMode(2); }}},
         true, 2},
        {"a stroke",
         {{rgbStrip(1), at(0, 0)},
          {rgbStrip(2), at(0, 50), 100, 50, {}, [red](IDOMPathNode& p) { p.setStroke(red); }}},
         true, 2},
        {"a tiled brush", {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 50), 100, 50, {}, nullptr, eDOMTileTile}}, true,
         2},
        {"a stencil beside, masks",
         {{rgbStrip(1), at(0, 0)},
          {rawImage(gray(), 100, 50, maskBits(100, 50), 1), at(0, 50), 100, 50, {}, nullptr, 0, red}},
         true, 1},
        {"a stencil, no masks",
         {{rgbStrip(1), at(0, 0)},
          {rawImage(gray(), 100, 50, maskBits(100, 50), 1), at(0, 50), 100, 50, {}, nullptr, 0, red}},
         false, 2},
        {"a stencil inside a knockout group",
         {{rgbStrip(1), at(0, 0)},
          {rawImage(gray(), 100, 50, maskBits(100, 50), 1), at(0, 50), 100, 50, {}, nullptr, 0, red}},
         true, 2, true},
        {"an L of three, no masks",
         {{rgbStrip(1, 50, 50), at(0, 0, 50, 50), 50, 50},
          {rgbStrip(2, 50, 50), at(50, 0, 50, 50), 50, 50},
          {rgbStrip(3, 50, 50), at(0, 50, 50, 50), 50, 50}},
         false, 2},
        {"an L of three, masks",
         {{rgbStrip(1, 50, 50), at(0, 0, 50, 50), 50, 50},
          {rgbStrip(2, 50, 50), at(50, 0, 50, 50), 50, 50},
          {rgbStrip(3, 50, 50), at(0, 50, 50, 50), 50, 50}},
         true, 1},
        {"a far tile, masks", {{rgbStrip(1), at(0, 0)}, {rgbStrip(2), at(0, 5000)}}, true, 2},
        {"an image that cannot be read", {{rgbStrip(1), at(0, 0)}, {unreadable(), at(0, 50)}}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMGroup> g;
        if (c.knockout) {
            // The knockout flag is given through the creation data, which the plain group() helper
            // does not offer.
            IDOMTransparencyGroup::Data d;
            d.knockout = true;
            g = createInstance<IDOMTransparencyGroup>(f(), DOMClassID::CDOMTransparencyGroup, &d);
        } else {
            g = group();
        }
        ASSERT_TRUE(g);
        // Holds references to the original nodes through the walk. A node dropped by the merge
        // therefore stays alive, and its address cannot be reused by a new node and upset the
        // pointer comparisons below.
        std::vector<shared_ptr<IDOMNode>> before;
        if (c.plainPaths) {
            before = {path(red), path(solid({0, 1, 0}), {0, 10, 10, 10})};
        } else {
            for (const Tile& t : c.tiles) before.push_back(tilePath(t));
        }
        for (const shared_ptr<IDOMNode>& n : before) g->appendChild(n);
        // Inside a page, so that the knockout flag travels from the group to its children.
        const shared_ptr<IDOMFixedPage> p = page({g});
        // The merge happens in place inside the group, so the page that comes back must be the
        // same object.
        CWalked w = walk(*merger(c.masks), p);
        EXPECT_EQ(w.result, p);
        const std::vector<shared_ptr<IDOMNode>> after = kids(g);
        EXPECT_EQ(after.size(), c.children);
        // A merge replaces at least two children by one, so an unchanged count must go with an
        // unchanged flag.
        EXPECT_EQ(w.changed, after.size() != before.size());
        // If nothing merged, the children must be the very same nodes in the same order, not equal
        // copies.
        if (after.size() == before.size()) {
            for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
        } else if (after.size() > 1) {
            // The refused child stays as it was, after the merged one.
            EXPECT_EQ(after.back(), before.back());
        }
    }
}

TEST(ImageMerger, MergedPixelsAndPlacement) {
    const Bytes top = pixels(100, 50, 3, 1), bottom = pixels(100, 50, 3, 2);
    // Both tiles carry this matrix. It must reappear unchanged on the merged path, because the
    // tiles are joined in path space, where one pixel is one unit. The gap is likewise counted
    // before the scale of 2, so 1 means one pixel row.
    const M m(2, 0, 0, 2, 10, 20);
    struct Case {
        const char* name;
        bool masks;
        double gap;  // rows between the strips
    };
    for (const Case& c : {Case{"no masks", false, 0}, Case{"masks", true, 0}, Case{"masks and a gap", true, 1}}) {
        SCOPED_TRACE(c.name);
        const shared_ptr<IDOMGroup> g =
            group({tilePath({rawImage(rgb(), 100, 50, top), {0, 0, 100, 50}, 100, 50, m}),
                   tilePath({rawImage(rgb(), 100, 50, bottom), {0, 50 + c.gap, 100, 50}, 100, 50, m})});
        walk(*merger(c.masks), g);
        ASSERT_EQ(kids(g).size(), 1u);
        const Pixels px = mergedOf(kids(g)[0]);
        // Three colour samples, plus the mask sample when masks are on.
        const uint32_t s = c.masks ? 4 : 3;
        EXPECT_EQ(px.w, 100u);
        EXPECT_EQ(px.h, uint32_t(100 + c.gap));
        EXPECT_EQ(px.samples, s);
        EXPECT_EQ(px.extra, c.masks ? eImageExtraChannelMask : eImageExtraChannelNone);
        EXPECT_EQ(px.placed, m);
        Bytes want;
        // Builds the expected rows from plain RGB. With masks, each pixel gets a fourth byte of
        // 255, since a strip covers its pixels fully.
        auto addRows = [&](const Bytes& rows) {
            for (size_t i = 0; i < rows.size(); i += 3) {
                want.insert(want.end(), rows.begin() + std::ptrdiff_t(i), rows.begin() + std::ptrdiff_t(i + 3));
                if (c.masks) want.push_back(255);
            }
        };
        addRows(top);
        // The uncovered row is 100 x 4 = 400 zero bytes, colour and mask alike. Only the case with
        // masks has a gap, so s is 4 here.
        if (c.gap) want.insert(want.end(), size_t(100) * s, 0);
        addRows(bottom);
        EXPECT_TRUE(px.rows == want) << "merged pixels differ";
    }
}

TEST(ImageMerger, StencilsDepthsAndRounding) {
    // A stencil over a strip: its set pixels become the colour, the rest keep the strip.
    {
        const Bytes strip = pixels(100, 50, 3, 5);
        // Both tiles have the same viewport. The children's order is the painting order, so the
        // stencil, being second, lies on top of the strip.
        const shared_ptr<IDOMGroup> g = group(
            {tilePath({rawImage(rgb(), 100, 50, strip), {0, 0, 100, 50}}),
             tilePath({rawImage(gray(), 100, 50, maskBits(100, 50), 1), {0, 0, 100, 50}, 100, 50, {}, nullptr, 0,
                       solid({0, 0, 1})})});
        walk(*merger(true), g);
        ASSERT_EQ(kids(g).size(), 1u);
        const Pixels px = mergedOf(kids(g)[0]);
        ASSERT_EQ(px.rows.size(), size_t(100) * 50 * 4);
        // Differences are counted and checked once, so a broken merge gives one failure instead of
        // up to 5000.
        int wrong = 0;
        for (uint32_t y = 0; y < 50; ++y)
            for (uint32_t x = 0; x < 100; ++x) {
                const uint8_t* got = px.rows.data() + (size_t(y) * 100 + x) * 4;
                const uint8_t* was = strip.data() + (size_t(y) * 100 + x) * 3;
                const bool set = (x + y) % 3 == 0;
                // At (0, 0) the sum is 0, so the pixel is blue: 0, 0, 255, 255. At (1, 0) it is 1,
                // so the strip's three bytes stay. The mask is 255 in both cases, because the
                // strip covers the pixel anyway.
                const uint8_t want[4] = {set ? uint8_t(0) : was[0], set ? uint8_t(0) : was[1],
                                         set ? uint8_t(255) : was[2], 255};
                wrong += std::memcmp(got, want, 4) != 0;
            }
        EXPECT_EQ(wrong, 0);
    }
    // A stencil alone beside a strip: its unset pixels stay zero, mask included.
    {
        const shared_ptr<IDOMGroup> g = group(
            {tilePath({rgbStrip(1), {0, 0, 100, 50}}),
             tilePath({rawImage(gray(), 100, 50, maskBits(100, 50), 1), {0, 50, 100, 50}, 100, 50, {}, nullptr, 0,
                       solid({0, 1, 0})})});
        walk(*merger(true), g);
        ASSERT_EQ(kids(g).size(), 1u);
        const Pixels px = mergedOf(kids(g)[0]);
        ASSERT_EQ(px.h, 100u);
        // Skips the strip: 50 rows of 100 pixels of 4 bytes are 20,000 bytes. The stencil's own
        // row 0 starts here, so x = 0 is set and x = 1 is not.
        const uint8_t* second = px.rows.data() + size_t(50) * 100 * 4;
        EXPECT_EQ(std::memcmp(second + 4, "\0\0\0\0", 4), 0) << "pixel (1, 50) is not set";
        const uint8_t green[4] = {0, 255, 0, 255};
        EXPECT_EQ(std::memcmp(second, green, 4), 0) << "pixel (0, 50) is set";
    }
    // A tile at 99.995 pixels starts at column 100.
    {
        // The position has to be rounded, not cut off: 99 would overlap the left tile by a column.
        // The error of 0.005 pixels is within the tolerance, unlike the 0.3 in the table above.
        // Masks are off, so the two tiles must meet without a gap.
        const Bytes left = pixels(100, 50, 3, 7), right = pixels(100, 50, 3, 8);
        const shared_ptr<IDOMGroup> g = group({tilePath({rawImage(rgb(), 100, 50, left), {0, 0, 100, 50}}),
                                               tilePath({rawImage(rgb(), 100, 50, right), {99.995, 0, 100, 50}})});
        walk(*merger(false), g);
        ASSERT_EQ(kids(g).size(), 1u);
        const Pixels px = mergedOf(kids(g)[0]);
        ASSERT_EQ(px.w, 200u);
        ASSERT_EQ(px.h, 50u);
        Bytes want;
        // The tiles lie side by side, so each merged row is 300 bytes of the left one followed by
        // 300 bytes of the right one.
        for (uint32_t y = 0; y < 50; ++y) {
            want.insert(want.end(), left.begin() + y * 300, left.begin() + (y + 1) * 300);
            want.insert(want.end(), right.begin() + y * 300, right.begin() + (y + 1) * 300);
        }
        EXPECT_TRUE(px.rows == want);
    }
    // 16-bit and 8-bit strips: the merged image is 16-bit, the 8-bit samples times 257.
    {
        // The deep strip has two bytes per sample, 100 bytes in all and 20 a row; the shallow one
        // has 50 bytes and 10 a row.
        const Bytes deep = pixels(10, 5, 1, 3, 2), shallow = pixels(10, 5, 1, 4);
        const shared_ptr<IDOMGroup> g = group({tilePath({rawImage(gray(), 10, 5, deep, 16), {0, 0, 10, 5}, 10, 5}),
                                               tilePath({rawImage(gray(), 10, 5, shallow), {0, 5, 10, 5}, 10, 5})});
        walk(*merger(false), g);
        ASSERT_EQ(kids(g).size(), 1u);
        const Pixels px = mergedOf(kids(g)[0]);
        EXPECT_EQ(px.bpc, 16u);
        Bytes want = deep;
        // Times 257 repeats the byte, as 0x12 becomes 0x1212. Both halves are equal, so the
        // expectation holds for either byte order.
        for (uint8_t v : shallow) {
            want.push_back(v);
            want.push_back(v);
        }
        EXPECT_TRUE(px.rows == want);
    }
}

TEST(ImageMerger, HugeRunsAndRefusals) {
    // Two tiles whose frames claim 60,000 x 60,000 pixels: the merged buffer
    // is refused with 6 before anything is read.
    auto claimed = [] {
        shared_ptr<IImageFrameWriter> writer;
        shared_ptr<IDOMImage> img =
            IDOMRawImage::create(session(), writer, rgb(), 60000, 60000, 8, 96, 96, 0, nullptr, nullptr);
        return img;
    };
    // Merged with a mask these would need 60,000 x 120,000 x 4 = 28.8 billion bytes, far beyond
    // what 32 bits can count.
    const shared_ptr<IDOMImage> a = claimed(), b = claimed();
    const shared_ptr<IDOMGroup> g = group({tilePath({a, {0, 0, 60000, 60000}, 60000, 60000}),
                                           tilePath({b, {0, 60000, 60000, 60000}, 60000, 60000})});
    EXPECT_EQ(caught([&] { walk(*merger(true), g); }).code, 6);
    // The refusal leaves the group as it was, with both tiles still in place.
    EXPECT_EQ(kids(g).size(), 2u);

    // A call with null inputs is refused with 16, as is creation without a root below.
    EXPECT_EQ(caught([&] {
                  shared_ptr<IDOMNode> out;
                  merger(true)->transform(out, nullptr, nullptr, true, CTransformState());
              }).code,
              16);
    EXPECT_EQ(caught([] { IImageMergerTransform::create(nullptr, nullptr); }).code, 16);
    // The abort ends the walk with 15 even though this group holds only solid paths and nothing to
    // merge.
    EXPECT_EQ(caught([] {
                  shared_ptr<IImageMergerTransform> t = IImageMergerTransform::create(root(), makeObject<CTestAbort>(1));
                  walk(*t, group({path(solid({1, 0, 0})), path(solid({0, 1, 0}))}));
              }).code,
              15);
}

}  // namespace
}  // namespace TulnOrvo::test
