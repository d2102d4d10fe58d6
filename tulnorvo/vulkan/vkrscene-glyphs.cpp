// Glyph runs of the scene build and the outline-font handler: every glyph is
// scan-converted once per font, size, linear matrix and style, cached, and
// placed at whole device pixels.
#include <cmath>
#include <cstring>

#include "cfffont.h"
#include "domfonttype3.h"
#include "domstroker.h"
#include "font_opentype.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kplhash.h"
#include "pdfobjects.h"
#include "vkrglyphs.h"
#include "vkrscene.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = kVkRGlyphsPlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }
[[noreturn]] void fail(int32_t code, int line = __builtin_LINE()) { KPL::throwKPLError(code, kPlace, line); }


// Identifies a font together with its face, so two faces of one font get separate keys. It goes
// into each glyph key and also indexes the cached CJK decisions. A font that cannot be hashed
// throws, as no cache entry could be told apart without it.
uint64_t fontKey(const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t faceIndex) {
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(font.get());
    uint64_t hash = 0;
    if (!hashable || !hashable->computeHash(hash))
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, u"Internal Error: Failed to hash a font");
    CVkRGlyphKey key;
    key.add64(hash);
    key.add32(faceIndex);
    return key.value();
}

// Halves away from zero, in 64 bits.
int64_t roundPixel(double v) { return int64_t(std::llround(v)); }

// A missing property, one that is not an integer and an integer other than 1 all count as false.
bool alphaIsShapeOf(const KPL::IDOMNode& node) {
    KPL::PValue v;
    return node.getProperty("AlphaIsShape", v) && v.getTag() == KPL::PValue::kInt && v.getInt() == 1;
}

}  // namespace

// Continues an existing key with the glyph's box and, if it has one, its name. Glyphs with the
// same index but different boxes or names therefore get separate cache entries.
uint64_t addGlyphBoxAndName(uint64_t key, const KPL::IDOMGlyph::Data& g) {
    const double box[4] = {g.bounds.x, g.bounds.y, g.bounds.width, g.bounds.height};
    KPL::hashData64(box, sizeof box, &key);
    if (g.glyphName) {
        const KPL::KPLSysString& name = g.glyphName->getName();
        KPL::hashData64(name.data(), uint32_t(name.size()), &key);
    }
    return key;
}

// --- Handlers ---------------------------------------------------------------------------

CVkRFontHandler::CVkRFontHandler(const KPL::shared_ptr<KPL::IKPLClassFactory>& factory, CVulkanRenderer& renderer)
    : m_factory(factory), m_renderer(renderer) {
    if (!m_factory) badArguments();
}

CVkRFontHandler::~CVkRFontHandler() = default;

void CVkRFontHandler::place(const KPL::shared_ptr<KPL::IDOMShape>& cached, int64_t x, int64_t y,
                            const KPL::shared_ptr<KPL::IDOMShape>& clip, std::vector<CVkRPlacedShape>& out) const {
    // Tile pixels: the offsets leave the page's frame here.
    const int64_t tx = x - m_originX, ty = y - m_originY;
    // Keeps the later casts to int32_t in range and leaves about a thousand million pixels of
    // headroom for adding the shape's own coordinates. A glyph placed beyond that is dropped
    // without an error.
    if (tx < INT32_MIN / 2 || tx > INT32_MAX / 2 || ty < INT32_MIN / 2 || ty > INT32_MAX / 2) return;
    if (cached->isEmpty()) return;
    // Pixel bounds can only be compared when both shapes have the same resolution; otherwise the
    // general path below is taken.
    if (clip->isRectangular() && clip->getResolution() == cached->getResolution()) {
        // Wholly inside a rectangular clip the glyph is the cached shape
        // itself: shared (scene items only read their shapes), it keeps its
        // hash for the vertex cache from one page to the next.
        const KPL::RectTmpl<int> b = cached->getPixelBounds(), c = clip->getPixelBounds();
        const int64_t x0 = int64_t(b.x) + tx, y0 = int64_t(b.y) + ty;
        // The far edges may touch. With bounds x 1 and width 8 at offset 100, the glyph spans 101
        // to 109 and fits a clip from 0 to 128. At offset 121 it spans 122 to 130 and has to be
        // cut. The sums are made in 64 bits so that they cannot wrap.
        if (x0 >= c.x && y0 >= c.y && x0 + b.width <= int64_t(c.x) + c.width &&
            y0 + b.height <= int64_t(c.y) + c.height) {
            out.push_back(CVkRPlacedShape{int32_t(tx), int32_t(ty), cached});
            return;
        }
    }
    // The cached shape is shared by every later use of the glyph, so cutting it in place would
    // damage them all. The clone is moved to the clip's frame before the two are intersected.
    KPL::shared_ptr<KPL::IDOMShape> shape = KPL::cloneAs<KPL::IDOMShape>(cached, m_factory.get());
    shape->offset(int32_t(tx), int32_t(ty));
    shape->intersect(clip);
    if (shape->isEmpty()) return;
    // Moves the cut shape back to its own frame, because the position travels separately in the
    // placed entry. Left out, the offset would be applied twice when the scene item is made.
    shape->offset(-int32_t(tx), -int32_t(ty));
    CVkRPlacedShape placed;
    placed.x = int32_t(tx);
    placed.y = int32_t(ty);
    placed.shape = shape;
    out.push_back(std::move(placed));
}

