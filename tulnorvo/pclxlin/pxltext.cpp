// The PCL XL text operators and the character attributes of the graphics
// state: a string becomes one DOM glyph run where one run can place it, else
// one run per character, each wrapped for its raster operation and put under
// the page's clips.
#include <cmath>

#include "domcolor.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "glyphsclusters.h"
#include "kplerror.h"
#include "kplhash.h"
#include "pxlparser.h"
#include "pxlrop.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Turns text operators into glyph runs on the page or outlines in the current path, working on the
// graphics state at the top of the stack. The attribute operators only store values there, which
// later text picks up. opText and opTextPath collect codes and spacing, settle the font and hand
// over to showText, opText by way of an emboldened font where a bold value applies. showText calls
// itself with single codes when one run can't place the string; each call moves the current point,
// which is how the next character finds its place. While scanning, the operators do nothing.
const char* const kPlace = "tulnorvo\\pclxlin\\pxltext";

enum : uint32_t {
    kCharAngle = 0xA1, kCharScale = 0xA4, kCharShear = 0xA5, kTextData = 0xAB, kCharSubModeArray = 0xAC,
    kWritingMode = 0xAD, kXSpacingData = 0xAF, kYSpacingData = 0xB0, kCharBold = 0xB1,
};

using Point = KPL::PointTmpl<double>;
using Matrix = KPL::CTransformMatrix<double>;

constexpr int32_t kGroupNode = 6;

std::vector<double> toVector(const KPL::CKPLVector<double, 1>& values) {
    return std::vector<double>(values.begin(), values.end());
}

// Element i of a spacing array; error 17 where the array is shorter than the text.
double spacingAt(const std::vector<double>& values, size_t i) {
    // Raised only when the missing element is reached, so with character-by-character placing the
    // characters before it have already been handled.
    if (i >= values.size()) KPL::throwKPLError(KPL::KPL_ERR_VECTOR_ACCESS, kPlace, __LINE__);
    return values[i];
}

// The rotation of a character angle in degrees, quarter turns exact.
void rotationOf(double angle, double& s, double& c) {
    const double twoPi = 2 * M_PI;
    // The sign turns round: a character angle of 90 gives -pi/2, wrapped to 3pi/2, so s is -1 and
    // c is 0.
    double u = -angle / 180 * M_PI;
    // The angle is at most a turn either way: each loop runs once at most.
    while (u >= twoPi) u -= twoPi;
    while (u < 0) u += twoPi;
    // Near a quarter turn the values are set outright, since sin and cos of a rounded pi leave
    // tiny remainders that would keep upright text from having an exact matrix.
    if (std::fabs(u) < 1e-6) {
        s = 0, c = 1;
    } else if (std::fabs(u - M_PI / 2) < 1e-6) {
        s = 1, c = 0;
    } else if (std::fabs(u - M_PI) < 1e-6) {
        s = 0, c = -1;
    } else if (std::fabs(u - 3 * M_PI / 2) < 1e-6) {
        s = -1, c = 0;
    } else {
        s = std::sin(u), c = std::cos(u);
    }
}

}  // namespace

#define PXL_RAISE(stream, text) (stream).raise((text), __LINE__)

// --- Character attributes ----------------------------------------------------------

