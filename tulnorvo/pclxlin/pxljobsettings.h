// The job-level settings of a PCL XL session: the page settings every page
// starts from, the two media tables (names to MediaSize numbers, numbers to
// sizes), the PJL settings mapped onto the defaults, and the job metadata
// (title and author) from the PJL job name and user.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"
#include "tulnpjl.h"

namespace KPL {
class IDOMDocumentSequence;
class IKPLClassFactory;
}  // namespace KPL

namespace TulnOrvo {

// The settings of a page, copied by value. Sizes are in 1/96 inch, before
// the orientation is applied; the defaults are A4 portrait, one copy, simplex.
struct CPxlPageSettings {
    double width = 793.7007874015749;
    double height = 1122.5196850393702;
    int32_t orientation = 0;  // 0 portrait, 1 landscape, 2 reverse portrait, 3 reverse landscape
    int32_t copies = 1;
    int32_t duplex = 0;
    int32_t duplexBinding = 1;  // 1 vertical (long edge of a portrait page), 0 horizontal
    bool bindingFromPjl = true;
    bool pageSideGiven = false;
    int32_t pageSide = 0;  // 0 front, 1 back
    uint8_t mediaSource = 0;
    uint8_t mediaDestination = 0;
    KPL::KPLSysString mediaType;
};

// The MediaSize number of a lower-case media name; 96 when unknown.
uint32_t pxlMediaSizeFromName(std::string_view lowerName);
// The table's size of a MediaSize number; false for a number without an entry.
bool pxlMediaSizeOf(uint32_t mediaSize, double& width, double& height);

// The job defaults from the PJL SET values (the last of each): PAPER,
// ORIENTATION, COPIES, DUPLEX, BINDING (into pjlShortEdge) and MANUALFEED.
void applyPjlAttributes(const IPJLParser& pjl, CPxlPageSettings& defaults, int32_t& pjlShortEdge);

// Writes the job metadata of the document sequence: the title from JOB NAME
// (else SET JOBNAME) and the author from SET USERNAME. Error 2 without a
// sequence or factory, 6 when no metadata object can be made.
void setPxlJobMetadata(KPL::IKPLClassFactory* factory, const IPJLParser& pjl,
                       const KPL::shared_ptr<KPL::IDOMDocumentSequence>& documentSequence);

}  // namespace TulnOrvo