// Decides between the scan modes in renderGlyphs. The tests run in order: the document font kind,
// the Unicode ranges of the OS/2 table, then the language groups of CFF outlines. Missing or
// unreadable tables answer false, and errors thrown while reading them do too, except panics,
// which are passed on.
bool COpenTypeHandler::isCJKFont(const KPL::shared_ptr<KPL::IDOMFont>& font, uint32_t) {
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    KPL::shared_ptr<KPL::IDOMFontOpenType> openType = KPL::objectCast<KPL::IDOMFontOpenType>(font);
    if (!openType) return false;
    const int32_t kind = openType->getDocumentFontKind();
    if (kind == 4 || kind == 5) return true;
    KPL::shared_ptr<KPL::IFontOpenTypeTableAccessor> tables;
    try {
        // Face 0 whatever the run's face: the test is of the file.
        tables = openType->getFontOpenTypeTableAccessor(0);
    } catch (const KPL::IKPLError& e) {
        if (KPL::isPanic(e)) throw;
        return false;
    }
    if (!tables) return false;
    const uint32_t tag = KPL::Font::makeTag("OS/2");
    const uint32_t size = tables->getTableSize(tag, false);
    // A size of 0xFFFFFFFF is treated as no table. The upper limit of 65536 bytes bounds the
    // allocation made from a size the font file supplies.
    if (size == 0xFFFFFFFFu || size < 1 || size > 1u << 16) return false;
    std::vector<uint8_t> bytes(size);
    if (tables->tableCopy(bytes.data(), size, tag, false) != size) return false;
    KPL::Font::TTOS2Table os2;
    if (!os2.unpack(0, bytes.data(), size)) return false;
    // This answer is final: neither the Unicode ranges nor the CFF data are looked at afterwards.
    if (os2.panose[0] == 5) return false;
    const uint32_t ranges[4] = {os2.ulUnicodeRange1, os2.ulUnicodeRange2, os2.ulUnicodeRange3, os2.ulUnicodeRange4};
    static const char kCJKBits[] = "01234678;=AD";
    for (const char* c = kCJKBits; *c; ++c) {
        // Each character's code is itself the bit number across the four range words. The
        // character 0 has code 48, which selects bit 16 of ranges[1].
        const uint32_t bit = uint32_t(uint8_t(*c));
        if (ranges[bit / 32] & (1u << (bit % 32))) return true;
    }
    if (openType->getFontFormat() != KPL::eFontFormatCFF) return false;
    // CFF outlines: a CJK language group in one of the font DICTs.
    const uint32_t cffTag = KPL::Font::makeTag("CFF ");
    const uint32_t cffSize = tables->getTableSize(cffTag, false);
    if (cffSize == 0xFFFFFFFFu || cffSize == 0) return false;
    std::string cffBytes(cffSize, '\0');
    if (tables->tableCopy(reinterpret_cast<uint8_t*>(cffBytes.data()), cffSize, cffTag, false) != cffSize)
        return false;
    try {
        CCFFFont cff(m_factory.get());
        cff.init(TulnOrvo::IPDFString::create(cffBytes, false, false));
        if (!cff.isInitialised()) return false;
        // A font that is not CID-keyed is tested once, with index 0.
        const uint32_t n = cff.isCIDFont() ? cff.getNumFontDicts() : 1;
        // The index is passed on as a uint8_t, so larger counts would wrap round and are refused.
        if (n >= 256) return false;
        for (uint32_t i = 0; i < n; ++i)
            if (cff.usesLanguageGroup(uint8_t(i))) return true;
    } catch (const KPL::IKPLError& e) {
        // Any other error in the CFF data ends in the false below, so a damaged font is still
        // drawn, with the ordinary scan mode.
        if (KPL::isPanic(e)) throw;
    }
    return false;
}

