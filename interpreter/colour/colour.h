// The colour record of the interpreter, the family codes of colour spaces,
// and the derivation of device values through black generation, undercolour
// removal and transfer.
#pragma once

#include <cstdint>

#include "vmtypes.h"

// --- Family codes -------------------------------------------------------------------------
enum : uint32_t {
    FAM_COUNT = 0x1f,
    FAM_CIEKIND = 0x60,
    FAM_CIE = 0x80,
    FAM_SEPARATION = 0x100,
    FAM_INDEXED = 0x200,
    FAM_DEVICEN = 0x400,
    FAM_PATTERN = 0x800,
    FAM_STDTINT = 0x2000,
    FAM_NONOTIFY = 0x4000,
    FAM_ONESHOT = 0x8000,
    FAM_FORCE = 0x20000,
    FAM_OVERPRINT_CHANNELS = 0x40000,
    FAM_TRANSIENT = 0xF0000000u,

    FAM_GRAY = 1,
    FAM_RGB = 3,
    FAM_CMYK = 4,
    FAM_CIEA = 129,
    FAM_CIEABC = 163,
    FAM_CIEDEF = 195,
    FAM_CIEDEFG = 228,
};

// 16-bit colour values: 0xfffe is 1.0, CMYK is stored inverted (0xfffe no
// ink), 0xffff marks a colorant that is not painted.
inline constexpr uint16_t kColourOne = 0xfffe;
inline constexpr uint16_t kColourNotPainted = 0xffff;

// Positions of deviceValues.
enum { DV_RED, DV_GREEN, DV_BLUE, DV_GRAY, DV_CYAN, DV_MAGENTA, DV_YELLOW, DV_BLACK };

// One colour, copied whole as a block.
struct ColourRecord {
    uint32_t family;
    uint32_t conversionMarks;
    int32_t profileIndex;  // also the CIE target of the converter choice: positive asks for XYZ
    uint32_t spare0;
    VmValue space;         // counted
    VmValue colorantName;  // Separation: the colorant name
    VmValue pattern;       // Pattern: the instance, counted
    uint16_t deviceValues[8];
    uint16_t separationValue;
    uint16_t separationSpare[3];
    uint16_t familyValues[4];
    float components[4];
    // Separation, Indexed and DeviceN
    uint16_t invertedTint;
    uint16_t index;
    float tint;
    uint16_t colorantCount;
    uint8_t someColorantMissing;
    uint8_t allProcess;
    uint8_t tableBorrowed;
    uint8_t spare1[3];  // [0] the colorant table's working byte, [1] DeviceN as process
    uint16_t* transferredTints;
    uint16_t* tints16;
    float* tints;
    VmValue* names;       // one block holds names, tints, tints16, transferredTints
    VmValue attributes;
};

// The DeviceN-as-process mark: a DeviceN colour set up with it paints
// through its tint transform into its alternate, every colorant counting
// as missing (an output that writes the alternate rather than the space).
inline uint8_t& colourDeviceNAsProcess(ColourRecord* record) { return record->spare1[1]; }

// The process colorant names by process index (Red 0 ... Black 7).
extern const int kColourProcessNames[8];
// Process-model mask of each process colorant.
extern const uint8_t kColourProcessMasks[8];

// --- Colour record and colour-space families -------------------------------------------------
int32_t colourSpaceFamily(VmContext* ctx, VmValue space);
int colourValidateSpace(VmContext* ctx, VmValue space, int32_t family);
int colourComponentCount(const ColourRecord* record);
int colourCopyRecord(VmContext* ctx, ColourRecord* dst, int releaseFirst, const ColourRecord* src);
int colourCopy(VmContext* ctx, ColourRecord* dst, int releaseFirst, const ColourRecord* src);
int colourCopyGlobal(VmContext* ctx, ColourRecord* dst, int releaseFirst, const ColourRecord* src);
void colourRelease(VmContext* ctx, ColourRecord* record);
int colourSetupColorants(VmContext* ctx, ColourRecord* record);
int colourSetSeparationName(VmContext* ctx, ColourRecord* record);
int colourDeviceHasColorant(VmContext* ctx, VmValue name, uint32_t family);
// For a DeviceN colour with inks, on a chain with a device that writes colour spaces as they are: asks
// the chain (control 0x14024, as for a Separation) whether it wants them converted, and marks a colorant
// missing when it does, so that the tint transform gives the alternate values. 0 or the chain's error.
int colourAskInkConversion(VmContext* ctx, ColourRecord* record);
int colourIsProcessColorant(VmContext* ctx, VmValue name, uint32_t family);
int colourAlphaSpotIndex(VmContext* ctx);
int colourSetDeviceGray(VmContext* ctx, ColourRecord* record, int overprint, int overprintMode);
int colourSetInitial(VmContext* ctx, ColourRecord* record, uint32_t family, int overprint, int overprintMode);
void colourRestoreRecord(VmContext* ctx, ColourRecord* dst, const ColourRecord* saved);
// The process index of a colorant name (Red 0 ... Black 7), -2 for All, else -1.
int colourProcessIndex(VmContext* ctx, VmValue name);
// An Indexed table block of parameter-block slot 1 (size bytes), its table
// and range positions worked out again from its head: false when the head
// asks for more than the block holds.
bool indexedRelocate(void* block, int32_t size);

// --- Device values, black generation, undercolour removal, transfer -----------------------
int colourUpdateDeviceValues(VmContext* ctx, ColourRecord* record, uint32_t family, int overprint, int overprintMode);
int colourUpdateTransferWhites(VmContext* ctx);
int colourPopUnit(VmContext* ctx, uint16_t* out, int plain);
// Pushes the DeviceN transfer step for a DeviceN colour of the graphics state.
int colourPushDeviceNTransfer(VmContext* ctx, ColourRecord* record, int overprint, int overprintMode);
// What white becomes through a colorant's transfer function (0xfffe when unchanged).
uint16_t colourTransferWhite(VmContext* ctx, VmValue name);
// The transfer procedure of a colorant (the null value when none applies).
VmValue colourTransferFor(VmContext* ctx, VmValue name, int processIndex, int operatorTransfers);

// The reference-counted list of what each colorant's transfer makes of 1.0.
struct TransferWhites {
    int32_t refs;
    int32_t count;
    VmValue* names;
    uint16_t* values;
};
void colourReleaseWhites(VmContext* ctx, TransferWhites* whites);
