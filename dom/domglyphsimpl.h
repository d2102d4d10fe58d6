/*
 * Declares the concrete nodes behind IDOMGlyphs and IDOMGlyph, each wrapping one Data record that
 * init fills and clone passes on to a new instance. The run adds a lock and a lazily computed box,
 * so its const getters may still lock and fill the cache. The glyph is a plain holder whose
 * accessors read the record directly. Both supply a class ID and a static createObject for the
 * class factory, and init has to follow createObject before the attributes mean anything.
 */
#pragma once

#include "domglyphs.h"
#include "domnodesingle.h"
#include "kpllock.h"

namespace KPL {

// A run of text with one font, size, origin and fill. Code that touches m_data or m_bounds holds
// m_lock, and code that changes the run's geometry also calls dropBounds before releasing it;
// otherwise getBounds would go on returning the old box.
class CDOMGlyphs : public IDOMGlyphs {
public:
    static const CClassID& classID() { return DOMClassID::CDOMGlyphs; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    // Returns false for a record of the wrong type or with values out of range, leaving the
    // current state alone.
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMGlyphsNode; }
    // The run's ink box from the font library, cached until a geometry setter runs.
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;

    uint8_t getBidiLevel() const override;
    void setBidiLevel(uint8_t level) override;
    KPLSysString getCaretStops() const override;
    void setCaretStops(const KPLSysString& stops) override;
    KPLString getDeviceFontName() const override;
    void setDeviceFontName(const KPLString& name) override;
    double getFontRenderingEmSize() const override;
    void setFontRenderingEmSize(double emSize) override;
    // Throws when the run has no font, so the result is never null.
    shared_ptr<IDOMFont> getFont() const override;
    void setFont(const shared_ptr<IDOMFont>& font) override;
    int32_t getFontIndex() const override;
    void setFontIndex(int32_t index) override;
    double getOriginX() const override;
    void setOriginX(double x) override;
    double getOriginY() const override;
    void setOriginY(double y) override;
    uint8_t getIsSideways() const override;
    void setIsSideways(uint8_t sideways) override;
    KPLSysString getIndices() const override;
    void setIndices(const KPLSysString& indices) override;
    KPLString getUnicodeString() const override;
    void setUnicodeString(const KPLString& text) override;
    shared_ptr<IGlyphsClusters> getClusters() const override;
    void setFromClusters(const shared_ptr<IGlyphsClusters>& clusters) override;
    int32_t getStyleSimulations() const override;
    void setStyleSimulations(int32_t simulations) override;
    CTransformMatrix<double> getTransform() const override;
    void setTransform(const CTransformMatrix<double>& m) override;
    // Gives 0 while the run is invisible, whatever value is stored; record() still carries the
    // stored one.
    float getOpacity() const override;
    void setOpacity(float opacity) override;
    int32_t getBlendMode() const override;
    void setBlendMode(int32_t mode) override;
    shared_ptr<IDOMTarget> getLinkTarget() const override;
    void setLinkTarget(const shared_ptr<IDOMTarget>& target) override;
    KPLString getLanguage() const override;
    void setLanguage(const KPLString& language) override;
    shared_ptr<IDOMBrush> getOpacityMask() const override;
    void setOpacityMask(const shared_ptr<IDOMBrush>& mask) override;
    shared_ptr<IDOMPathGeometry> getClip() const override;
    void setClip(const shared_ptr<IDOMPathGeometry>& clip) override;
    shared_ptr<IDOMBrush> getFill() const override;
    void setFill(const shared_ptr<IDOMBrush>& fill) override;
    // Needs the factory and throws without it.
    void getGlyphs(DOMGlyphDataVector& records) const override;
    bool isUnpainted() const override;
    void setUnpainted(bool unpainted) override;
    bool isInvisible() const override;
    void setInvisible(bool invisible) override;
    bool getOverprint() const override;
    void setOverprint(bool overprint) override;
    bool getOverprintMode() const override;
    void setOverprintMode(bool mode) override;
    bool isTextPath() const override;
    void setTextPath(bool textPath) override;
    bool isInCharPathGroup() const override;
    void setInCharPathGroup(bool member) override;
    // True also for fonts whose glyphs are not examined, so true is no proof that each glyph
    // exists.
    bool hasAllGlyphs() const override;
    shared_ptr<IDOMPathNode> toPathNode() const override;
    // Both split forms share splitRun and differ in its flag alone, so a change there affects the
    // two of them.
    shared_ptr<IDOMNode> split() const override { return splitRun(false); }
    shared_ptr<IDOMNode> splitToGlyphs() const override { return splitRun(true); }
    int32_t getRenderingIntent() const override;
    void setRenderingIntent(int32_t intent) override;
    int32_t getBlackPointCompensation() const override;
    void setBlackPointCompensation(int32_t value) override;

