// The ink queries of the CPU renderer transform: which named colorants (of
// Separation and DeviceN colour spaces) content uses, what each ink looks
// like at full strength, and the same inks as colour values of a target
// space (the spot colorants of a render request, `CRenderSpec`).
//
// The renderer transform takes these as its own static members
// (TulnOrvo::IRendererTransform::findInks and CInkInfo) by deriving from
// CRendererInkQueries.
//
// Threads: no state between calls and no lock of their own; concurrent
// searches are independent and rely on the DOM objects' own locking.
// Errors: place "transforms\\renderertransform"; 16 for a missing argument,
// 2 for an object whose type and interface disagree or a colour without
// colour space, 6 when the factory makes no colour, and the DOM's and the
// colour manager's own. A failed search returns nothing.
#pragma once

#include <cstdint>

#include "domcolor.h"
#include "domcolorspace.h"
#include "domnode.h"
#include "dompage.h"
#include "kplobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace TulnOrvo {

class CRendererInkQueries {
public:
    // One ink.
    class CInkInfo {
    public:
        KPL::KPLSysString name;  // the colorant name as its colour space gives it
        // At full strength: in the colorant's own colour space (kind 3), else
        // in the alternate space of the space that defines it.
        KPL::shared_ptr<KPL::IDOMColor> color;
        // 3 the colorant has its own tint transform and colour space; 2 the
        // only colorant of its space (a Separation); 1 one colorant of a
        // DeviceN space; 0 as 1, in a DeviceN space that passes
        // KPL::complexColorTest. A later record of a higher kind replaces an
        // earlier one of the same name.
        int32_t kind = 1;
    };
    // A list of inks: one per name, sorted by name in byte order.
    using CInkList = KPL::CKPLVector<CInkInfo, 1>;

    // The inks used by the fills and strokes of path nodes and the fills of
    // glyph runs in the node's tree, brush content and forms included.
    // Error 16 for a null node, 2 without root.
    static CInkList findInks(KPL::IKPLClassFactory* root, const KPL::shared_ptr<KPL::IDOMNode>& node);
    // The inks of one colour space; error 16 when root or space is null.
    static CInkList findInksInColorSpace(KPL::IKPLClassFactory* root,
                                         const KPL::shared_ptr<KPL::IDOMColorSpace>& colorSpace);
    // One record per ink, in list order: its name and its colour converted
    // into target (the record's colour space left empty). Error 16 without
    // target or root.
    static KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1> inksToColorants(
        KPL::IKPLClassFactory* root, const CInkList& inks, const KPL::shared_ptr<KPL::IDOMColorSpace>& target);
    // inksToColorants of the page's inks: the spot look-up the bridge's
    // recombined separations take (KPL::setTulnSpotInkFinder), installed
    // when the SDK root is made. Errors as findInks and inksToColorants.
    static KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1> pageInkColorants(
        KPL::IKPLClassFactory* root, const KPL::shared_ptr<KPL::IDOMFixedPage>& page,
        const KPL::shared_ptr<KPL::IDOMColorSpace>& target);
};

}  // namespace TulnOrvo