void COpenTypeHandler::renderGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, const CTransformState& transform,
                                    const KPL::shared_ptr<KPL::IDOMShape>& clip, std::vector<CVkRPlacedShape>& out) {
    if (!glyphs || !clip) badArguments();
    if (!m_factory) fail(KPL::KPL_ERR_UNDEFINED);
    const KPL::CTransformMatrix<double>& m = transform.transform;
    KPL::CTransformMatrix<double> linear = m;
    // The translation is removed before hashing, so a run moved elsewhere on the page finds the
    // same cached glyphs. It comes back only when the final pixel position is worked out.
    linear.dx = linear.dy = 0;

    KPL::shared_ptr<KPL::IDOMFont> font = glyphs->getFont();
    if (!font) fail(KPL::KPL_ERR_INVALID_GLYPHS);
    const uint32_t face = uint32_t(glyphs->getFontIndex());
    const double em = glyphs->getFontRenderingEmSize();
    const int32_t simulations = glyphs->getStyleSimulations();
    const uint8_t sideways = glyphs->getIsSideways();
    const uint64_t fKey = fontKey(font, face);
    uint64_t start = 0;
    KPL::hashMatrix(linear, &start);
    // The run key collects what all glyphs of the run have in common: linear matrix, font and
    // face, em size, simulations and sideways flag. Each glyph then continues from it instead of
    // hashing these again.
    CVkRGlyphKey run(start);
    run.add64(fKey);
    run.addDouble(em);
    run.add32(uint32_t(simulations));
    run.add32(sideways);
    const uint64_t runKey = run.value();

    KPL::shared_ptr<KPL::IDOMFontSource> source = font->getFontSource();
    if (!source) fail(KPL::KPL_ERR_INVALID_GLYPHS);
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(m_factory.get());

    KPL::DOMGlyphDataVector records;
    glyphs->getGlyphs(records);
    out.clear();
    out.reserve(records.size());
    double penX = glyphs->getOriginX();
    const double penY = glyphs->getOriginY();
    auto& cjk = m_renderer.getCaches().glyphDecisions;
    // Minus one means undecided. The CJK test can read font tables, so it waits for the first
    // glyph missing from the cache; a run whose glyphs are all cached never makes it.
    int32_t scanMode = -1;
    for (const KPL::IDOMGlyph::Data& record : records) {
        KPL::IDOMGlyph::Data copy = record;
        double du = 0, dv = 0;
        // Without simulations the glyph's offsets are taken out of its matrix and added to the pen
        // position below, so differently offset copies share one shape. With simulations they stay
        // in the matrix, and through it in the key.
        if (simulations == 0) {
            du = copy.uOffset;
            dv = copy.vOffset;
            copy.uOffset = copy.vOffset = 0;
        }
        const KPL::CTransformMatrix<double> g =
            KPL::glyphPlacementMatrix(em, copy, KPL::PointTmpl<double>(0, 0), simulations, sideways != 0);
        CVkRGlyphKey glyph(runKey);
        glyph.add32(copy.glyphIndex);
        // The whole placement matrix goes into the key, so whatever changes the outline's
        // placement also changes the cache entry.
        for (int i = 0; i < 6; ++i) glyph.addDouble(g[i]);
        const uint64_t glyphKey = addGlyphBoxAndName(glyph.value(), copy);

        KPL::shared_ptr<KPL::IDOMShape> shape = m_renderer.findCachedShape(glyphKey);
        m_renderer.countGlyphShape(bool(shape));
        if (!shape) {
            KPL::shared_ptr<KPL::IDOMPathNode> outline;
            library->getGlyphOutline(outline, source, face, copy.glyphIndex);
            if (!outline) internal("Internal error: Path node is NULL");
            KPL::shared_ptr<KPL::IDOMPathGeometry> figures = outline->getGeometry();
            // An outline without geometry becomes a geometry with no figures, so such a glyph is
            // handled and cached like the others instead of failing.
            KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = KPL::IDOMPathGeometry::create(
                m_factory.get(), figures ? figures->getFigures() : KPL::DOMFigureVector(), g, KPL::eDOMFillNonZero);
            uint64_t hash = 0;
            auto* hashable = dynamic_cast<KPL::IDOMHashable*>(geometry.get());
            if (!hashable || !hashable->computeHash(hash)) internal("Internal Error: Could not hash geometry");
            if (scanMode < 0) {
                unsigned char flag = 0;
                // The decision is kept per font and face, beyond this run, as 0 or 1; it becomes
                // scan mode 1 or 2 below.
                if (!cjk.find(fKey, flag)) {
                    flag = isCJKFont(font, face) ? 1 : 0;
                    cjk.put(fKey, flag, 1);
                }
                scanMode = flag ? 2 : 1;
            }
            // Equal transformed outlines share one scan conversion.
            shape = m_renderer.getCachedShape(geometry, linear, scanMode);
            if (simulations == 2 || simulations == 3) {
                // The bold simulation strokes the outline with the fill, a
                // fiftieth of the em wide, as the run's path form does.
                KPL::shared_ptr<KPL::IDOMPathGeometry> stroke;
                if (!KPL::generateStrokeGeometry(stroke, geometry, linear, em * 0.02, 10.0, 1, 0.0, KPL::DOMDashArray(),
                                                 KPL::eDOMLineJoinMiter, KPL::eDOMLineCapFlat, KPL::eDOMLineCapFlat,
                                                 KPL::eDOMLineCapFlat, m_factory.get()) ||
                    !stroke)
                    internal("Internal Error: Unable to embolden a glyph");
                shape->unite(m_renderer.getCachedShape(stroke, linear, scanMode));
            }
            // The finished shape is stored, bold stroke included. The simulations are part of the
            // run key, so plain and bold forms of a glyph do not replace each other.
            m_renderer.getCaches().shapes.put(glyphKey, shape, 1);
        }
        // Offsets are fractions of the em, and a positive dv reduces y. With em 10, the pen at
        // (100, 200), du 0.5 and dv 0.2, the glyph lands at (105, 198) before the transform.
        const double px = penX + du * em, py = penY - dv * em;
        // Rounding applies to the transformed position only. The pen itself stays unrounded, so
        // the error stays within half a pixel per axis and does not build up along the run.
        const int64_t x = roundPixel(m.dx + px * m.xx + py * m.yx);
        const int64_t y = roundPixel(m.dy + px * m.xy + py * m.yy);
        place(shape, x, y, clip, out);
        // The pen moves on even if place dropped the glyph, or the rest of the run would shift. An
        // advance of 0.6 at em 10 moves it by 6.
        penX += record.advance * em;
    }
}

