// Custom transforms: a transform whose every operation of the common walk is
// routed to a caller's implementation object. Each implementation operation
// gets, after the result reference, a generic implementation that gives the
// framework's default for that operation; the base class's operations call
// it, so an implementation overrides only what it changes. Defaults reached
// through the transform (the walk calling a hook, a canvas passed on as a
// transparency group, a gradient kind passed to transformGradientBrush)
// come back to the implementation.
//
// Every custom transform has an identity of its own: two never share cached
// results. Type 3 fonts never reach transformFont.
//
// Ownership: the implementation is not counted; the caller keeps it alive
// as long as the transform. Threads: one walk at a time.
// Errors: place "transforms\\customtransform": 16 create without
// implementation; 15 an abort seen when forwarding or in a default; 2 a
// transform without implementation, a generic implementation without its
// transform. A base-class operation called without a generic
// implementation is error 16. The defaults raise the errors of the walk.
#pragma once

#include <cstdint>

#include "domfont.h"
#include "domfonttype3.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "domstructure.h"
#include "pdfinteractive.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;
class IAnnotationAppearance;

class ICustomTransform : public ITransform {
public:
    class IImplementation {
    public:
        virtual ~IImplementation();

        virtual void transformAnnotation(IImplementation* generic, const KPL::shared_ptr<IAnnotation>& annotation);
        virtual void transformAppearance(KPL::shared_ptr<IAnnotationAppearance>& out, IImplementation* generic,
                                         const KPL::shared_ptr<IAnnotationAppearance>& appearance,
                                         const KPL::RectTmpl<double>& rect);
        virtual void transformColor(KPL::shared_ptr<KPL::IDOMColor>& out, IImplementation* generic,
                                    const KPL::shared_ptr<KPL::IDOMColor>& color, const CTransformState& state);
        virtual void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out, IImplementation* generic,
                                         const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                         const CTransformState& state);
        // Reached on a result-cache miss of the transform's transformImage.
        virtual void transformImage(KPL::shared_ptr<KPL::IDOMImage>& out, IImplementation* generic,
                                    const KPL::shared_ptr<KPL::IDOMImage>& image, const CTransformState& state);
        virtual void transform(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                               const KPL::shared_ptr<KPL::IDOMNode>& node, bool* changed, bool walkChildren,
                               const CTransformState& state);
        virtual void transformFixedPage(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                        const KPL::shared_ptr<KPL::IDOMFixedPage>& page, bool* changed,
                                        bool walkChildren, const CTransformState& state);
        virtual void transformGroup(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                    const KPL::shared_ptr<KPL::IDOMGroup>& group, bool* changed, bool walkChildren,
                                    const CTransformState& state);
        virtual void transformCharPathGroup(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                            const KPL::shared_ptr<KPL::IDOMCharPathGroup>& group, bool* changed,
                                            bool walkChildren, const CTransformState& state);
        virtual void transformTransparencyGroup(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                                const KPL::shared_ptr<KPL::IDOMTransparencyGroup>& group,
                                                bool* changed, bool walkChildren, const CTransformState& state);
        virtual void transformCanvas(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                     const KPL::shared_ptr<KPL::IDOMCanvas>& canvas, bool* changed,
                                     bool walkChildren, const CTransformState& state);
        virtual void transformGlyphs(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                     const KPL::shared_ptr<KPL::IDOMGlyphs>& glyphs, bool* changed,
                                     const CTransformState& state);
        virtual void transformFont(KPL::shared_ptr<KPL::IDOMFont>& out, IImplementation* generic,
                                   const KPL::shared_ptr<KPL::IDOMFont>& font, int32_t* fontIndex,
                                   const CTransformState& state);
        virtual void transformPathNode(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                       const KPL::shared_ptr<KPL::IDOMPathNode>& path, bool* changed,
                                       const CTransformState& state);
        virtual void transformVisualRoot(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                         const KPL::shared_ptr<KPL::IDOMVisualRoot>& root, bool* changed,
                                         bool walkChildren, const CTransformState& state);
        virtual void transformForm(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                   const KPL::shared_ptr<KPL::IDOMForm>& form, bool* changed, bool walkChildren,
                                   const CTransformState& state);
        virtual void transformFormInstance(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation* generic,
                                           const KPL::shared_ptr<KPL::IDOMFormInstance>& instance, bool* changed,
                                           bool walkChildren, const CTransformState& state);
        virtual void transformBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                    const KPL::shared_ptr<KPL::IDOMBrush>& brush, int32_t usage,
                                    const CTransformState& state);
        virtual void transformSolidColorBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                              const KPL::shared_ptr<KPL::IDOMSolidColorBrush>& brush,
                                              const CTransformState& state);
        virtual void transformGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                            const KPL::shared_ptr<KPL::IDOMGradientBrush>& brush,
                                            const CTransformState& state);
        virtual void transformLinearGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                                  const KPL::shared_ptr<KPL::IDOMLinearGradientBrush>& brush,
                                                  const CTransformState& state);
        virtual void transformRadialGradientBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                                  const KPL::shared_ptr<KPL::IDOMRadialGradientBrush>& brush,
                                                  const CTransformState& state);
        virtual void transformVisualBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                          const KPL::shared_ptr<KPL::IDOMVisualBrush>& brush,
                                          const CTransformState& state);
        virtual void transformImageBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                         const KPL::shared_ptr<KPL::IDOMImageBrush>& brush,
                                         const CTransformState& state);
        virtual void transformTilingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                                 const KPL::shared_ptr<KPL::IDOMTilingPatternBrush>& brush,
                                                 const CTransformState& state);
        virtual void transformShadingPatternBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                                  const KPL::shared_ptr<KPL::IDOMShadingPatternBrush>& brush,
                                                  const CTransformState& state);
        virtual void transformSoftMaskBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                            const KPL::shared_ptr<KPL::IDOMSoftMaskBrush>& brush,
                                            const CTransformState& state);
        virtual void transformMaskedBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                          const KPL::shared_ptr<KPL::IDOMMaskedBrush>& brush,
                                          const CTransformState& state);
        virtual void transformNullBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, IImplementation* generic,
                                        const KPL::shared_ptr<KPL::IDOMNullBrush>& brush,
                                        const CTransformState& state);
    };

    // The flags say which parts of the walk state the implementation's
    // results depend on; they then key its cached results.
    static KPL::shared_ptr<ICustomTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                    IImplementation* implementation,
                                                    const KPL::shared_ptr<IAbort>& abort, bool dependsOnClip,
                                                    bool dependsOnGroupColorSpace, bool dependsOnRenderingIntent,
                                                    bool dependsOnScale, bool dependsOnTranslation,
                                                    bool dependsOnBrushUsage, bool dependsOnEdgeMode,
                                                    bool dependsOnUncolouredPattern);
};

}  // namespace TulnOrvo
