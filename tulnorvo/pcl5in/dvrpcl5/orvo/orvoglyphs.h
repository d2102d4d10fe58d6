// The glyph accumulator of the PCL5 DOM device: consecutive characters that
// share font, transform, brush and raster-operation state become one glyphs
// node. A run reserves its place among the target's children with an empty
// placeholder group when it starts; the flush puts the run, the run over its
// white cells or the raster-operation group in its place.
//
// Errors: 16 (no class factory), 2 (a brush whose hash fails, a joining
// cluster of more than one glyph entry), 124 "Could not remove placeholder
// from DOM", 504 (DOM objects).
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "glyphsclusters.h"
#include "kplrcobject.h"
#include "kplgeometry.h"
#include "orvofonts.h"

namespace TulnOrvo {

class COrvoDevice;

// What a character is drawn with: its callers (PCL text, HP-GL/2 labels) each
// hand the device their own font, transform and brush.
struct OrvoGlyphPaint {
    KPL::shared_ptr<KPL::IDOMFont> domFont;
    // Finalised before the run goes on the page, so that its glyphs are known; may be null.
    KPL::shared_ptr<IPcl5UnderlyingFont> font;
    // From the character's em square, y up, to page units; no translation.
    KPL::CTransformMatrix<double> transform;
    KPL::shared_ptr<KPL::IDOMBrush> brush;
};

class IGlyphsAccumulator : public virtual KPL::IRCObject {
public:
    // One character: origin in page space, on return in the space the
    // transform maps from. Starts a run when it cannot join the open one.
    virtual void addGlyph(const KPL::CGlyphsCluster& cluster, double origin[2], bool sideways, uint8_t noBackground,
                          COrvoDevice& device, const OrvoGlyphPaint& paint, const double targetTransform[6],
                          const KPL::shared_ptr<KPL::IDOMNode>& target) = 0;
    // The open run, if any, in place of its placeholder; then reset.
    virtual void flush() = 0;
    // A glyphs node of one character with a new run's geometry; the open run is left alone.
    virtual KPL::shared_ptr<KPL::IDOMGlyphs>& makeGlyphsNode(KPL::shared_ptr<KPL::IDOMGlyphs>& out,
                                                             const KPL::CGlyphsCluster& cluster, double origin[2],
                                                             bool sideways, COrvoDevice& device,
                                                             const OrvoGlyphPaint& paint,
                                                             const double targetTransform[6]) = 0;
    // The node the open run draws into; null when no run is open.
    virtual KPL::shared_ptr<KPL::IDOMNode> openTarget() const = 0;
};

class CGlyphsAccumulator : public IGlyphsAccumulator {
public:
    static KPL::shared_ptr<IGlyphsAccumulator> create(KPL::IKPLClassFactory* factory);

    void addGlyph(const KPL::CGlyphsCluster& cluster, double origin[2], bool sideways, uint8_t noBackground,
                  COrvoDevice& device, const OrvoGlyphPaint& paint, const double targetTransform[6],
                  const KPL::shared_ptr<KPL::IDOMNode>& target) override;
    void flush() override;
    KPL::shared_ptr<KPL::IDOMGlyphs>& makeGlyphsNode(KPL::shared_ptr<KPL::IDOMGlyphs>& out,
                                                     const KPL::CGlyphsCluster& cluster, double origin[2],
                                                     bool sideways, COrvoDevice& device, const OrvoGlyphPaint& paint,
                                                     const double targetTransform[6]) override;
    KPL::shared_ptr<KPL::IDOMNode> openTarget() const override { return m_run ? m_target : nullptr; }

protected:
    explicit CGlyphsAccumulator(KPL::IKPLClassFactory* factory);

private:
    void reset();
    // The glyphs node a run starts with, placed at the first character's position.
    KPL::shared_ptr<KPL::IDOMGlyphs> newRunNode(const OrvoGlyphPaint& paint, const KPL::CTransformMatrix<double>& t,
                                                const KPL::PointTmpl<double>& at, bool sideways,
                                                COrvoDevice& device) const;
    // The run's index entries and text from the clusters.
    static void writeIndices(const KPL::shared_ptr<KPL::IDOMGlyphs>& run, const KPL::shared_ptr<KPL::IGlyphsClusters>& clusters);
    void flushRop(const KPL::shared_ptr<KPL::IDOMGlyphs>& run);
    // The run's glyph cells, in the run's render transform; null when no glyph has a box.
    KPL::shared_ptr<KPL::IDOMPathGeometry> cellGeometry() const;
    // The run's content in the placeholder's place.
    void place(const KPL::shared_ptr<KPL::IDOMNode>& content);
    void removePlaceholder();

    KPL::IKPLClassFactory* m_factory;
    KPL::shared_ptr<KPL::IDOMGlyphs> m_run;
    KPL::shared_ptr<KPL::IDOMGroup> m_placeholder;
    KPL::shared_ptr<KPL::IGlyphsClusters> m_clusters;
    KPL::shared_ptr<KPL::IDOMFont> m_domFont;
    KPL::shared_ptr<IPcl5UnderlyingFont> m_font;
    double m_runTransform[6];
    double m_inverseRunTransform[6];
    double m_origin[2];
    double m_pen[2];
    uint8_t m_sideways;
    uint8_t m_noBackground;
    int32_t m_unused;
    uint64_t m_brushHash;
    KPL::shared_ptr<KPL::IDOMBrush> m_brush;
    uint8_t m_rop3;
    uint8_t m_sourceTransparent;
    uint8_t m_patternTransparent;
    KPL::shared_ptr<KPL::IDOMNode> m_target;
    // The device whose brushes and logical page the flush uses.
    COrvoDevice* m_device = nullptr;
};

}  // namespace TulnOrvo
