// The print tickets of PCL XL documents and pages: the document's duplex
// wish from the PJL settings, and each page's copies, duplex, page side,
// bins and media type from its final settings, with the page's boxes.
#pragma once

#include "kplrcobject.h"
#include "pxljobsettings.h"
#include "pxlstream.h"
#include "tulndocmetadata.h"
#include "tulnpage.h"
#include "tulnpjl.h"

namespace TulnOrvo {

class ITulnOrvo;

// The document metadata, carrying a DocumentDuplex ticket when PJL asks for
// duplex; error 16 without PJL settings.
KPL::shared_ptr<CDocumentLevelMetadata> buildPxlDocumentTicket(const KPL::shared_ptr<ITulnOrvo>& root,
                                                               const IPJLParser* pjl);
// The page metadata: a unique id, the MediaBox (points) and CropBox (1/96
// inch) of the oriented page, and its page ticket. The reader gives the
// position of error reports.
KPL::shared_ptr<CPageLevelMetadata> buildPxlPageTicket(const KPL::shared_ptr<ITulnOrvo>& root,
                                                       const CPxlPageSettings& settings, CPxlStream& reader);

}  // namespace TulnOrvo