void CPxlParser::opCharAttribute(CPxlStream& stream, bool scanning, uint32_t tag) {
    if (scanning) return;
    switch (tag) {
        case 0x64: {
            const double v = m_attributes.getRealAttribute(stream, kCharAngle);
            // An angle that is no number is refused like one out of range.
            if (!(v >= -360 && v <= 360)) PXL_RAISE(stream, "SetCharAngle: IllegalAttributeValue(CharAngle)");
            top(stream, "SetCharAngle: IllegalOperatorSequence").charAngle = v;
            checkUnused("SetCharAngle", stream);
            break;
        }
        case 0x65: {
            const Point v = m_attributes.getXYAttribute(stream, kCharScale);
            top(stream, "SetCharScale: IllegalOperatorSequence").charScale = v;
            checkUnused("SetCharScale", stream);
            break;
        }
        case 0x66: {
            const Point v = m_attributes.getXYAttribute(stream, kCharShear);
            top(stream, "SetCharShear: IllegalOperatorSequence").charShear = v;
            checkUnused("SetCharShear", stream);
            break;
        }
        case 0x56: {
            const uint64_t v = m_attributes.getUIntAttribute(stream, kWritingMode);
            CPxlGraphicsState& gs = top(stream, "SetCharAttributes: IllegalOperatorSequence");
            // Only 0 and 1 are accepted; 1 makes showText place a string character by character.
            if (v > 1) PXL_RAISE(stream, "SetCharAttributes: IllegalAttributeValue");
            gs.writingMode = int32_t(v);
            checkUnused("SetCharAttributes", stream);
            break;
        }
        case 0x7D: {
            const double v = m_attributes.getRealAttribute(stream, kCharBold);
            // Put as a negation so that a NaN is refused too.
            if (!(v >= 0 && v <= 1)) PXL_RAISE(stream, "SetCharBoldValue: IllegalAttributeValue(CharBoldValue)");
            top(stream, "SetCharBoldValue: IllegalOperatorSequence").boldValue = v;
            checkUnused("SetCharBoldValue", stream);
            break;
        }
        // Takes whatever tag is not listed above, so the caller must send no others here but the
        // sub-mode operator.
        default: {
            const KPL::CKPLVector<unsigned int, 1> values = m_attributes.getUIntArrayAttribute(stream, kCharSubModeArray);
            CPxlGraphicsState& gs = top(stream, "SetCharSubMode: IllegalOperatorSequence");
            uint32_t m = 0;
            // The entries are merged by OR: an empty array gives 0, {0, 1} gives 1, and an entry
            // of 2 sets a higher bit and is refused.
            for (unsigned int v : values) m |= v;
            if (m > 1) PXL_RAISE(stream, "SetCharSubMode: IllegalAttributeValue");
            gs.subMode = m;
            checkUnused("SetCharSubMode", stream);
            break;
        }
    }
}

// --- Text --------------------------------------------------------------------------

CPxlBoldKey CPxlBoldKey::make(const void* font, const void* symbolSet, double size, double bold) {
    CPxlBoldKey key;
    key.font = font;
    key.symbolSet = symbolSet;
    key.size = size;
    key.bold = bold;
    // The font and symbol set count by address, not by content, so equal fonts held in two objects
    // get different keys.
    const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(font));
    const uint64_t set = uint64_t(reinterpret_cast<uintptr_t>(symbolSet));
    uint32_t pc = 0, pb = 0;
    KPL::hashLittle2(&address, sizeof address, &pc, &pb);
    // The two 32-bit results form one 64-bit value, into which the other three parts are then
    // mixed in a fixed order; changing that order changes the hash.
    key.hash = (uint64_t(pb) << 32) | pc;
    KPL::hashValue64(set, &key.hash);
    KPL::hashValue64(size, &key.hash);
    KPL::hashValue64(bold, &key.hash);
    return key;
}

void CPxlParser::getTextFont(CPxlStream& stream, KPL::shared_ptr<IPxlFont>& font, double& size,
                             KPL::shared_ptr<IBuiltInSymbolSet>& set) {
    // Reads the top of the stack directly, so it must not be empty; both callers go through top()
    // first.
    const CPxlGraphicsState& gs = m_gsStack.back();
    font = gs.font;
    size = gs.charSize;
    set = gs.symbolSet;
    // A font in the state is returned with its size and set as they are, even a size of 0, for
    // which showText then draws nothing. The defaults below apply only when no font is set.
    if (font) return;
    font = findBuiltInFont("Courier");
    if (size == 0) {
        const double pointsPerMeasure[] = {72.0, 72.0 / 25.4, 72.0 / 254.0};
        if (m_measure < 0 || m_measure > 2) PXL_RAISE(stream, "text: InternalError: Invalid measure");
        const double units = m_unitsPerMeasure[1];
        // Twelve points in user units: with measure 0 and 600 units per measure, 12 * 600 / 72 is
        // 100. If no units are known, 12 is used as it stands.
        size = units == 0 ? 12 : 12 * units / pointsPerMeasure[m_measure];
    }
    if (!set) IBuiltInSymbolSet::create(set, 277);
}

