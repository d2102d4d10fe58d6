// The form display-list record: what a device that captures forms itself
// (the DOM device's form companion) reads and fills while a form is recorded.
//
// Control 0x10002, sent by the form's runner at the end of the PaintProc (and
// by a capturing device down the chain when it opens), answers in its block a
// pointer to the form's display-list object and hands the caller one reference
// to it. formDisplayListRecord() gives that object's record:
//   - callback: when set, the chain's form call paints the captured form by
//     calling it as callback(context, the display-list object, its base block,
//     its placement block, 0, the device node) instead of replaying the
//     recorded elements; it answers 10 (painted), 0 (nothing painted) or an
//     error. The runner calls it once per use of the form, after the capture
//     device has been removed.
//   - objNum, gen: the form XObject's object number and generation (-1 when
//     the form did not come from a PDF object). The runner fills them from the
//     form record before the PaintProc runs; formObjectOf() reads the same
//     pair from the form record control 0x10001 carries.
//   - gsHash: the capturing device's graphics-state hash (0 none), kept for it.
#pragma once

#include <cstdint>

struct VmContext;
struct DeviceNode;

typedef int (*FormCachedFormCallback)(VmContext* ctx, void* record, void* base, void* placement, void* formProc,
                                      DeviceNode* node);

struct FormDisplayListRecord {
    FormCachedFormCallback callback;  // none: the elements replay
    int32_t objNum;                   // -1 unknown
    int32_t gen;                      // -1 unknown
    uint64_t gsHash;                  // 0 none
};

// The record of a display-list object (what control 0x10002 answered); none
// for anything else.
FormDisplayListRecord* formDisplayListRecord(void* list);

// The PDF object of a form record (the block of controls 37 and 0x10001):
// 1 with *objNum and *gen set when the form came from a PDF form XObject.
int formObjectOf(const void* formRecord, int32_t* objNum, int32_t* gen);
