// Optional content on the DOM: the membership an /OC bracket names, made
// from the interpreter's PDF objects, for the group of the bracket. The
// renderers ask it whether the group shows for their event (view, print,
// export), so the page is built once for every event.
//
// Threads: the interpreter thread that drives the device.
#pragma once

#include <functional>

#include "kplrcobject.h"
#include "pdfcontentdetails.h"
#include "vmtypes.h"

struct VmContext;

namespace TulnOrvo {

class CDomDevice;

// `properties`: the name of a Properties resource of the content being run
// (BDC /OC /Name), or an XObject's /OC entry (an OCG reference or an OCMD):
// the device's membership of what it names (CDomDevice::getOptionalContentDetails).
// None outside content or when the name names nothing.
KPL::shared_ptr<IOptionalContentDetails> domdvOptionalContentMembership(VmContext* ctx, VmValue properties,
                                                                        CDomDevice& device);

// The MCID of a BDC property list (a dictionary, or the name of a Properties
// resource of the content being run): an integer, or a reference to one (a
// real taken to the nearest integer, halves away from zero); -1 for none.
// `withDictionary` is called with the resolved dictionary while it lives, with an MCID or without.
int32_t domdvMarkedContentId(VmContext* ctx, VmValue properties,
                             const std::function<void(VmValue dictionary)>& withDictionary);

}  // namespace TulnOrvo
