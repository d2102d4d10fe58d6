// Names: one record per text and context; the 2,403 system names have fixed
// indices (vmsysnamesidx.h). A name value is its record's address tagged 2.
#pragma once

#include "vmsysnamesidx.h"
#include "vmtypes.h"

inline constexpr int kVmSystemNameCount = 2403;
inline constexpr int kVmBinaryTokenNameCount = 503;
inline constexpr int kVmNameBuckets = 13781;
extern const char* const kVmSystemNames[kVmSystemNameCount];
extern const int16_t kVmBinaryTokenNames[kVmBinaryTokenNameCount];

struct VmNameRec {
    VmNameRec* next;
    uint16_t length;
    uint8_t outOfLine;
    uint8_t spare[5];
    union {
        const char* text;  // out of line
        char inlineText[8];
    };
};
inline const char* vmNameRecText(const VmNameRec* r) { return r->outOfLine ? r->text : r->inlineText; }

int nameHash(const uint8_t* bytes, size_t length);
VmValue nameIntern(VmContext* ctx, const void* bytes, size_t length);
VmValue nameFromCString(VmContext* ctx, const char* text);
VmValue nameInternPdf(VmContext* ctx, const void* bytes, size_t length);
inline VmNameRec* nameRecOf(VmValue v) { return reinterpret_cast<VmNameRec*>(uintptr_t(v & ~VmValue(7))); }
inline const char* nameText(VmValue v) { return vmNameRecText(nameRecOf(v)); }
inline size_t nameLength(VmValue v) { return nameRecOf(v)->length; }
VmValue nameSystem(VmContext* ctx, int index);
const char* nameSystemString(int index);
int nameSystemIndex(VmContext* ctx, VmValue v);
VmValue nameFromBinaryToken(VmContext* ctx, int number);
VmValue objTypeName(VmContext* ctx, uint8_t type);
VmValue nameOfError(VmContext* ctx, int code);
int errorFromName(VmContext* ctx, VmValue v);
VmValue nameFromKey(VmContext* ctx, VmValue key);
int nameTableCreate(VmContext* ctx);
void nameTableTrim(VmContext* ctx, uint8_t* address);
// A worker context takes the bucket array and the system names of its master
// (it looks names up there and adds none: unregistered) → 0, -1 when the
// master has no table.
int nameTableShare(VmContext* worker, const VmContext* master);
