// The soft-mask converter's class, which the tests reach: the walk keeps a
// device clip in the state (the outermost node's device bounds, narrowed by
// transparency groups and forms) and convertSoftMask renders one mask over a
// state's clip.
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domgroup.h"
#include "softmaskconverter.h"
#include "transformspriv.h"
#include "tulnrenderpool.h"

namespace TulnOrvo {

class CSoftMaskConverterTransform : public CTransformCommon<ISoftMaskConverterTransform> {
    using Base = CTransformCommon<ISoftMaskConverterTransform>;

public:
    // The mask raster of a clip: its size in pixels and the page it is
    // rendered on, in DOM units.
    struct CRaster {
        uint32_t width = 0, height = 0;
        double pageWidth = 0, pageHeight = 0;
    };

    void setUp(const KPL::shared_ptr<ITulnOrvo>& sdk, const KPL::shared_ptr<IAbort>& abort);
    void setResolution(uint32_t dpi) override;
    uint32_t getResolution() const { return resolution; }

    void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed,
                   bool walkChildren, const CTransformState& state) override;
    void transformTransparencyGroup(KPL::shared_ptr<KPL::IDOMNode>& out,
                                    const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group, bool* changed,
                                    bool walkChildren, const CTransformState& state) override;
    void transformForm(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMForm>& form,
                       bool* changed, bool walkChildren, const CTransformState& state) override;
    void transformSoftMaskBrush(KPL::shared_ptr<KPL::IDOMBrush>& out,
                                const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& brush,
                                const CTransformState& state) override;

    // The image brush that replaces the mask placed by the state's matrix
    // over its clip, rendered at the resolution; none for an empty clip or a
    // singular brush transform.
    virtual KPL::shared_ptr<KPL::IDOMBrush> convertSoftMask(const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& mask,
                                                            const CTransformState& state, uint32_t dpi);

    // Raster and page of a clip of w x h units at the resolution (above 0):
    // a clip narrower than a point is widened for the page only.
    static CRaster rasterFor(double w, double h, uint32_t dpi);
    // A clip in image pixels snapped to whole pixels: a coordinate within
    // 0.0001 of a whole number is that number, else it goes down (the size
    // reaching the next whole pixel up).
    static KPL::RectTmpl<double> snapToPixels(const KPL::RectTmpl<double>& r);

    // Pages rendered so far (one a conversion that got as far).
    uint64_t getRenderCount() const { return renders; }

protected:
    // The page rendered into 8-bit RGB at the resolution, through a pooled
    // interpreter given back on every path.
    virtual KPL::shared_ptr<KPL::IDOMImage> renderPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
                                                       uint32_t dpi);

private:
    // The image path: a mask of one untiled image rendered on its pixels;
    // false when it does not apply (then the caller converts plainly).
    bool convertImageMask(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& mask,
                          const CTransformState& state);
    KPL::shared_ptr<KPL::IDOMImage> maskImage(const KPL::shared_ptr<KPL::IDOMImage>& rendered);
    void optionsChanged();

    KPL::shared_ptr<ITulnOrvo> sdk;
    uint32_t resolution = 150;
    KPL::TulnPool* pool = nullptr;
    KPL::shared_ptr<KPL::ITulnUserToken> token;
    uint64_t renders = 0;
};

}  // namespace TulnOrvo
