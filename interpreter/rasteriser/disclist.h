// The page display list: "@disclist" records a page into a display-list
// store (records and images in an arena while it has room, in spill files
// after), and the page is then played back band by band into the devices
// below it.
#pragma once

#include <cstdint>

#include "dlist.h"

// The "@disclist" descriptor.
const DeviceDescriptor* disclistDescriptor();

// Adds "@disclist" and "@dlist" to the device table (after formsRegister,
// before vmInitialise).
void disclistRegister();
// The arena of the page lists opened from now on (bytes, 0: every record goes
// to the spill files). The default is 4 MB.
void disclistSetArenaBytes(uint64_t bytes);

// How a page is played: bands of `bandHeight` rows (0: the whole page at
// once) over the page rectangle, `passes` times. With page-device flag 0x400
// the page rectangle is limited to the box of the page's marks. `played`
// (when given) counts the bands played.
struct DisclistShow {
    int32_t bandHeight;
    int32_t passes;
    int32_t* played;
};
// Pushes the "@bandshowpage" frame that plays the list below the node band
// by band: 2, or an error.
int disclistShowPage(VmContext* ctx, DlList* list, const DisclistShow* show, DeviceNode* node);
