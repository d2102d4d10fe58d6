// The spot colorants of a recombined separated render take their look from
// the page: each retained spot's colour at full strength in the process
// space. The search over the page's inks belongs to the renderer
// transform's ink queries, in a library above this one; it installs itself
// here when the SDK root is made (tulnorvo), and without it the spots stay
// unmarked (paper).
//
// Threads: installed once before any render; read by every render job.
#pragma once

#include "domcolorspace.h"
#include "dompage.h"
#include "kplobject.h"
#include "kplvector.h"

namespace KPL {

// One record per named ink the page uses (name and its values in target).
using TulnSpotInkFinder = CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> (*)(
    IKPLClassFactory* factory, const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>& target);

// Installs the finder (null removes it); answers the one it replaced.
TulnSpotInkFinder setTulnSpotInkFinder(TulnSpotInkFinder finder);
TulnSpotInkFinder tulnSpotInkFinder();

}  // namespace KPL