void CPxlParser::opText(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    const KPL::CKPLVector<unsigned int, 1> data = m_attributes.getUIntArrayAttribute(stream, kTextData);
    std::vector<uint32_t> codes(data.begin(), data.end());
    std::vector<double> xs, ys;
    if (m_attributes.hasAttribute(kXSpacingData)) xs = toVector(m_attributes.getArrayAttribute(stream, kXSpacingData));
    if (m_attributes.hasAttribute(kYSpacingData)) ys = toVector(m_attributes.getArrayAttribute(stream, kYSpacingData));
    checkUnused("Text", stream);
    CPxlGraphicsState& gs = top(stream, "Text: IllegalOperatorSequence");
    KPL::shared_ptr<IPxlFont> font;
    KPL::shared_ptr<IBuiltInSymbolSet> set;
    double size = 0;
    getTextFont(stream, font, size, set);
    // Reached only if the state has no font and the lookup of the fallback found none either.
    if (!font) PXL_RAISE(stream, "Text: NoCurrentFont");
    if (gs.boldValue != 0 && !font->isBitmap()) {
        showEmboldenedText(stream, font, set, size, codes, xs, ys);
        return;
    }
    // Character scale does not apply to bitmap fonts, which also skip the emboldening above. Angle
    // and shear still do, as showText takes them from the state.
    const Point scale = font->isBitmap() ? Point(1, 1) : gs.charScale;
    showText(stream, font, set, size, codes, xs, ys, scale, false);
}

void CPxlParser::showEmboldenedText(CPxlStream& stream, const KPL::shared_ptr<IPxlFont>& font,
                                    const KPL::shared_ptr<IBuiltInSymbolSet>& set, double size,
                                    const std::vector<uint32_t>& codes, const std::vector<double>& xs,
                                    const std::vector<double>& ys) {
    CPxlGraphicsState& gs = top(stream, "Text: IllegalOperatorSequence");
    if (!font) PXL_RAISE(stream, "Text: NoCurrentFont");
    // The same test as in showText, made here so that no emboldened font is built for text that
    // draws nothing.
    if (codes.empty() || size == 0) return;
    // Must come before the DOM font is fetched, whose address goes into the key.
    if (font->isDownloaded()) font->complete();
    int32_t face = 0;
    KPL::shared_ptr<KPL::IDOMFont> dom = font->getDOMFont(m_fontGeneration, face);
    // The sub-mode is not part of the key: one emboldened font serves both, and the mode goes
    // along with each character added below.
    const CPxlBoldKey key = CPxlBoldKey::make(dom.get(), set.get(), size, gs.boldValue);
    KPL::shared_ptr<IPxlFont> bold = findEmboldenedFont(key);
    if (!bold) {
        bold = CPxlEmboldenedFont::create(m_root, font, set, m_fontGeneration, size, gs.boldValue);
        // The hint is the end of the range of equal keys, so the ordered container need not search
        // for the place again.
        m_emboldenedFonts.emplace_hint(m_emboldenedFonts.upper_bound(key), key, bold);
    }
    const uint8_t mode = uint8_t(gs.subMode);
    const KPL::CKPLBuffer modeByte(&mode, 1);
    // The characters have to be in the font before showText asks it whether it has all the glyphs.
    for (uint32_t code : codes) bold->addChar(m_fontGeneration, code, modeByte);
    // The size was already given to the emboldened font when it was created, so the run is set at
    // 1.0, and since characters were added under their own codes, the identity set replaces the
    // original one.
    showText(stream, bold, m_identitySymbolSet, 1.0, codes, xs, ys, gs.charScale, false);
}

void CPxlParser::opTextPath(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    const KPL::CKPLVector<unsigned int, 1> data = m_attributes.getUIntArrayAttribute(stream, kTextData);
    std::vector<uint32_t> codes(data.begin(), data.end());
    std::vector<double> xs, ys;
    if (m_attributes.hasAttribute(kXSpacingData)) xs = toVector(m_attributes.getArrayAttribute(stream, kXSpacingData));
    if (m_attributes.hasAttribute(kYSpacingData)) ys = toVector(m_attributes.getArrayAttribute(stream, kYSpacingData));
    checkUnused("TextPath", stream);
    CPxlGraphicsState& gs = top(stream, "Text: IllegalOperatorSequence");
    KPL::shared_ptr<IPxlFont> font;
    KPL::shared_ptr<IBuiltInSymbolSet> set;
    double size = 0;
    getTextFont(stream, font, size, set);
    if (!font) PXL_RAISE(stream, "Text: NoCurrentFont");
    // Unlike opText, the path takes the plain font whatever the bold value, and the character
    // scale applies to bitmap fonts as well.
    showText(stream, font, set, size, codes, xs, ys, gs.charScale, true);
}

