// Glyph runs (node type 10), single glyphs of glyph-procedure fonts (node
// type 11), their creation records and interned glyph names.
//
// A run keeps its text as an XPS Glyphs element does: a Unicode string, an
// Indices string ("(n:m)" cluster maps; per glyph index, advance, u and v
// offsets in hundredths of an em, "," between fields, ";" between glyphs),
// an origin, an em size and a font. The font library turns it into placed
// glyphs (IDOMGlyph::Data records, em units) on demand.
//
// Threads: every accessor takes the node's lock for one read or write; the
// bounds query holds it while it recomputes the cached bounds. Setters that
// change the run's geometry drop the cached bounds.
//
// Errors (place "dom\\domglyphs", creation "dom\\domglyphsutil"): 16 for a
// refused value (the node is left unchanged), 508 "An invalid Glyphs node was
// encountered." for a run without font, 504 when creation fails.
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domfont.h"
#include "domnode.h"
#include "dompath.h"
#include "domtarget.h"
#include "kplgeometry.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {

class IGlyphsClusters;

// One interned glyph name: the font library hands out one object per name,
// so names compare by identity.
class IDOMGlyphName : public virtual IRCObject {
public:
    virtual const KPLSysString& getName() const = 0;
};

class IDOMGlyph : public IDOMNode {
public:
    // One placed glyph, em units, y downwards except vOffset (upwards).
    class Data : public CClassParams {
    public:
        bool isAdjusted = false;  // placement differs from the font's own metrics
        double advance = 0;
        double advanceY = 0;
        double uOffset = 0;
        double vOffset = 0;
        U32String unicode;
        uint16_t glyphIndex = 0;
        shared_ptr<IDOMGlyphName> glyphName;
        RectTmpl<double> bounds = RectTmpl<double>::emptyRect();
        bool metricsFlag = false;
        double fontAdvance = 0;  // the font's own advance, kept when advance is overridden
    };

    // Error 16 without factory, 504 when no node is made.
    static shared_ptr<IDOMGlyph> create(IKPLClassFactory* factory, const Data& record);
    static shared_ptr<IDOMGlyph> create(IKPLClassFactory* factory, bool isAdjusted, double advance, double advanceY,
                                        double uOffset, double vOffset, const U32String& unicode,
                                        uint16_t glyphIndex, const shared_ptr<IDOMGlyphName>& glyphName,
                                        const RectTmpl<double>& bounds, bool metricsFlag, double fontAdvance);

    virtual bool getAdvanceGiven() const = 0;
    virtual void setAdvanceGiven(bool given) = 0;
    virtual uint16_t getGlyphIndex() const = 0;
    virtual const U32String& getCodePoints() const = 0;
    // The code point when the glyph stands for exactly one; false otherwise.
    virtual bool getCodePoint(uint32_t& code) const = 0;
    // The glyph-name object (null when none).
    virtual shared_ptr<IDOMGlyphName> getGlyphName() const = 0;
    // Its text; false when the glyph has no name.
    virtual bool getGlyphNameString(KPLSysString& name) const = 0;
    virtual double getAdvanceX() const = 0;
    virtual double getAdvanceY() const = 0;
    virtual double getOffsetX() const = 0;
    virtual double getOffsetY() const = 0;
    virtual RectTmpl<double> getBox() const = 0;
    virtual void setMark(bool mark) = 0;
    virtual bool getMark() const = 0;
    virtual double getFontAdvance() const = 0;
    // A copy of the whole record.
    virtual Data getData() const = 0;
};

using DOMGlyphDataVector = CKPLVector<IDOMGlyph::Data, 1>;

// A run of glyphs of one font.
class IDOMGlyphs : public IDOMNode {
public:
    class Data : public CClassParams {
    public:
        uint8_t bidiLevel = 0;  // odd: right to left
        KPLSysString caretStops;
        KPLString deviceFontName;
        double emSize = 0;  // never negative
        int32_t fontIndex = 0;
        PointTmpl<double> origin;
        uint8_t sideways = 0;
        KPLSysString indices;
        KPLString unicodeString;
        int32_t styleSimulations = 0;  // bit 0 italic, bit 1 bold
        CTransformMatrix<double> renderTransform;
        float opacity = 1.0f;
        KPLString language;
        shared_ptr<IDOMFont> font;  // required
        shared_ptr<IDOMTarget> linkTarget;
        shared_ptr<IDOMBrush> opacityMask;
        shared_ptr<IDOMPathGeometry> clip;
        shared_ptr<IDOMBrush> fill;
        int32_t blendMode = 1;
        uint8_t unpainted = 0;  // not painted with its fill
        uint8_t invisible = 0;  // opacity reads as 0
        uint8_t overprintMode = 0;
        uint8_t overprint = 0;
        uint8_t textPath = 0;  // stands for outlines added to a path
        uint8_t inCharPathGroup = 0;  // a member run of a char-path group
    };

    // Every other field at its default. Errors 16 (no factory, no font), 504
    // (a refused record, such as a negative em size).
    static shared_ptr<IDOMGlyphs> create(IKPLClassFactory* factory, const KPLString& unicodeString, double emSize,
                                         const PointTmpl<double>& origin, const shared_ptr<IDOMBrush>& fill,
                                         const shared_ptr<IDOMFont>& font, int32_t fontIndex,
                                         int32_t styleSimulations, const CTransformMatrix<double>& renderTransform,
                                         const shared_ptr<IDOMPathGeometry>& clip, float opacity);