    // The whole record, read under the lock.
    Data record() const;

private:
    shared_ptr<IDOMNode> splitRun(bool perGlyph) const;
    // Expects the caller to hold m_lock. Only the size is reset, because getBounds looks at width
    // and height to tell whether the box is stale.
    void dropBounds() { m_bounds.width = m_bounds.height = -1; }

    // Mutable because const getters lock it.
    mutable CKPLCriticalSection m_lock;
    // Not owned. Set by createObject and null otherwise, in which case bounds, glyph records and
    // hasAllGlyphs throw.
    IKPLClassFactory* m_factory = nullptr;
    Data m_data;
    // Box before clip and transform. It starts with a negative size, so the first getBounds
    // computes it; mutable because that call is const.
    mutable RectTmpl<double> m_bounds{0, 0, -1, -1};
};

// One glyph with its metrics, code points and name. It has no lock, unlike the run, so threads
// sharing a glyph must coordinate calls to init and the two setters with readers.
class CDOMGlyph : public IDOMGlyph {
public:
    static const CClassID& classID() { return DOMClassID::CDOMGlyph; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMGlyphNode; }
    // The union of the children (the glyph's content).
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;

    bool getAdvanceGiven() const override { return m_data.isAdjusted; }
    void setAdvanceGiven(bool given) override { m_data.isAdjusted = given; }
    uint16_t getGlyphIndex() const override { return m_data.glyphIndex; }
    // Returns a reference into the record: it lasts as long as the glyph, and a later init changes
    // what it shows.
    const U32String& getCodePoints() const override { return m_data.unicode; }
    // Succeeds for exactly one code point. A glyph standing for two, such as U+0066 U+0069, or for
    // none returns false and leaves code untouched; getCodePoints gives the full sequence.
    bool getCodePoint(uint32_t& code) const override {
        if (m_data.unicode.size() != 1) return false;
        code = uint32_t(m_data.unicode[0]);
        return true;
    }
    shared_ptr<IDOMGlyphName> getGlyphName() const override { return m_data.glyphName; }
    // Without a name object this returns false and leaves name as the caller had it.
    bool getGlyphNameString(KPLSysString& name) const override {
        if (!m_data.glyphName) return false;
        name = m_data.glyphName->getName();
        return true;
    }
    double getAdvanceX() const override { return m_data.advance; }
    double getAdvanceY() const override { return m_data.advanceY; }
    double getOffsetX() const override { return m_data.uOffset; }
    double getOffsetY() const override { return m_data.vOffset; }
    // The box given at creation, independent of the children that getBounds measures.
    RectTmpl<double> getBox() const override { return m_data.bounds; }
    void setMark(bool mark) override { m_data.metricsFlag = mark; }
    bool getMark() const override { return m_data.metricsFlag; }
    double getFontAdvance() const override { return m_data.fontAdvance; }
    // Returns a copy, so changing it does not affect the glyph.
    Data getData() const override { return m_data; }

private:
    Data m_data;
};

}  // namespace KPL