void CPxlParser::appendGlyphRunOutlines(CPxlStream& stream, const KPL::shared_ptr<KPL::IDOMGlyphs>& run,
                                        const KPL::CTransformMatrix<double>& matrix) {
    KPL::IKPLClassFactory* f = m_root.get();
    if (!f) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    KPL::DOMGlyphDataVector glyphs;
    run->getGlyphs(glyphs);
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(f);
    // The outlines are drawn from the font's data, so a run whose font offers no such source is an
    // error, not an empty path.
    KPL::shared_ptr<KPL::IDOMFontSource> source = KPL::dynamicCast<KPL::IDOMFontSource>(run->getFont());
    if (!source) KPL::throwKPLError(KPL::KPL_ERR_INVALID_GLYPHS, kPlace, __LINE__);
    double x = run->getOriginX();
    const double y0 = run->getOriginY(), e = run->getFontRenderingEmSize();
    const bool sideways = run->getIsSideways() != 0;
    for (const KPL::IDOMGlyph::Data& glyph : glyphs) {
        KPL::shared_ptr<KPL::IDOMPathNode> outline;
        library->getGlyphOutline(outline, source, uint32_t(run->getFontIndex()), glyph.glyphIndex);
        const double tx = x + e * glyph.uOffset, ty = y0 - e * glyph.vOffset;
        // Outlines are in em units with y upwards, so y is flipped: at em size 10 and origin 0,
        // (0.5, 0.7) goes to (5, -7). Sideways also swaps the axes, which gives (-7, -5). The
        // caller's matrix is applied after this one.
        const Matrix G = sideways ? Matrix(0, -e, -e, 0, tx, ty) : Matrix(e, 0, 0, -e, tx, ty);
        appendOutlineToPath(outline, Matrix::product(G, matrix), stream);
        // The pen moves by the advance alone; the offsets shift a single glyph and do not carry
        // over to the next.
        x += e * glyph.advance;
    }
}

void CPxlParser::appendOutlineToPath(const KPL::shared_ptr<KPL::IDOMPathNode>& outline,
                                     const KPL::CTransformMatrix<double>& matrix, CPxlStream& stream) {
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = outline ? outline->getGeometry() : nullptr;
    // A glyph without figures, such as a space, adds nothing and leaves the current point where it
    // is.
    if (!geometry || geometry->getNumFigures() == 0) return;
    CPxlGraphicsState& gs = m_gsStack.back();
    // Taken before the first figure, whose moveTo replaces the current point.
    const Point start = gs.path.getCurrentPoint(gs.ctm);
    KPL::IKPLClassFactory* f = m_root.get();
    for (const KPL::shared_ptr<KPL::IDOMPathFigure>& figure : geometry->getFigures()) {
        if (!figure) continue;
        // Follows the end of the last segment, because a quadratic segment does not hold its own
        // start point and needs it for the conversion to cubic.
        Point at = figure->getStartPoint();
        gs.path.moveTo(at, matrix);
        for (const KPL::shared_ptr<KPL::IDOMPathSegment>& segment : figure->getSegments()) {
            KPL::shared_ptr<KPL::IDOMPolyBezierSegment> cubic = KPL::dynamicCast<KPL::IDOMPolyBezierSegment>(segment);
            if (KPL::shared_ptr<KPL::IDOMPolyQuadraticBezierSegment> quadratic =
                    KPL::dynamicCast<KPL::IDOMPolyQuadraticBezierSegment>(segment)) {
                quadratic->convertToCubic(cubic, f, at);
            }
            if (KPL::shared_ptr<KPL::IDOMPolyLineSegment> line = KPL::dynamicCast<KPL::IDOMPolyLineSegment>(segment)) {
                for (const Point& p : line->getPoints()) gs.path.lineTo(p, matrix);
            } else if (cubic) {
                const auto& points = cubic->getPoints();
                // Three points make one curve, so seven points give two and the last is left out.
                // Adding to i rather than subtracting from the size keeps an empty list from
                // wrapping round.
                for (size_t i = 0; i + 2 < points.size(); i += 3)
                    gs.path.curveTo(points[i], points[i + 1], points[i + 2], matrix);
            } else {
                PXL_RAISE(stream, "TextPath: Unsupported path segment type!");
            }
            at = segment->getEndPoint();
        }
        if (figure->isClosed()) gs.path.closeSubPath();
    }
    // The path ends with a lone move back to the text's start.
    gs.path.moveTo(start, gs.ctm);
}

