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
uint64_t disclistArenaBytes();
// Whether the page lists opened from now on take the page's images (the
// image-sink bit; off by default). A PDF page with transparency then has
// "@transparency" below the list: each band begins its page there, within
// the band's rows, and has its regions composited into it after its play.
void disclistSetImageSink(bool on);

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
    // When given: the walk ended before its last band (an error or an
    // interrupt), so what the bands began can be undone.
    void (*pageFailed)(VmContext* ctx, void* user);
};
// Control 9 answers the band's rows and columns; control 10 takes the move.
struct DisclistBandSize {
    int32_t rows, columns;
};
struct DisclistBandMove {
    int32_t dx, dy;
};
// The rows a band walk of the list plays, [*y0, *y1): the page's, or with
// page-device flag 0x400 those that meet the page's marks (none: both 0).
void disclistWalkRows(VmContext* ctx, const DlList* list, int32_t* y0, int32_t* y1);
// Pushes the "@bandshowpage" frame that plays the list below the node band
// by band: 2, or an error. It drives the band steps below (each band played
// by dlFlushPartialPage, each pass ended by dlBandNext) for a list that need
// not be the chain's; the list is kept when the walk ends.
int disclistShowPage(VmContext* ctx, DlList* list, const DisclistShow* show, DeviceNode* node);
// The page device's control 14: again not 0 asks the band walk playing on
// this context (the innermost, or the worker's band on a worker's thread)
// to play its band once more when the band's playback ends, without writing
// it out first; 0 withdraws the request. 10 when no band walk is playing.
// A band played more than 16 times in a row ends the walk with limitcheck.
int disclistPlayBandAgain(VmContext* ctx, int again);

// Several contexts playing one page (thread mode 1, with the pool's worker
// contexts started): the page's bands, `bandHeight` rows each (0: the page
// as one band), are taken in turn by `workers` of the worker contexts (0:
// every one), each playing into devices of its own through the band steps
// (a "@bandshowpage" frame over the shared list, under a configuration that
// shares this context's list and band counter): worker i plays band i
// counted from the page's highest rows, then each advance takes the
// counter's next, so bands go from the highest rows down (the order the
// writers take rows in); they lie where the walk of disclistShowPage from
// the top puts them (the lowest band short when the bands do not fill the
// page). The counter is seeded at every call. On its thread, before
// its first band, a worker's `prepare` makes its devices (the node it plays
// into: its chain's head when left null); they start at row 0 and get
// control 10 before a band at other rows. `bandDone` writes each band out;
// `finish` frees what `prepare` made, also after an error.
struct DisclistWorkers {
    int32_t bandHeight;
    int32_t workers;
    int32_t* played;  // the bands played, when given
    int (*prepare)(VmContext* worker, int index, void* user, DeviceNode** node);
    int (*bandDone)(VmContext* worker, int index, int32_t top, int32_t bottom, void* user);
    void (*finish)(VmContext* worker, int index, void* user);
    void* user;
    // When given: a worker whose bands ended with an error or an interrupt
    // has it before `finish`, so that players waiting on its bands stop.
    void (*failed)(VmContext* worker, int index, int error, void* user);
};
// Plays the list on the worker contexts and waits for them: 0; 18 when a
// worker failed (its error stays in its context); after an interrupt, which
// stops every worker at its next poll (controls 3 and 4 go down its chain),
// what the interrupt handling answers (vmInterrupt: the interrupt, or 0 with
// it pending for the loop); configurationerror without the workers.
int disclistPlayOnWorkers(VmContext* ctx, DlList* list, const DisclistWorkers* play);

// --- Page start and band steps driven by an output device --------------------------------------

// The work area of the "@bandshowpage" frame that dlBandShowPage pushes,
// shared with the output device's step procedure, which reads and writes it.
// Band rows run from the page bottom towards the page top: the first band
// ends at pageBottom and each advance moves it up by the rows given.
struct BandState {
    void* device;          // the output device's record
    int32_t passes;        // passes still to make (copies); 0 ends the page
    int32_t keepAtEnd;     // the page is kept when it ends (no band pending)
    int32_t bandPending;   // a band's playback is under way: no pass is counted
    int32_t callerWord;
    DlList* list;          // counted
    int32_t deviceWord;    // the output device's own
    int32_t bandHeight;    // rows per band (control 9)
    int32_t tileWord;
    int32_t bandTop;       // first row of the band
    int32_t bandBottom;    // the row after its last
    float bandOffset;
    int32_t bandWidth;     // columns per band (control 9)
    int32_t bandLeft;
    int32_t bandRight;
    int32_t bandNumber;
    int32_t stepWord;
    int32_t separation;    // index in the page device's separation list
    PathObj* bandPath;     // the band's rectangle (counted)
    int32_t firstBandTop;
    int32_t firstBandLeft;
    int32_t pageLeft, pageTop, pageRight, pageBottom;
    uint64_t bandMemory;   // bytes of the list's arena left unused by the page
    // The walk's own: the node the list plays into, and where the devices'
    // bands stand (they hear of every move through control 10).
    DeviceNode* node;
    DeviceNode* listNode;  // the node whose list is played (control 0x10104 ends it)
    int32_t deviceTop;
    int32_t deviceLeft;
    // The output device's, when set: called when the frame goes before the
    // page is done (an error or an interrupt), so what its bands began can
    // be undone.
    void (*aborted)(VmContext* ctx, void* device);
};

// Pushes the "@bandshowpage" frame for the page recorded by the chain's page
// list: continuation `step` (the output device's), cleanup
// dlBandShowPageCleanup → 2, or an error (configurationerror without a page
// list). The step runs each time the loop comes back to the frame: its first
// call plays the first band (dlFlushPartialPage), later ones write the band
// just played, dlBandAdvance, and dlFlushPartialPage again until the band has
// moved past pageTop, then dlBandNext; the page ends when `list` is null.
int dlBandShowPage(VmContext* ctx, void* device, int32_t passes, int32_t keepAtEnd, int32_t callerWord,
                   VmValue (*step)(VmFrame*));
// With the "@bandshowpage" frame on top: bandLeft = 0, bandRight = bandWidth,
// and the band plays (dlStartPlayback) → 2, 0 or an error.
int dlFlushPartialPage(VmContext* ctx);
// The band's playback in a "@displaylist" frame: the band's clip and rows,
// beginPage below, the list played, control 1 once its records are played
// (the band again when a device below asked, control 14); ended short by an
// error or an interrupt, controls 3 and 4 go down → 2 or an error.
int dlStartPlayback(VmContext* ctx);
// The next band, `rows` up the page (control 10 moves the devices' bands).
int dlBandAdvance(VmContext* ctx, int32_t rows);
// A pass over the page ends: the next separation, the next copy (the first
// band again, control 11) or, with no pass left, dlBandDone.
int dlBandNext(VmContext* ctx);
// The page ends: rows of the whole page, the list reset unless kept, the
// band state's reference dropped.
int dlBandDone(VmContext* ctx, DlList* list, BandState* bandState);
int dlBandShowPageCleanup(VmFrame* f, int reason);
// A new page list for the chain's page list (the stroke state is recorded
// again in front of the new list's first stroke whatever the flag).
int dlResetPage(VmContext* ctx, int keepStrokeState);
// The band state of the innermost "@bandshowpage" frame of dlBandShowPage, or null.
BandState* dlBandStateOf(VmContext* ctx);
