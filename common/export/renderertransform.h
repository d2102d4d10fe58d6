// The CPU renderer transform: a DOM transform that finds the marks of a node
// that an output cannot express as vectors (by its options), gathers them
// into render list items of overlapping marks and puts rendered results back
// in their place; asked only whether a node needs rendering, it answers
// without changing the node. Its ink queries (findInks and the rest) are
// rendererinks.h's.
//
// Threads: the option operations take the transform's own (recursive) lock;
// transform and needsRendering copy the options under it and then work on the
// copy, so calls on several threads may run at once.
// Errors: KPL::CKPLError with the place "transforms\\renderertransform" (or
// "transforms\\rendererpriv" for the tile grid and work-item tracking): 2 for
// a state error, 15 when the abort object asks to stop, 16 for a bad or
// missing argument, 99 with a text, 100 for rendering not built yet.
#pragma once

#include <cstdint>

#include "domcolorspace.h"
#include "domnode.h"
#include "kplcolormanager.h"
#include "kplobject.h"
#include "kplrcobject.h"
#include "kplsession.h"
#include "kplvector.h"
#include "progressmonitor.h"
#include "rendererinks.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IRendererTransform : public ITransform, public CRendererInkQueries {
public:
    // Asked last for a node no rule selected: true renders it.
    using RenderCallback = bool (*)(void* context, const KPL::shared_ptr<KPL::IDOMNode>& node);

    // True when the node or anything below it would be rendered under the
    // current options. May set the node's "HadTransparency"; changes nothing else.
    virtual bool needsRendering(const KPL::shared_ptr<KPL::IDOMNode>& node) = 0;

    // Sets the resolution and the fallback resolution.
    virtual void setResolution(uint32_t dpi) = 0;
    virtual uint32_t getResolution() = 0;
    virtual void setColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) = 0;
    virtual KPL::shared_ptr<KPL::IDOMColorSpace> getColorSpace() = 0;
    virtual void setDefaultCMYKColorSpace() = 0;
    virtual void setColorSpaceFromProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) = 0;
    virtual void setVectorFragments(bool on) = 0;
    virtual void setImageMatrixFragments(bool on) = 0;
    virtual void setVectorResolution(uint32_t dpi) = 0;
    virtual void setMaxFragmentsPerSquareInch(uint32_t count) = 0;
    virtual void setFallbackResolution(uint32_t dpi) = 0;
    // In megabytes; 0 turns the cache off.
    virtual void setRenderedImageCacheSize(uint32_t megabytes) = 0;
    virtual void setPixelAlignForms(bool on) = 0;
    // In entries; 0 turns the cache off.
    virtual void setFormCacheSize(uint32_t entries) = 0;
    virtual void setNodeCacheSize(uint32_t entries) = 0;
    virtual void setPrepareGlyphFonts(bool on) = 0;
    virtual void setUnpackedFormCacheSize(uint32_t entries) = 0;
    // In megabytes; 0 turns the cache off.
    virtual void setImageBrushCacheSize(uint32_t megabytes) = 0;
    // On: spots are no longer retained, alpha is off and the colour space
    // becomes sGray unless it is gray already.
    virtual void setHalftone(bool on) = 0;
    virtual void setSpotHalftone(float linesPerInch, bool fullResolutionForImageFlattening) = 0;
    virtual void setThresholdArrayHalftone(uint32_t width, uint32_t height,
                                           const KPL::CKPLVector<uint8_t>& thresholds) = 0;
    virtual void setRetainedSpots(const KPL::CKPLVector<KPL::KPLSysString>& names) = 0;
    virtual void setRetainAllSpots(bool on) = 0;
    virtual void setMergedSpots(const KPL::CKPLVector<KPL::KPLSysString>& names) = 0;
    virtual void setMergeAllSpots(bool on) = 0;
    virtual void setDroppedSpots(const KPL::CKPLVector<KPL::KPLSysString>& names) = 0;
    virtual void setColorManagementOptions(bool first, bool second) = 0;
    virtual void setRenderAlpha(bool on) = 0;
    virtual void setUseThreadPool(bool on) = 0;
    virtual void setItemPerNode(bool on) = 0;
    virtual void setKeepAreasOpen(bool on) = 0;
    virtual void setItemMergeFactor(float factor) = 0;
    virtual void setMaxWorkItemPixels(uint64_t pixels) = 0;
    virtual void setCompressResults(bool on) = 0;
    virtual void setCompressMinPixels(uint32_t pixels) = 0;
    virtual void setRenderFlaggedNodes(bool on) = 0;
    virtual void setRenderCallback(RenderCallback callback, void* context) = 0;
    virtual void setRenderTransparency(bool on) = 0;
    virtual void setBlendSpaceCheck(bool on) = 0;
    virtual void setRenderBlendModes(bool on) = 0;
    virtual void setRenderComplexGroups(bool on) = 0;
    virtual void setRenderMaskedImages(bool on) = 0;
    virtual void setRenderOpacityMasks(bool on) = 0;
    // Brush types 0 to 12 (KPL::eDOMBrushType).
    virtual void setRenderBrushType(uint32_t type, bool on) = 0;
    virtual void setIgnoreBrushType(uint32_t type, bool on) = 0;
    virtual void setRenderUnconvertibleRadialShadings(bool on) = 0;
    virtual void setRenderUnconvertibleTilingPatterns(bool on) = 0;
    // 0 switches the test off.
    virtual void setMaxVisualBrushTileSize(double size) = 0;
    virtual void setRenderRadialFocusOutside(bool on) = 0;
    virtual void setRenderStyleSimulations(bool on) = 0;
    virtual void setRenderUnembeddableFonts(bool on) = 0;
    virtual void setRenderUnsubsettableFonts(bool on) = 0;
    virtual void setRenderRestrictedFonts(bool on) = 0;
    virtual void setRenderType3Fonts(bool on) = 0;
    virtual void setTrueTypeNotDef(bool on) = 0;

    // Bound to the root object (its class factory and colour manager); the
    // abort object (may be null) is asked by every long operation.
    static KPL::shared_ptr<IRendererTransform> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                      const KPL::shared_ptr<IAbort>& abort);
    // The same for a session whose class factory stands in for the root.
    static KPL::shared_ptr<IRendererTransform> create(const KPL::shared_ptr<KPL::ISession>& session,
                                                      const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
