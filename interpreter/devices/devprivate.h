// Internals shared by the files of the device pipeline.
#pragma once

#include "devices.h"
#include "graphics.h"
#include "vmcore.h"

// A (name, descriptor) pair of the host device table (VmConfig::deviceTable),
// ended by a pair without name.
struct DevHostEntry {
    const char* name;
    const DeviceDescriptor* desc;
};

// Per-context data of the device pipeline (VmGlobals::deviceRegistry).
struct DevGlobals {
    void* registry;
    const void* recordOptions;  // what "@record" opened by name writes to (DevRecordOptions)
    PageDeviceRecord* pageInfo;  // the page information published by setpagedevice (owned copy)
};

DevGlobals* devGlobals(VmContext* ctx, bool create);

// A copy of a descriptor with its own name string, in one block.
DeviceDescriptor* devCopyDescriptor(VmContext* ctx, const DeviceDescriptor* d);
int devDestroyNode(VmContext* ctx, DeviceNode* node);