void CPxlParser::showText(CPxlStream& stream, const KPL::shared_ptr<IPxlFont>& font,
                          const KPL::shared_ptr<IBuiltInSymbolSet>& set, double size,
                          const std::vector<uint32_t>& codes, const std::vector<double>& xs,
                          const std::vector<double>& ys, const KPL::PointTmpl<double>& scale, bool pathOnly) {
    CPxlGraphicsState& gs = top(stream, "Text: IllegalOperatorSequence");
    if (!font) PXL_RAISE(stream, "Text: NoCurrentFont");
    // Returns without moving the current point. It also guards the division by size further down.
    if (codes.empty() || size == 0) return;
    const bool canShow = font->hasAllGlyphs(m_fontGeneration, set, codes, gs.subMode);
    // One run lays its glyphs along its own turned axis, while x spacing moves the current point
    // along the user's x axis. With a y shear, an angle or writing mode 1 the two differ, so each
    // character gets a run of its own: two characters at 90 degrees with spacing 10 stand side by
    // side, each turned. Y spacing has to be applied between characters and always splits.
    const bool oneRun = canShow && ys.empty() &&
                        ((gs.charShear.y == 0 && gs.charAngle == 0 && gs.writingMode != 1) || codes.size() <= 1);
    if (!oneRun) {
        // Ends the recursion for a character the font can't show. Its x spacing is still applied,
        // so the characters after it keep their places.
        if (!canShow && codes.size() == 1) {
            if (!xs.empty()) gs.path.moveToRel(Point(xs[0], 0), gs.ctm);
            return;
        }
        for (size_t i = 0; i < codes.size(); ++i) {
            std::vector<double> x;
            if (!xs.empty()) x.push_back(spacingAt(xs, i));
            // Passed on with one code and no y spacing, the call either forms a single run or ends
            // at the test above, so it goes no deeper. It makes the x move itself; the y move
            // follows here. Spacings x {10, 12} and y {0, 3} end 22 to the right and 3 along y.
            showText(stream, font, set, size, {codes[i]}, x, {}, scale, pathOnly);
            if (!ys.empty()) {
                CPxlGraphicsState& now = top(stream, "Text: IllegalOperatorSequence");
                now.path.moveToRel(Point(0, spacingAt(ys, i)), now.ctm);
            }
        }
        return;
    }

    KPL::shared_ptr<KPL::IGlyphsClusters> clusters;
    KPL::IGlyphsClusters::create(clusters);
    int32_t wm = gs.writingMode;
    double advanceSum = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        // The cast below keeps 16 bits only; without this test 0x10041 would be shown as 0x41.
        if (codes[i] > 0xFFFF) PXL_RAISE(stream, "Text: Out of Range code");
        const uint16_t m = font->mapCharCode(set, uint16_t(codes[i]));
        int32_t glyph = -1;
        bool indexed = true;
        KPL::U32String text;
        font->getGlyph(m_fontGeneration, m, text, glyph, indexed, gs.subMode, wm);
        KPL::CGlyphsCluster& cluster = clusters->appendNewCluster();
        for (char32_t u : text) cluster.codePoints.push_back(uint32_t(u));
        KPL::CIndicesGlyph entry;
        // Without a usable index the cluster carries only its code points.
        if (indexed && glyph >= 0) {
            entry.hasIndex = true;
            entry.index = uint16_t(glyph);
        }
        entry.hasAdvance = true;
        if (!xs.empty()) {
            const double x = spacingAt(xs, i);
            // Advances are in hundredths of the em: a spacing of 30 at size 50 is 60. The matrix
            // applies the character scale again, so it is divided out first: 30 for a scale of 2.
            // A scale of 0 is left undivided and ends as a singular matrix below.
            double advance = x / size * 100;
            if (scale.x != 0) advance /= scale.x;
            entry.advance = float(advance);
            // Summed in user units, without size or scale, as this is the distance the current
            // point moves at the end. Without x spacing it stays 0 and the point does not move.
            advanceSum += x;
        }
        double u = 0, v = 0;
        if (glyph >= 0 && font->getVerticalOffset(m, glyph, gs.subMode, wm, u, v)) {
            entry.hasUOffset = entry.hasVOffset = true;
            entry.uOffset = float(u);
            entry.vOffset = float(v);
        }
        cluster.glyphs.push_back(entry);
    }
    int32_t faceIndex = 0;
    KPL::shared_ptr<KPL::IDOMFont> domFont = font->getDOMFont(m_fontGeneration, faceIndex);

    // Scaled, sheared and turned, then placed at the current point.
    const Point p = gs.path.getCurrentPoint(gs.ctm);
    Matrix M(1, 0, 0, 1, p.x, p.y);
    if (gs.charAngle != 0) {
        double s = 0, c = 1;
        rotationOf(gs.charAngle, s, c);
        M = Matrix(c, s, -s, c, p.x, p.y);
    }
    // In a product the left matrix acts first, so shear comes before the turn and scale before
    // both. A shear x of 0.5 takes (0, -10), a point above the base line, to (5, -10).
    if (gs.charShear.x != 0 || gs.charShear.y != 0)
        M = Matrix::product(Matrix(1, -gs.charShear.y, -gs.charShear.x, 1, 0, 0), M);
    if (scale.x != 1 || scale.y != 1) M = Matrix::product(Matrix(scale.x, 0, 0, scale.y, 0, 0), M);

    KPL::IKPLClassFactory* f = m_root.get();
    KPL::shared_ptr<KPL::IDOMNode> placed;
    Matrix target = gs.ctm;
    // For a path nothing is put on the page, so no target node is prepared and placed stays null.
    if (!pathOnly) prepareTarget(f, stream, gs.target, gs.ctm, gs.clip, m_pathBuilder, placed, target);
    Matrix E = Matrix::product(M, target);
    Matrix inverse = E;
    // Scales, shears or spacing that are no finite number place nothing, as a singular matrix does.
    bool finite = true;
    for (int i = 0; i < 6; ++i) finite = finite && std::isfinite(E[i]);
    // The inverse itself is not used; inverting only shows whether the matrix is singular.
    if (finite && inverse.invert()) {
        // The run's origin is (0, 0), since E already holds the position, scale, shear and turn.
        KPL::shared_ptr<KPL::IDOMGlyphs> run =
            KPL::IDOMGlyphs::create(f, KPL::KPLString(), size, Point(0, 0), gs.brush.makeBrush(f, E, stream), domFont,
                                    faceIndex, 0, E, nullptr, 1.0f);
        if (!run) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        if (wm == 1) run->setIsSideways(1);
        run->setFromClusters(clusters);
        if (pathOnly) {
            run->setTextPath(true);
            // The outlines come from the glyphs downloaded so far.
            if (font->isDownloaded()) font->complete();
            // Outlines go through the state's matrix and not the target's, as they join a path
            // kept under gs.ctm.
            appendGlyphRunOutlines(stream, run, Matrix::product(M, gs.ctm));
            // Each outline ends with a move back to where the text began, so this relative move
            // counts from there.
            gs.path.moveToRel(Point(advanceSum, 0), gs.ctm);
            return;
        }
        applyObjectTreatment(run, 0, stream);
        KPL::shared_ptr<KPL::IDOMNode> wrapped = applyTextRop(run, stream);
        // A raster operation that leaves nothing keeps the run, unseen.
        if (wrapped && wrapped->getNodeType() == kGroupNode && !wrapped->getFirstChild()) {
            // The raster operation returned an empty group. The run goes on the page in its place
            // with a fully transparent fill and zero opacity, so its text stays in the document
            // without being painted.
            KPL::shared_ptr<KPL::IDOMColorSpace> gray = KPL::IDOMColorSpaceDeviceGray::create(f);
            run->setFill(KPL::IDOMSolidColorBrush::create(f, KPL::IDOMColor::createWith1Component(f, gray, 1.0, 0), 1.0f));
            run->setOpacity(0);
            wrapped = run;
        }
        if (!placed) PXL_RAISE(stream, "InternalError: No target node");
        placed->appendChild(wrapped);
        updateLastExecClipInfo(stream, gs.clip);
    }
    // Also reached when the matrix was refused: the text is not drawn, but what follows stands
    // where it would have stood.
    gs.path.moveToRel(Point(advanceSum, 0), gs.ctm);
}

}  // namespace TulnOrvo
