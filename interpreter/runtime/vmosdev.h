// The "%os%" device: host files below the folders its root text names.
//
// The device record's data is a comma-separated list of host folders (the
// roots); a relative name is looked up in each root in order and new files
// are made in the first. Names reach only what the roots hold: absolute
// names, "." and ".." components and symbolic links anywhere on the way are
// refused, and an empty root text grants no folder at all. Only regular files
// and directories are reached.
//
// Two tables: `osDeviceProcs` reads and writes (the host table the emulation
// device stands on), `osReadOnlyDeviceProcs` refuses every mode that writes,
// appends, creates, truncates or deletes, and every deletion.
#pragma once

#include "vmcontext.h"

// A reading open with FM_MAP reads through a read-only view of the whole
// file, as does an open only to read of a file that is not empty and smaller
// than two buffers; the stream of such a file carries FS_MAPPED.
enum : int { FM_MAP = 0x40 };
enum : uint32_t { FS_MAPPED = 0x40 };

extern const IODeviceProcs osDeviceProcs;
extern const IODeviceProcs osReadOnlyDeviceProcs;

// Seconds since the device's time origin (1988-11-22 06:26:33.6 UTC) of a
// POSIX time, rounded half away from zero and held to 32 bits.
int64_t osDeviceTime(int64_t seconds, int64_t nanoseconds);
