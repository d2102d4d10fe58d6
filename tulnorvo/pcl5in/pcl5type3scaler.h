// The Type 3 scaler of the pages a PCL5 document hands out: a glyph run in a
// Type 3 font whose FontBBox is under 100 units wide or high is switched to
// an enlarged copy of the font (box, glyph metrics and procedures scaled by
// s = max(100 / width, 100 / height)) at an em size 1/s as large, so the
// marks stay where they were while glyph coordinates are at least 100 units.
// Enlarged fonts are cached by the source font's unique ID, least recently
// used dropped past 25 entries (ORVO_PCL5_TYPE3_SCALED_CACHE_SIZE, a whole
// number of at least 0; 0 keeps every one). Errors 124 at
// "tulnorvo\pcl5in\pcl5in": "Invalid Font Bounding Box found" (a box array
// of other than four numbers), "Failed to create scaled bitmap font".
#pragma once

#include <cstdint>

#include "customtransform.h"
#include "domfonttype3.h"
#include "kplcache.h"

namespace TulnOrvo {

class CType3ScalerTransformImplementation : public ICustomTransform::IImplementation {
public:
    struct CScaledFontInfo {
        double scale = 0;  // the em-size factor: 1/s, or 1 for a font left alone
        KPL::shared_ptr<KPL::IDOMType3Font> font;  // null for a font left alone
    };

    explicit CType3ScalerTransformImplementation(const KPL::shared_ptr<ITulnOrvo>& root);
    ~CType3ScalerTransformImplementation() override;

    void transformGlyphs(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                         const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, bool* changed,
                         const CTransformState& state) override;

    uint64_t cacheCostLimit() const { return m_costLimit; }

private:
    // The entry for a font; false when the font has no box array (nothing cached).
    bool scaledFont(const KPL::shared_ptr<KPL::IDOMType3Font>& font, CScaledFontInfo& info);

    KPL::shared_ptr<ITulnOrvo> m_root;
    uint64_t m_costLimit = 25;
    KPL::CKPLCache<CScaledFontInfo> m_cache;
};

}  // namespace TulnOrvo
