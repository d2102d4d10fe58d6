/*
 * Answers the font library's questions about a Type 3 font straight from its DOM glyph nodes,
 * without keeping copies of its own. A face is bound to one font by initFromFontSource, and the
 * box, metrics and index queries then reach that font through font(), which refuses an unbound
 * face. Questions that need outlines or font-wide line metrics end in undefined().
 */
#include "type3fontface.h"

#include <cmath>

#include "kplerror.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libfont\\type3fontface";
// Takes the caller's line so that the error points at the method that was asked. Being noreturn,
// it lets methods with a result end without a return statement.
[[noreturn]] void undefined(int line) { throwKPLError(KPL_ERR_UNDEFINED, kPlace, line); }
}  // namespace

void CType3Face::initFromFontSource(const shared_ptr<IDOMFontSource>& source) {
    if (m_font) undefined(__LINE__);
    shared_ptr<IDOMType3Font> font(dynamic_cast<IDOMType3Font*>(source.get()));
    if (!font) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Set only after both checks, so a failed call leaves the face unbound and it can still be
    // initialised.
    m_font = font;
}

IDOMType3Font& CType3Face::font() const {
    if (!m_font) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    return *m_font;
}

void CType3Face::getFontBBox(RectTmpl<int32_t>& box) {
    const RectTmpl<double> b = font().getBounds();
    // Only a negative width or height is refused here; a box of zero size passes.
    if (b.width < 0 || b.height < 0) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    const double left = std::floor(b.x), top = std::floor(b.y);
    // The size is the rounded right or bottom edge minus the rounded origin, not the rounded size.
    // With x 0.6 and width 1.0 the box runs from 0 to 2; rounding the width alone would give 1 and
    // cut the glyph.
    box = RectTmpl<int32_t>(int32_t(left), int32_t(top), int32_t(std::ceil(b.x + b.width) - left),
                            int32_t(std::ceil(b.y + b.height) - top));
}

int32_t CType3Face::getLineHeight() { undefined(__LINE__); }
void CType3Face::getAscentDescent(int32_t&, int32_t&) { undefined(__LINE__); }
shared_ptr<const CGlyphOutline> CType3Face::getGlyphOutlineData(uint16_t) { undefined(__LINE__); }
shared_ptr<IDOMPathNode> CType3Face::getGlyphOutline(uint16_t) { undefined(__LINE__); }
void CType3Face::getGlyphBitmap(uint16_t, double, double, double, CGlyphBitmap&) { undefined(__LINE__); }
void CType3Face::getNames(KPLSysString&, KPLSysString&) { undefined(__LINE__); }
bool CType3Face::canHintGlyph(uint16_t) { undefined(__LINE__); }

void CType3Face::getGlyphMetrics(uint16_t index, bool sideways, IDOMGlyph::Data& record) {
    shared_ptr<IDOMGlyph> glyph = font().getGlyphByID(index);
    record.advance = record.fontAdvance = glyph->getAdvanceX();
    record.advanceY = glyph->getAdvanceY();
    record.uOffset = glyph->getOffsetX();
    record.vOffset = glyph->getOffsetY();
    record.unicode = glyph->getCodePoints();
    record.glyphName = glyph->getGlyphName();
    record.glyphIndex = index;
    record.isAdjusted = false;
    // The glyph's box flipped to y downwards.
    const RectTmpl<double> b = glyph->getBox();
    RectTmpl<double> flipped(b.x, -(b.y + b.height), b.width, b.height);
    // For sideways text the flipped box makes a quarter turn, taking (x, y) to (y, -x). A box
    // (0.05, -0.7, 0.45, 0.8) becomes (-0.7, -0.5, 0.8, 0.45). The node's own offsets are
    // replaced: with advance 0.6, vOffset is -0.3.
    if (sideways) {
        flipped = RectTmpl<double>(flipped.y, -(flipped.x + flipped.width), flipped.height, flipped.width);
        record.uOffset = 1.0;
        record.vOffset = -record.advance / 2;
        record.isAdjusted = true;
    }
    record.bounds = flipped;
}

uint16_t CType3Face::getGlyphIndex(uint32_t unicode) {
    shared_ptr<IDOMGlyph> glyph = font().findGlyphByCodePoint(unicode);
    // 0 stands for a character without a glyph, as callers of the library expect.
    return glyph ? glyph->getGlyphIndex() : 0;
}

}  // namespace KPL
