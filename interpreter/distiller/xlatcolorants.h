// The table of spot colorants a job uses with the CMYK equivalent of each at
// full tint, and the staged procedure that finds the equivalents of new
// colorants by letting the interpreter set each one to tint 1 through its own
// colour space. The table belongs to its user (the translator state, a
// separating device), which holds the array and its count.
#pragma once

#include <cstdint>

#include "vmtypes.h"

struct ColourRecord;
struct DeviceNode;

// One colorant: a value v stands for the ink amount 1 - v / 65534 (0 full ink,
// 65534 none).
struct ColorantEntry {
    int32_t set;        // 1 once the equivalent is known
    VmValue name;       // a name, or a global copy of a string
    uint16_t cmyk[4];
};
static_assert(sizeof(ColorantEntry) == 24);

// The answer of the table operations for a process colorant, a name the
// table does not hold, or an entry without values: no equivalent.
inline constexpr int kColorantNoEquivalent = 18;

// 18 when the name is not a process colorant, the device can render it and
// the table has no entry of that name (same object, same system name or same
// text); otherwise 0.
int colorantTableIsNew(VmContext* ctx, const ColorantEntry* table, int32_t count, VmValue name);
// Appends an unset entry: 0 or VMerror.
int colorantTableAdd(VmContext* ctx, ColorantEntry** table, int32_t* count, VmValue name);
// Stores the values and marks the entry set: 0, or 18.
int colorantTableSet(VmContext* ctx, ColorantEntry* table, int32_t count, VmValue name, const uint16_t* cmyk);
// The values of a set entry: 0, or 18.
int colorantTableGet(VmContext* ctx, const ColorantEntry* table, int32_t count, VmValue name, uint16_t* cmyk);
// Adds the name when it is new, then sets its values: 0, 18 or VMerror.
int colorantTableNote(VmContext* ctx, ColorantEntry** table, int32_t* count, VmValue name, const uint16_t* cmyk);
void colorantTableFree(VmContext* ctx, ColorantEntry** table, int32_t* count);
// A copy of the array holding its own references (null on VMerror or an empty table).
ColorantEntry* colorantTableCopy(VmContext* ctx, const ColorantEntry* table, int32_t count);

// The custom-colour request: a name and an array of four ink amounts x in
// 0..1, stored as (1 - x) * 65534. typecheck for anything else, rangecheck
// for an amount outside 0..1.
int colorantDefineCustomColour(VmContext* ctx, ColorantEntry** table, int32_t* count, VmValue name, VmValue amounts);

// The working byte of a colour record: 1 while the capture runs setcolor for
// it, so that its devices can tell the interpreter's own colour setting from
// the job's.
inline uint8_t& colorantWorkingByte(ColourRecord* record);

// 0 (nothing to find), 2 (the staged procedure "setcolor" was pushed) or an
// error. A kind of 1 does nothing. With the resend flag the colour is sent
// down the chain again from the node once the equivalents are stored. The
// table must stay where it is until the procedure has run.
int colorantCaptureEquivalents(VmContext* ctx, ColorantEntry** table, int32_t* count, ColourRecord* record, int kind,
                               int resend, DeviceNode* node);

#include "colour.h"

inline uint8_t& colorantWorkingByte(ColourRecord* record) { return record->spare1[0]; }