    virtual uint8_t getBidiLevel() const = 0;
    virtual void setBidiLevel(uint8_t level) = 0;
    virtual KPLSysString getCaretStops() const = 0;
    virtual void setCaretStops(const KPLSysString& stops) = 0;
    virtual KPLString getDeviceFontName() const = 0;
    virtual void setDeviceFontName(const KPLString& name) = 0;
    virtual double getFontRenderingEmSize() const = 0;
    virtual void setFontRenderingEmSize(double emSize) = 0;
    // Error 508 "IDOMGlyphs node has NULL font" without one.
    virtual shared_ptr<IDOMFont> getFont() const = 0;
    virtual void setFont(const shared_ptr<IDOMFont>& font) = 0;
    virtual int32_t getFontIndex() const = 0;
    virtual void setFontIndex(int32_t index) = 0;
    virtual double getOriginX() const = 0;
    virtual void setOriginX(double x) = 0;
    virtual double getOriginY() const = 0;
    virtual void setOriginY(double y) = 0;
    virtual uint8_t getIsSideways() const = 0;
    virtual void setIsSideways(uint8_t sideways) = 0;
    virtual KPLSysString getIndices() const = 0;
    virtual void setIndices(const KPLSysString& indices) = 0;
    virtual KPLString getUnicodeString() const = 0;
    virtual void setUnicodeString(const KPLString& text) = 0;
    // The cluster map of the Unicode string and the Indices text.
    virtual shared_ptr<IGlyphsClusters> getClusters() const = 0;
    // Writes the map's Unicode string and Indices text into the run (16 for null).
    virtual void setFromClusters(const shared_ptr<IGlyphsClusters>& clusters) = 0;
    virtual int32_t getStyleSimulations() const = 0;
    virtual void setStyleSimulations(int32_t simulations) = 0;
    virtual CTransformMatrix<double> getTransform() const = 0;
    virtual void setTransform(const CTransformMatrix<double>& m) = 0;
    // 0 while the run is invisible.
    virtual float getOpacity() const = 0;
    virtual void setOpacity(float opacity) = 0;
    virtual int32_t getBlendMode() const = 0;
    virtual void setBlendMode(int32_t mode) = 0;
    virtual shared_ptr<IDOMTarget> getLinkTarget() const = 0;
    virtual void setLinkTarget(const shared_ptr<IDOMTarget>& target) = 0;
    virtual KPLString getLanguage() const = 0;
    virtual void setLanguage(const KPLString& language) = 0;
    virtual shared_ptr<IDOMBrush> getOpacityMask() const = 0;
    virtual void setOpacityMask(const shared_ptr<IDOMBrush>& mask) = 0;
    virtual shared_ptr<IDOMPathGeometry> getClip() const = 0;
    virtual void setClip(const shared_ptr<IDOMPathGeometry>& clip) = 0;
    virtual shared_ptr<IDOMBrush> getFill() const = 0;
    virtual void setFill(const shared_ptr<IDOMBrush>& fill) = 0;
    // The placed glyphs, from the font library's run flattening (error 2
    // without a factory).
    virtual void getGlyphs(DOMGlyphDataVector& records) const = 0;
    virtual bool isUnpainted() const = 0;
    virtual void setUnpainted(bool unpainted) = 0;
    virtual bool isInvisible() const = 0;
    virtual void setInvisible(bool invisible) = 0;
    virtual bool getOverprint() const = 0;
    virtual void setOverprint(bool overprint) = 0;
    virtual bool getOverprintMode() const = 0;
    virtual void setOverprintMode(bool mode) = 0;
    virtual bool isTextPath() const = 0;
    virtual void setTextPath(bool textPath) = 0;
    // A member run of a char-path group, whose own fill a painter does not set up.
    virtual bool isInCharPathGroup() const = 0;
    virtual void setInCharPathGroup(bool member) = 0;
    // True when the font has every glyph of the run (fonts other than
    // TrueType-outline OpenType fonts answer true). Error 99 without factory.
    virtual bool hasAllGlyphs() const = 0;
    // The run as one new path node of its outlines (closed, filled figures in
    // the run's space; a bold run strokes them with its fill). Error 99
    // without factory, 512 for a null figure or segment, 504.
    virtual shared_ptr<IDOMPathNode> toPathNode() const = 0;
    // One run per cluster (split) or per glyph (splitToGlyphs) under a new
    // completed container that carries the run's transparency, clip and
    // transform; the run itself when there is nothing to split.
    virtual shared_ptr<IDOMNode> split() const = 0;
    virtual shared_ptr<IDOMNode> splitToGlyphs() const = 0;
    // The "RenderingIntent" (0..3) and "BlackPointCompensation" (0..2)
    // properties; -1 when absent, and setting -1 removes them.
    virtual int32_t getRenderingIntent() const = 0;
    virtual void setRenderingIntent(int32_t intent) = 0;
    virtual int32_t getBlackPointCompensation() const = 0;
    virtual void setBlackPointCompensation(int32_t value) = 0;
};

// The matrix that carries a glyph's outline (ems, y up) to the run's space
// (y down) with the pen at pen.
CTransformMatrix<double> glyphPlacementMatrix(double emSize, const IDOMGlyph::Data& glyph,
                                              const PointTmpl<double>& pen, int32_t styleSimulations,
                                              bool sideways);
// split (perGlyph false) or splitToGlyphs of the run.
shared_ptr<IDOMNode> splitGlyphsNode(const shared_ptr<IDOMGlyphs>& glyphs, bool perGlyph);

}  // namespace KPL
