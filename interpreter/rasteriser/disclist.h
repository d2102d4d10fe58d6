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

// How a page is played: bands of `bandHeight` rows (0: as many as the
// devices below answer to control 9, else the whole page at once) over the
// page rectangle, `passes` times. With page-device flag 0x400 the page
// rectangle is limited to the box of the page's marks. `played` (when given)
// counts the bands played. When the bands are the devices' (their height
// came from control 9), control 10 moves the devices' bands before a band
// whose rows differ from the last one's; a given height plays bands inside
// the devices' band. After each band, `bandDone` (when given) has it, to
// write it out.
struct DisclistShow {
    int32_t bandHeight;
    int32_t passes;
    int32_t* played;
    int (*bandDone)(VmContext* ctx, int32_t top, int32_t bottom, void* user);
    void* user;
    // Not 0: the bands are played from the highest rows down (the top of a
    // page in the page device's y-up space first, as the writers take them).
    int32_t fromTop;
};
// Control 9 answers the band's rows and columns; control 10 takes the move.
struct DisclistBandSize {
    int32_t rows, columns;
};
struct DisclistBandMove {
    int32_t dx, dy;
};
// Pushes the "@bandshowpage" frame that plays the list below the node band
// by band: 2, or an error.
int disclistShowPage(VmContext* ctx, DlList* list, const DisclistShow* show, DeviceNode* node);
