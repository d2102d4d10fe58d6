// The device kinds the runtime provides for an embedding's device table: the
// %ram% device, in-memory read-only devices, the built-in ROM file systems
// behind their overlay, and the adapter of devices whose files the embedding
// implements (%kpl%, %temp%, %vdxfont%).
#pragma once

#include <atomic>

#include "vmcontext.h"

// --- In-memory read-only trees ------------------------------------------------------------------

// A file or directory of a read-only tree. A directory's data is its array of
// `size` children; a file's data is its stored bytes (`size` of them). A file
// of a ROM image may be stored deflated: then `rawSize` is its length once
// inflated and `inflated` caches the inflated bytes (shared by every context).
struct RomEntry {
    const char* name;
    int64_t size;
    int64_t created;
    int64_t referenced;
    int32_t isDirectory;
    int32_t deflated;
    const void* data;
    int64_t rawSize;
    std::atomic<const uint8_t*> inflated;
};

struct RomDir {
    int64_t count;
    RomEntry* entries;
};

// A read-only device's `data` is a null-terminated array of root directories
// (const RomDir* const*); set bit 0x100 of searchFlags so that the table copy
// keeps pointing to it.
extern const IODeviceProcs romDeviceProcs;
extern const IODeviceProcs ramDeviceProcs;

// --- Built-in ROM images ------------------------------------------------------------------------

enum VmRomIndex : int { ROM_LIB = 0, ROM_FONT = 1, ROM_RESOURCE = 2, ROM_TTFONT = 3, ROM_TOUNICODE = 4, ROM_COUNT = 5 };

struct VmRomImage {
    const char* name;      // "%lib%" ...
    uint32_t flags;        // bit 0: files are stored deflated
    const RomDir* roots[2];  // the tree and the null end, ready for an IODevice's data
};

// The image of the ROM of that index (built once, on first request); null for
// an index out of range or an image that cannot be read.
const VmRomImage* vmRomImage(int index);
// Inflates a deflated entry once per process; null when the data is damaged.
const uint8_t* vmRomInflate(RomEntry* entry);

// "%mromfs%" overlay: a ROM device whose files are served inflated (from the
// process-wide inflated copies). Its params point to the VmRomImage, and bit
// 0x200 of its searchFlags marks it as one: a caller may wrap its procedures
// in a copy, so their address does not tell.
extern const IODeviceProcs romOverlayProcs;
constexpr uint16_t kRomOverlayDevice = 0x200;

// --- Devices the embedding implements ------------------------------------------------------------

struct HostFs;
struct HostFsFile;
struct HostFsIterator;

struct HostFsStatus {
    int64_t bytes, pages, referenced, created;
    int32_t isDirectory;
};

struct HostFsProcs {
    int (*init)(VmContext* ctx, HostFs* fs);
    void (*term)(VmContext* ctx, HostFs* fs);
    int (*open)(VmContext* ctx, HostFs* fs, const char* name, int mode, HostFsFile** file);
    int (*deleteFile)(VmContext* ctx, HostFs* fs, const char* name);
    int (*rename)(VmContext* ctx, HostFs* fs, const char* oldName, const char* newName);
    int (*status)(VmContext* ctx, HostFs* fs, const char* name, HostFsStatus* status);
    int (*enumerate)(VmContext* ctx, HostFs* fs, const char* directory, const char* tmpl, HostFsIterator** iterator);
    const char* (*errorText)(VmContext* ctx, HostFs* fs, const char* name);
    int (*getParams)(VmContext* ctx, HostFs* fs, VmDict* dict);
    int (*setParams)(VmContext* ctx, HostFs* fs, VmDict* dict);
    int (*isAbsolute)(VmContext* ctx, HostFs* fs, const char* name);
    int (*charClass)(VmContext* ctx, HostFs* fs, const char* c);
    const char* (*nextChar)(VmContext* ctx, HostFs* fs, const char* c);
};

// A file of the host: made by the host's open, its procedures its own.
struct HostFsFile {
    void (*close)(VmContext* ctx, HostFsFile* file);
    int32_t (*read)(VmContext* ctx, HostFsFile* file, uint8_t* buffer, int32_t count);  // >0, 0 not yet, -1 end, < -1 error
    int32_t (*write)(VmContext* ctx, HostFsFile* file, const uint8_t* data, int32_t count);
    int (*flush)(VmContext* ctx, HostFsFile* file);
    int64_t (*seek)(VmContext* ctx, HostFsFile* file, int64_t offset, int whence);
    int64_t (*available)(VmContext* ctx, HostFsFile* file);
    int (*setLength)(VmContext* ctx, HostFsFile* file, int64_t length);
    HostFs* fs;  // set by the adapter
};

struct HostFsIterator {
    void (*close)(VmContext* ctx, HostFsIterator* it);
    int (*next)(VmContext* ctx, HostFsIterator* it, const char** name);  // null name at the end
    HostFs* fs;  // set by the adapter
};

enum : uint32_t { HFS_WRITETHROUGH = 0x1, HFS_HOSTDELETES = 0x2 };
enum : uint32_t { HFP_MOUNTED = 1, HFP_REMOVABLE = 2, HFP_SEARCHABLE = 4, HFP_WRITEABLE = 8, HFP_ORDER = 0x10, HFP_SIZES = 0x20 };

// The host record of such a device (its params; 88 bytes, copied with the table).
struct HostFs {
    const HostFsProcs* procs;
    void* hostData;
    uint32_t flags;
    uint32_t hostWord;
    uint32_t paramValues;
    uint32_t paramKnown;
    uint32_t paramFixed;
    int32_t searchOrder;
    int64_t blockSize, freeBlocks, logicalSize, physicalSize;
    void* spare;
    IODevice* device;  // set by init
};
static_assert(sizeof(HostFs) == 88, "the host record is 88 bytes");

extern const IODeviceProcs hostFsDeviceProcs;

// The runtime's default pattern procedures, for hook tables.
int hostDefaultCharClass(VmContext* ctx, HostFs* fs, const char* c);
const char* hostDefaultNextChar(VmContext* ctx, HostFs* fs, const char* c);

// True when the device keeps its files outside the interpreter (host-backed):
// names given to it must not climb out of its root.
bool fsDeviceIsHostBacked(const IODevice* dev);

// --- A PDF job's device table -------------------------------------------------------------------

// Fills the table of a PDF job: "%lib%", "%font%", "%resource%", "%ttfont%"
// behind their overlays, "%temp%" over `kpl`, "%ram%", "%kpl%" over `kpl`,
// "%vdxfont%" over `vdxfont`, "%tounicode%" behind its overlay, and the end.
// A null host record leaves its devices out. `out` needs room for
// kVmPdfJobDeviceCount entries. Answers the number of devices, or -1 when a
// ROM image cannot be had.
inline constexpr int kVmPdfJobDeviceCount = 10;
int vmPdfJobDevices(IODevice* out, HostFs* kpl, HostFs* vdxfont);
