// The link scanner: a transform that changes nothing and collects, over the
// pages of one output file walked (or skipped) one after another, the link
// targets of canvases, glyph runs and paths with the area they cover on the
// page, and every node with a non-zero user value (the identifier internal
// targets name) with the index of its page and its area there. Nothing inside
// brushes is walked. The scanner keeps no result cache: a form drawn on
// several pages is walked on each.
//
// Threads: one walk at a time; the collections have no lock. Errors (place
// "transforms\\linkscanner"): 15 an abort; 2 a walk that returned nothing or
// changed something, a link recorded without target or node; 16 an empty root.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "kplgeometry.h"
#include "kplstring.h"
#include "kplvector.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class ILinkScannerTransform : public ITransform {
public:
    // Not the DOM's target kinds (0 external, 1 internal, 2 page).
    enum eLinkType : int32_t { eLinkInternal = 0, eLinkPage = 1, eLinkExternal = 2 };

    struct CLinkInfo {
        int32_t type = eLinkExternal;
        // Page coordinates (1/96 inch).
        KPL::RectTmpl<double> rect = KPL::RectTmpl<double>(0, 0, -1, -1);
        uint64_t targetId = 0;   // eLinkInternal: the destination node's user value
        int32_t pageNumber = 0;  // eLinkPage
        KPL::KPLSysString uri;   // eLinkExternal (UTF-8)
        bool isMap = false;      // eLinkExternal
    };
    struct CTargetInfo {
        int32_t pageIndex = 0;  // 0-based, counted over pages walked and skipped
        KPL::RectTmpl<double> rect = KPL::RectTmpl<double>(0, 0, -1, -1);
    };
    using PageLinks = std::list<KPL::CKPLVector<CLinkInfo, 1>>;

    // A page written without walking it: an empty entry, the page index advanced.
    virtual void skipPage() = 0;
    // By user value, the node walked last for each.
    virtual std::map<uint64_t, CTargetInfo> getTargets() const = 0;
    // One entry per page walked or skipped, in page order.
    virtual PageLinks getLinks() const = 0;

    static KPL::shared_ptr<ILinkScannerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                         const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
