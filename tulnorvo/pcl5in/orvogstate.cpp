// The PCL5 graphics state (see orvopaint.h): transformations, paths, stroke
// parameters, colour, paint and font, and the brushes built from them.
#include <algorithm>
#include <cmath>

#include "domcolorspace.h"
#include "domgroup.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplobject.h"
#include "orvodevice.h"
#include "orvopaint.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Holds the painter's graphics state and builds the brushes its paint calls for. Setters record
// values and mark the fill or glyph brush stale, and the getters rebuild a stale brush on demand.
// The two age differently: the fill brush follows each change of the transformation, while the
// glyph brush keeps the one in force when colour, paint or font was last set. Pattern paint turns
// a cell image into a tiling brush, enlarging small cells first and sharing 8-bit results through
// the brush cache. A state needs a reset before use, which the create functions perform.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvogstate";

using Matrix = KPL::CTransformMatrix<double>;

// The caller passes its own line, so the error points at the check that failed.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// The GPU renderer draws a tiling pattern cell by cell: a cell of 8 x 8
// pixels over a page-sized fill is tens of thousands of marks. A tile of
// whole cells, up to kTileSide pixels a side, is drawn alike in far fewer.
constexpr int32_t kTileSide = 256;

// The cell image repeated kx times across and ky times down; null when the
// image cannot be read as 1-bit gray or 8-bit samples.
KPL::shared_ptr<KPL::IDOMImage> tiledCell(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                          int32_t kx, int32_t ky) {
    // Reads the whole cell, then writes a larger image row by row. A null result is no error:
    // patternBrush then carries on with the single cell.
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(f);
    if (!frame) return nullptr;
    const uint32_t w = frame->getWidth(), h = frame->getHeight(), bpc = frame->getBPC();
    const uint32_t channels = frame->getNumChannels();
    const uint32_t stride = frame->getRawBytesPerRow();
    // Accepts 1-bit images of one channel and 8-bit images of one to four, without extra channels.
    // The copying below relies on exactly these layouts.
    if (w == 0 || h == 0 || (bpc != 1 && bpc != 8) || (bpc == 1 && channels != 1) || channels == 0 ||
        channels > 4 || frame->hasExtraChannel())
        return nullptr;
    // Bytes that hold pixels in a row, without padding: a 1-bit row 10 pixels wide needs 2.
    const uint64_t need = bpc == 1 ? (uint64_t(w) + 7) / 8 : uint64_t(w) * channels;
    // A shorter stride would make the copy read past the row.
    if (stride < need) return nullptr;
    std::vector<uint8_t> cell(size_t(stride) * h);
    for (uint32_t y = 0; y < h; ++y) frame->readScanLine(cell.data() + size_t(y) * stride, stride);
    const uint32_t tw = w * uint32_t(kx), th = h * uint32_t(ky);
    const size_t row = bpc == 1 ? (size_t(tw) + 7) / 8 : size_t(tw) * channels;
    // Starts at zero because the 1-bit loop sets bits and does not clear them.
    std::vector<uint8_t> tile(row * th, 0);
    for (uint32_t y = 0; y < th; ++y) {
        // The remainder repeats the cell downwards: with h 8, tile row 19 copies cell row 3.
        const uint8_t* from = cell.data() + size_t(y % h) * stride;
        uint8_t* to = tile.data() + size_t(y) * row;
        if (bpc == 8) {
            // At 8 bits each pixel begins on a byte, so whole rows can be copied side by side.
            for (int32_t k = 0; k < kx; ++k) std::copy(from, from + need, to + size_t(k) * need);
            continue;
        }
        // A 1-bit cell need not end on a byte boundary, so pixels move one at a time.
        for (uint32_t x = 0; x < tw; ++x) {
            const uint32_t u = x % w;
            // Bits run from the high end. With w 10, x 13 reads pixel 3, bit 4 of the first byte,
            // and sets 0x04 in the tile's second byte.
            if ((from[u >> 3] >> (7 - (u & 7))) & 1) to[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
    KPL::shared_ptr<KPL::IInputStream> data =
        KPL::IInputStream::createFromMemory(f, tile.data(), int32_t(tile.size()), true, false);
    if (!data) return nullptr;
    return KPL::IDOMPCLImage::create(f, data, frame->getColorSpace(), uint8_t(bpc), tw, th, 1, 0);
}

// Compares by pointer, then by hash. A hash that cannot be computed counts as a difference, so the
// worst result is a brush rebuilt without need.
bool sameColor(const KPL::shared_ptr<KPL::IDOMColor>& a, const KPL::shared_ptr<KPL::IDOMColor>& b) {
    if (a.get() == b.get()) return true;
    if (!a || !b) return false;
    uint64_t x = 0, y = 0;
    return a->computeHash(x) && b->computeHash(y) && x == y;
}

// Tells whether two paint records would give the same brush, leaving colour to setColor.
bool samePaint(const Pcl5PaintRecord& a, const Pcl5PaintRecord& b) {
    if (a.kind != b.kind) return false;
    // Kinds other than the pattern paint the colour or white alike.
    if (a.kind != 4) return true;
    // The plain fields are compared before the images, so most differences are found without
    // hashing image data.
    if (a.bitsPerComponent != b.bitsPerComponent || a.width != b.width || a.height != b.height ||
        a.yResolution != b.yResolution || a.xResolution != b.xResolution || a.deviceResolution != b.deviceResolution ||
        a.pclUnit != b.pclUnit || a.rotation != b.rotation || a.referenceX != b.referenceX ||
        a.referenceY != b.referenceY)
        return false;
    if (a.image.get() == b.image.get()) return true;
    if (!a.image || !b.image) return false;
    uint64_t x = 0, y = 0;
    return a.image->computeHash(x) && b.image->computeHash(y) && x == y;
}

// The graphics state proper. m_fill and m_glyph may be used directly only while their stale flags
// are clear; other code has to go through the getters.
class CPcl5GraphicsState : public IPcl5GraphicsState {
public:
    // Leaves colour and path null; reset fills them in. Device and cache are held as plain
    // pointers, so both must outlive the state.
    CPcl5GraphicsState(KPL::IKPLClassFactory* factory, COrvoDevice* device, int32_t mode, Pcl5BrushCache* cache)
        : m_factory(factory), m_device(device), m_mode(mode), m_cache(cache) {}

    KPL::shared_ptr<IPcl5GraphicsState> clone() const override {
        KPL::shared_ptr<CPcl5GraphicsState> copy =
            KPL::makeObject<CPcl5GraphicsState>(m_factory.get(), m_device, m_mode, m_cache);
        // Gives the copy a valid colour and path before the fields are carried over.
        copy->reset();
        copy->m_transform = m_transform;
        copy->m_pageTransformation = m_pageTransformation;
        // The current path is cloned, so building on in one state does not alter the other. Saved
        // and clip paths, by contrast, are shared by pointer.
        copy->m_path = m_path ? m_path->clone() : nullptr;
        copy->m_stroke = m_stroke;
        copy->m_saved = m_saved;
        copy->m_clips = m_clips;
        copy->m_color = m_color;
        copy->m_paint = m_paint;
        copy->m_fill = m_fill;
        copy->m_glyph = m_glyph;
        // Brushes travel with their flags, so a copy of a state with fresh brushes does not
        // rebuild them.
        copy->m_fillStale = m_fillStale;
        copy->m_glyphStale = m_glyphStale;
        copy->m_glyphBasis = m_glyphBasis;
        copy->m_font = m_font;
        copy->m_fontMatrix = m_fontMatrix;
        return copy;
    }
    int32_t getMode() const override { return m_mode; }
    void setMode(int32_t mode) override { m_mode = mode; }
    // Returns to the starting transformation, colour, paint and an empty path. The mode, font and
    // font matrix stay as they are.
    void reset() override {
        m_transform = kTransformation;
        m_pageTransformation = kPageTransformation;
        // The dash array and its mode stay.
        Pcl5StrokeParams stroke;
        // Moved out first, since the assignment to m_stroke below would otherwise discard it.
        stroke.dashArray = std::move(m_stroke.dashArray);
        stroke.dashMode = m_stroke.dashMode;
        m_stroke = std::move(stroke);
        m_color = KPL::IDOMColor::createWith1Component(m_factory.get(),
                                                       KPL::IDOMColorSpaceDeviceGray::create(m_factory.get()), 1.0, 0.0);
        if (!m_color) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        m_paint = Pcl5PaintRecord();
        m_path = IPcl5Path::create(m_factory.get());
        m_saved.clear();
        m_clips.clear();
        // The old brush objects stay in their fields but are not handed out again, as both are now
        // marked stale.
        m_fillStale = m_glyphStale = true;
        // Has to follow the assignment of m_transform above, so that the glyph basis starts from
        // the reset value.
        m_glyphBasis = m_transform;
    }
    // Built on first use and kept until colour, paint or transformation changes. Callers receive
    // the stored object, so they should clone it before altering it.
    KPL::shared_ptr<KPL::IDOMBrush> getFillBrush() override {
        if (m_fillStale) {
            m_fill = build(m_transform, true);
            m_fillStale = false;
        }
        return m_fill;
    }
    // A given brush stands until the next change marks the fill stale; null asks for one built
    // from the paint.
    void setFillBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) override {
        m_fill = brush;
        m_fillStale = !brush;
    }
    // Like the fill brush, but built under the font matrix and the remembered basis, and without a
    // white ground behind 1-bit patterns.
    KPL::shared_ptr<KPL::IDOMBrush> getGlyphBrush() override {
        if (m_glyphStale) {
            Matrix m = Matrix::product(m_fontMatrix, m_glyphBasis);
            // Negating the second row turns the em's y axis over before the pattern is laid.
            m.yx = -m.yx;
            m.yy = -m.yy;
            m_glyph = build(m, false);
            m_glyphStale = false;
        }
        return m_glyph;
    }
    void setColor(const KPL::shared_ptr<KPL::IDOMColor>& color) override {
        if (!color) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!sameColor(color, m_color)) m_fillStale = m_glyphStale = true;
        m_color = color;
        // Runs even for an equal colour: setting it again under a new transformation must still
        // move the glyph brush's basis.
        takeGlyphBasis();
    }
    KPL::shared_ptr<KPL::IDOMColor> getColor() const override { return m_color; }
    // An equal record keeps the brushes, though the glyph basis is taken again as in setColor.
    void setPaint(const Pcl5PaintRecord& paint) override {
        if (!samePaint(paint, m_paint)) m_fillStale = m_glyphStale = true;
        m_paint = paint;
        takeGlyphBasis();
    }
    const Pcl5PaintRecord& getPaint() const override { return m_paint; }
    // Handed out for direct change; no brush depends on stroke parameters, so no flag is needed.
    Pcl5StrokeParams& getStrokeParams() override { return m_stroke; }
    // Returns the live path and not a copy, so additions by the caller change the state. Throws
    // when there is none.
    Path getPath() const override {
        if (!m_path) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_path;
    }
    void setPath(const Path& path) override {
        if (!path) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_path = path;
    }
    // Puts a new object in place instead of emptying the old one, which a saved or clip list may
    // still hold.
    void newPath() override { m_path = IPcl5Path::create(m_factory.get()); }
    KPL::shared_ptr<CPcl5Font> getFont() const override {
        if (!m_font) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_font;
    }
    const Matrix& getFontMatrix() const override { return m_fontMatrix; }
    // Fonts compare by pointer. The fill brush does not depend on the font and stays valid.
    void setFont(const KPL::shared_ptr<CPcl5Font>& font, const Matrix& fontMatrix) override {
        if (!font) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (font.get() != m_font.get() || !(fontMatrix == m_fontMatrix)) m_glyphStale = true;
        m_font = font;
        m_fontMatrix = fontMatrix;
        takeGlyphBasis();
    }
    KPL::PointTmpl<double> transformPoint(double x, double y, bool vector) const override {
        return vector ? m_transform.transformVector({x, y}) : m_transform.transform({x, y});
    }
    // Solves the 2 by 2 system directly. A transformation that cannot be inverted gives (0, 0)
    // rather than an error.
    KPL::PointTmpl<double> inverseTransformPoint(double x, double y, bool vector) const override {
        const Matrix& t = m_transform;
        const double det = t.xx * t.yy - t.xy * t.yx;
        if (det == 0) return {0, 0};
        // A vector has no position, so the translation is left in place for it. With scales 2 and
        // 4 and translation (10, 20), the point (14, 28) gives (2, 2), while the vector (14, 28)
        // gives (7, 7).
        if (!vector) {
            x -= t.dx;
            y -= t.dy;
        }
        return {(t.yy * x - t.yx * y) / det, (t.xx * y - t.xy * x) / det};
    }
    const Matrix& getTransform() const override { return m_transform; }
    // Marks the fill brush alone as stale; the glyph brush waits for the next setColor, setPaint
    // or setFont.
    void setTransform(const Matrix& m) override {
        if (!(m == m_transform)) m_fillStale = true;
        m_transform = m;
    }
    // The new matrix applies to points before the existing transformation.
    void concatTransform(const Matrix& m) override { setTransform(Matrix::product(m, m_transform)); }
    // The full way from user space to the page, whereas getPageTransformation returns its last
    // step alone.
    Matrix getPageTransform() const override { return Matrix::product(m_transform, m_pageTransformation); }
    const Matrix& getPageTransformation() const override { return m_pageTransformation; }
    // Stores the pointer without cloning, so a path changed after the push changes on the stack
    // too.
    void pushPath(const Path& path) override { m_saved.push_back(path); }
    Path popPath() override {
        // An empty stack gives null, which callers must check for.
        if (m_saved.empty()) return nullptr;
        Path p = m_saved.back();
        m_saved.pop_back();
        return p;
    }
    Path topPath() const override { return m_saved.empty() ? nullptr : m_saved.back(); }
    std::vector<Path> getSavedPaths() const override { return m_saved; }
    // A live list that callers edit in place. The device's text code compares it with its own copy
    // to see when a run must end.
    std::vector<Path>& clipPaths() override { return m_clips; }
    KPL::shared_ptr<KPL::IDOMBrush> patternBrush(const Matrix& t, bool background) override;

private:
    // The glyph brush is made under the transformation of the moment its
    // colour, paint or font was last set; a later transformation leaves it.
    void takeGlyphBasis() {
        if (m_glyphBasis == m_transform) return;
        // The stale flag goes with the new basis; without it getGlyphBrush would return a brush
        // laid under the old one.
        m_glyphBasis = m_transform;
        m_glyphStale = true;
    }
    // The brush of the paint under the matrix.
    KPL::shared_ptr<KPL::IDOMBrush> build(const Matrix& t, bool background) {
        if (!m_device) pcl5Fail("Internal Error: Missing device", kPlace, __LINE__);
        // Kind 0 paints the current colour and kind 4 the pattern; other kinds paint white.
        if (m_paint.kind == 0) return m_device->painter().getSolidColorBrush(m_color);
        if (m_paint.kind == 4) return patternBrush(t, background);
        return m_device->whiteBrush();
    }

    KPL::shared_ptr<KPL::IKPLClassFactory> m_factory;
    COrvoDevice* m_device;
    int32_t m_mode;
    Matrix m_transform = kTransformation, m_pageTransformation = kPageTransformation;
    Path m_path;
    std::vector<Path> m_saved, m_clips;
    Pcl5StrokeParams m_stroke;
    KPL::shared_ptr<KPL::IDOMBrush> m_fill, m_glyph;
    bool m_fillStale = true, m_glyphStale = true;
    // The transformation the glyph brush is laid under; it may lag behind m_transform.
    Matrix m_glyphBasis = kTransformation;
    KPL::shared_ptr<KPL::IDOMColor> m_color;
    Pcl5PaintRecord m_paint;
    KPL::shared_ptr<CPcl5Font> m_font;
    Matrix m_fontMatrix;
    // May be null, in which case pattern brushes are built anew.
    Pcl5BrushCache* m_cache;
};

// Builds the tiling brush for the current pattern as seen from the space of t. The background flag
// puts white behind the cells of 1-bit patterns.
KPL::shared_ptr<KPL::IDOMBrush> CPcl5GraphicsState::patternBrush(const Matrix& t, bool background) {
    if (!m_device) pcl5Fail("Internal Error: Missing device", kPlace, __LINE__);
    const Pcl5PaintRecord& p = m_paint;
    // A pattern without cells paints nothing a white brush would not.
    if (!p.image || p.width <= 0 || p.height <= 0 || p.xResolution <= 0 || p.yResolution <= 0)
        return m_device->whiteBrush();
    // Whole device pixels per pattern pixel, at least 1: 600 over 300 gives 2, while 600 over 400
    // is cut to 1.
    const double sx = std::max(1, p.deviceResolution / p.xResolution);
    const double sy = std::max(1, p.deviceResolution / p.yResolution);
    double degrees = std::fmod(double(p.rotation), 360.0);
    // Brings the angle into 0 to 360: -90 becomes 270, and 450 has already become 90.
    if (degrees < 0) degrees += 360;
    double cs = std::cos(degrees * M_PI / 180), sn = std::sin(degrees * M_PI / 180);
    // Quarter turns take exact values, since the computed cosine of 90 degrees is a tiny non-zero
    // number that would skew the cells slightly. The entry for q 4 catches angles just below 360.
    for (int q = 0; q <= 4; ++q) {
        if (std::fabs(degrees - 90.0 * q) < 1e-6) {
            const double c4[] = {1, 0, -1, 0, 1}, s4[] = {0, 1, 0, -1, 0};
            cs = c4[q];
            sn = s4[q];
        }
    }
    Matrix inverse = t;
    // A matrix that cannot be inverted is used as it stands.
    if (!inverse.invert()) inverse = t;
    // Turns the cell, scales it to device pixels, then moves it to the reference point.
    const Matrix placed = Matrix::product(Matrix::product(Matrix(cs, sn, -sn, cs, 0, 0), Matrix(sx, 0, 0, sy, 0, 0)),
                                          Matrix(1, 0, 0, 1, p.referenceX, p.referenceY));
    // Appending the inverse cancels t when the brush is used under it, so the pattern stays
    // anchored at its reference point whatever the transformation.
    const Matrix pattern = Matrix::product(placed, inverse);
    uint64_t key = 0;
    // The key holds the matrix and the image hash but neither colour nor background, so patterns
    // painted in the current colour must stay out of the cache.
    const bool cached = p.bitsPerComponent == 8 && m_cache;
    if (cached) {
        uint64_t imageHash = 0;
        if (!p.image->computeHash(imageHash)) {
            KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
            e.setParameterUTF8(0, "Unable to calculate pattern image hash");
            throw e;
        }
        // Both hashes go into one key: the same image under another matrix is a different brush.
        KPL::hashMatrix(pattern, &key);
        KPL::hashValue64(imageHash, &key);
        KPL::shared_ptr<KPL::IDOMBrush> brush;
        if (m_cache->find(key, brush)) return brush;
    }
    KPL::IKPLClassFactory* f = m_factory.get();
    KPL::shared_ptr<KPL::IDOMImage> image = p.image;
    int32_t width = p.width, height = p.height;
    // A width of 8 gives 32 copies and 100 gives 2, while 300 stays at 1.
    const int32_t kx = std::max(1, kTileSide / width), ky = std::max(1, kTileSide / height);
    if (kx > 1 || ky > 1) {
        if (KPL::shared_ptr<KPL::IDOMImage> tiled = tiledCell(f, p.image, kx, ky)) {
            image = tiled;
            // Grows with the image, so each pattern pixel keeps its size and the matrix needs no
            // change.
            width *= kx;
            height *= ky;
        }
    }
    const KPL::RectTmpl<double> cell(0, 0, width, height);
    KPL::shared_ptr<KPL::IDOMBrush> content;
    // An 8-bit image brings its own colours; otherwise the image is a mask through which the
    // current colour is painted.
    if (p.bitsPerComponent == 8)
        content = KPL::IDOMImageBrush::create(f, image, KPL::RectTmpl<double>(0, 0, -1, -1), cell, Matrix(), 1.0f, 0,
                                              {}, nullptr, nullptr);
    else
        content = KPL::IDOMMaskedBrush::create(f, image, m_device->painter().getSolidColorBrush(m_color),
                                               KPL::RectTmpl<double>(0, 0, -1, -1), cell, Matrix(), 1.0f, {}, nullptr,
                                               nullptr);
    if (!content) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, Matrix(), nullptr);
    if (!group) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    // Lays one rectangle of the size of the tile into the group, above those added before.
    auto addRect = [&](const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
        KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
            f, KPL::IDOMPathGeometry::createFromRect(f, cell, true, Matrix()), brush, Matrix(), nullptr, 1.0f,
            KPL::kDOMBlendModeNormal, 0);
        if (!node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        group->appendChild(node);
    };
    // White has to go in before the content, or it would cover the pattern. getFillBrush asks for
    // it and getGlyphBrush does not.
    if (p.bitsPerComponent != 8 && background) addRect(m_device->whiteBrush());
    addRect(content);
    // The steps equal the tile's width and height, so neighbouring tiles meet without gap or
    // overlap.
    KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMTilingPatternBrush::create(
        f, group, cell, 1, nullptr, float(width), float(height), 1, pattern);
    if (!brush) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    m_device->painter().notePatternBrushMade();
    // Added once the brush is complete, so a failure above leaves no entry behind.
    if (cached) m_cache->add(key, brush, 1);
    return brush;
}

}  // namespace

// Returns a raw pointer that carries one reference, which the caller must release or attach. The
// state is already reset.
IPcl5GraphicsState* pcl5_gstate_create(KPL::IKPLClassFactory* factory, COrvoDevice* device, int32_t mode,
                                       Pcl5BrushCache* cache) {
    if (!factory || !device) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPcl5GraphicsState> state = KPL::makeObject<CPcl5GraphicsState>(factory, device, mode, cache);
    state->reset();
    return state.detach();
}

KPL::shared_ptr<IPcl5GraphicsState> pcl5_gstate_create_shared(KPL::IKPLClassFactory* factory, COrvoDevice* device,
                                                              int32_t mode, Pcl5BrushCache* cache) {
    // attach takes over the reference that detach gave up; adding another would keep the state
    // alive for good.
    return KPL::shared_ptr<IPcl5GraphicsState>::attach(pcl5_gstate_create(factory, device, mode, cache));
}

}  // namespace TulnOrvo