// --- The scene-build step ---------------------------------------------------------------

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::findCachedShape(uint64_t key) {
    KPL::shared_ptr<KPL::IDOMShape> shape;
    // Null tells the caller that the key is not cached. A stored null would look the same, which
    // is why it throws instead.
    if (!m_caches.shapes.find(key, shape)) return nullptr;
    if (!shape) throwVornInternalError("Internal Error: Null shape stored in cache", kVulkanRenderPlace, __LINE__);
    return shape;
}

KPL::shared_ptr<KPL::IDOMShape> CVulkanRenderer::getClipForGlyphs(const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs,
                                                                  const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                                                  const CTransformState& transform, int32_t scanMode,
                                                                  int32_t originX, int32_t originY) {
    if (!glyphs || !clip) badArguments();
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = glyphs->getClip();
    // Without a clip of its own the run gets the caller's shape itself, not a copy, so the result
    // must not be modified.
    if (!geometry) return clip;
    KPL::shared_ptr<KPL::IDOMShape> cut = getCachedShape(geometry, transform.transform, scanMode, originX, originY);
    cut->intersect(clip);
    return cut;
}

void CVulkanRenderer::addGlyphs(CVkRBuildSceneState& state, const CTransformState& transform,
                                const KPL::shared_ptr<KPL::IDOMShape>& clip,
                                const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs) {
    if (!state.scene || !clip || !glyphs) badArguments();
    if (glyphs->isInvisible() || glyphs->isUnpainted()) return;
    KPL::RectTmpl<double> bounds = glyphs->getBounds(true, true);
    if (bounds.isEmpty()) return;
    transform.transform.transformRect(bounds);
    // The clip is in tile pixels, so the transformed bounds have to leave the page's frame before
    // the two are intersected. With originX 512, a run starting at page x 600 starts at tile x 88.
    bounds.x -= state.originX;
    bounds.y -= state.originY;
    KPL::RectTmpl<double> clipBounds = clip->getBounds();
    bounds.intersect(clipBounds);
    if (bounds.isEmpty()) return;
    KPL::shared_ptr<KPL::IDOMBrush> fill = glyphs->getFill();
    if (!fill) return;
    // From here on the run's own state is used for the clip, the glyphs, the soft mask and the
    // paint.
    const CTransformState run = CTransformState::enterNode(transform, glyphs, true, true, true, true);
    KPL::shared_ptr<KPL::IDOMShape> narrowed = getClipForGlyphs(glyphs, clip, run, 0, state.originX, state.originY);
    if (narrowed->isEmpty()) return;

    std::unique_ptr<CVkRFontHandler> handler;
    if (KPL::objectCast<KPL::IDOMType3Font>(glyphs->getFont()))
        handler = std::make_unique<CType3Handler>(m_root, *this);
    else
        handler = std::make_unique<COpenTypeHandler>(m_root, *this);
    // Must come before renderGlyphs, since place subtracts this origin from each glyph position.
    handler->setOrigin(state.originX, state.originY);
    std::vector<CVkRPlacedShape> shapes;
    handler->renderGlyphs(glyphs, run, narrowed, shapes);
    // Returning here, before the soft mask and the flatness are set, means that a run with nothing
    // visible leaves those parts of the build state untouched.
    if (shapes.empty()) return;

    // Has to precede buildShapeList, because the flat-fill steps read state.softMask when they
    // create their items.
    addSoftMask(state, run, glyphs->getOpacityMask());
    KPL::PValue flatness;
    // A flatness that is not stored as a double is ignored. The value passes through float, so it
    // is cut to single precision.
    if (glyphs->getProperty("Flatness", flatness) && flatness.getTag() == KPL::PValue::kDouble)
        state.flatness = double(float(flatness.getDouble()));
    CVkRPaintParams paint;
    paint.blendMode = glyphs->getBlendMode();
    paint.alphaIsShape = alphaIsShapeOf(*glyphs) ? 1 : 0;
    paint.overprint = glyphs->getOverprint() ? 1 : 0;
    paint.overprintMode = glyphs->getOverprintMode() ? 1 : 0;
    paint.colourManagement = state.cmFirst;
    paint.opacity = glyphs->getOpacity();
    try {
        CVkRScene::buildShapeList(*this, state, run, shapes, fill, paint);
    } catch (...) {
        // The flatness belongs to this run only. It is reset on the error path as well as after
        // success, so that a caller which carries on with the same state does not apply it to the
        // next node.
        state.flatness = 0.0;
        throw;
    }
    state.flatness = 0.0;
}

}  // namespace TulnOrvo
