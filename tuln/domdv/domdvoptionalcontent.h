// Optional content on the DOM: the membership an /OC bracket names, made
// from the interpreter's PDF objects, for the group of the bracket. The
// renderers ask it whether the group shows for their event (view, print,
// export), so the page is built once for every event.
//
// Threads: the interpreter thread that drives the device.
#pragma once

#include "kplrcobject.h"
#include "pdfcontentdetails.h"
#include "vmtypes.h"

struct VmContext;

namespace TulnOrvo {

// `properties`: the name of a Properties resource of the content being run
// (BDC /OC /Name), or an XObject's /OC entry (an OCG reference or an OCMD).
// Null when it names no group or membership, when it is malformed (with a
// warning: the content then shows for every event) or when the document's
// optional content does not hold a group it names.
KPL::shared_ptr<IOptionalContentDetails> domdvOptionalContentMembership(VmContext* ctx, VmValue properties);

}  // namespace TulnOrvo
