// The halftone operators and the halftone record (type 17) of the graphics state.
#pragma once

#include "graphics.h"

struct HtComponent {
    int32_t screenId;
    VmValue colorant;   // a name
    VmValue transfer;   // counted, or null
    uint8_t kind;       // 1 spot, 3 string thresholds, 6 file thresholds, 10 two squares, 16 16-bit, 99 stochastic
    uint8_t accurate;
    uint8_t supercell;
    uint8_t quadrant;
    uint8_t fits;
    uint8_t flush;
    float actualFrequency, actualAngle;
    float requestedFrequency, requestedAngle;
    float offset45;      // accurate components: the Offset45 their screen is made with
    VmValue spot;        // counted: the spot function, or null
    int32_t width, height, width2, height2;
    VmValue thresholds;  // counted: a file over the thresholds, or null
    // A file source: its dictionary (counted) and key, where the thresholds
    // read go back as a file that can be read again; else null.
    VmValue sourceDict, sourceKey;
};

enum : uint16_t { HT_READBACK = 0x200 };

struct HtRecord {
    VmObject h;
    uint8_t type;   // the HalftoneType it was made from
    uint8_t count;
    uint16_t flags;    // HT_READBACK while a read-back file of its thresholds is open
    int32_t identity;  // each halftone set gets its own number
    HtComponent comps[1];  // count of them
};

// Reads, compares and installs a halftone dictionary: 0, 2 or an error.
int htInstall(VmContext* ctx, VmValue dict);
// Tells the device chain (from the node, or its head) about the current halftone again.
// Builds the screens the cache lacks first (the "@spotfunction" continuation).
int htResend(VmContext* ctx, int transferChange, DeviceNode* node);
// The transfer change, then the halftone change, down the chain from the
// node (or its head): 0, 2 or an error.
int htForwardHalftone(VmContext* ctx, int transferChange, DeviceNode* node);
const HtComponent* htFindComponent(VmContext* ctx, const HtRecord* r, VmValue name);
// The transfer function of a colorant (the empty marker when none applies).
VmValue htTransferFor(VmContext* ctx, const GsState* gs, VmValue name);
VmValue htTransferForIndex(VmContext* ctx, const GsState* gs, int processIndex);
// An empty record of count components (0 to 255): reference count 1, its
// values null; null when memory is short.
HtRecord* htNewRecord(VmContext* ctx, int count);
void htDestroy(VmContext* ctx, VmObject* o);
// A halftone record that outlives the restores before its holder lets go of
// it: the record itself, counted, when every object it holds can stay
// (objKeepPastRestore); else a record of the same identity and screens (their
// use counts taken) over global copies. Thresholds that cannot be copied and
// local source dictionaries are left out: the copy holds its built screens.
// An error code on VMerror.
VmValue htKeepPastRestore(VmContext* ctx, VmValue halftone);
// The halftone dictionary likewise: itself or its global copy, or, when an
// entry cannot be copied (a threshold file), a global dictionary of the
// entries that can, nested dictionaries likewise. An error code on VMerror.
VmValue htKeepDictPastRestore(VmContext* ctx, VmValue dict);
// Both of the current state's: the halftone and its dictionary, each counted
// for the caller, or an error code with neither kept.
int htKeepCurrentPastRestore(VmContext* ctx, VmValue* halftone, VmValue* dict);

// The pattern spot procedures driver prologs use: a one-element executable
// procedure holding the bit-test operator "##_fmpattern_##" (name null: it
// reads bstring, bwidth and bpside) or "##_md70pattern_##" over the 8-byte
// string the name is bound to. An error code on VMerror.
VmValue htPatternSpotProc(VmContext* ctx, VmValue name);

int opSethalftone(VmContext* ctx, VmOperator* op);
int opSetscreen(VmContext* ctx, VmOperator* op);
int opSetcolorscreen(VmContext* ctx, VmOperator* op);
int opCurrentscreen(VmContext* ctx, VmOperator* op);
int opCurrentcolorscreen(VmContext* ctx, VmOperator* op);
int opCurrenthalftone(VmContext* ctx, VmOperator* op);
int opDefaultspot(VmContext* ctx, VmOperator* op);
