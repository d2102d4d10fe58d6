// Seams towards the interpreter subsystems that build on the runtime
// (graphics, colour, fonts, filters, the PDF reader, the device pipeline, the
// rasteriser). The runtime calls them through this process-wide table; each
// entry has a default that does nothing (or answers "not handled"). A
// subsystem installs its procedures once, before vmInitialise, e.g.
//     vmSubsystems().gsSave = gsSaveImpl;
// Operators are registered with vmRegisterOperator (by system-name index) and
// the PDF content operators with vmRegisterPdfOperators; both are read when a
// global VM is built, so they too must be registered before vmInitialise.
#pragma once

#include "vmcontext.h"

struct VmSubsystemTable {
    // Device pipeline
    int (*devControl)(VmContext* ctx, int code, void* block, size_t size);
    void (*devReleaseChain)(VmContext* ctx);
    // Every device of the chain prepares for pool threads (its control, code 1): 0 or an error.
    int (*devPrepareWorkers)(VmContext* ctx);
    // Graphics state
    int (*gsSave)(VmContext* ctx);  // must leave ctx->gstate naming the new saved state in saveState
    int (*gsRestoreToState)(VmContext* ctx, void* savedState);
    void (*gsReleaseState)(VmContext* ctx, void* body, int global);
    void (*gsReleaseBody)(VmContext* ctx, void* body);
    int (*gsInitRoot)(VmContext* ctx, void** root);
    int (*gsReleaseRoot)(VmContext* ctx, void* root);
    // At the end of the job, before its dictionaries go: the device chains
    // that gstate objects still hold are released.
    void (*gsReleaseObjectDevices)(VmContext* ctx);
    void (*gsCacheRelease)(VmContext* ctx);  // halftone, user-path and shape caches
    void (*gsCacheInit)(VmContext* ctx);     // halftone storage and user-path cache
    int (*gsCopyGState)(VmContext* ctx);
    void* (*gsSavedState)(VmContext* ctx);   // the state the last gsSave made, or null
    bool (*gsCapturing)(VmContext* ctx);     // a device captures the page: save/restore are deferred
    // Pushes the frame (named by the system name) that tells the devices and
    // runs the work later; code 1 as for a gsave, 3 as for a grestore.
    int (*gsDefer)(VmContext* ctx, int sysName, int code, int (*work)(VmContext*));
    // Fonts
    int (*fontRecordRelease)(VmContext* ctx, VmObject* record, int mode);
    void (*fontCacheRestore)(VmContext* ctx);
    void (*fontReleaseCaches)(VmContext* ctx);
    int (*fontCacheInit)(VmContext* ctx);
    // Frees glyph-cache entries at levels 1 to 4 while a glyph block cannot be had.
    void (*fontCachePurge)(VmContext* ctx, int level);
    // Told before a glyph-cache block is freed.
    void (*fontCacheForgetBlock)(VmContext* ctx, void* block);
    // Told next: whatever paints from glyph blocks (the painters' unpacked
    // copy of a run-coded glyph) lets go of one that names this block.
    void (*fontCacheDeviceForget)(VmContext* ctx, void* block);
    // The per-page release of glyph-cache storage (showpage, setpagedevice).
    void (*fontPageRelease)(VmContext* ctx);
    // The fonts' systemdict entries, made while the global VM is built (0 or an error).
    int (*fontGlobalDicts)(VmContext* ctx);
    // Filters
    void (*filterEnd)(VmContext* ctx, VmFile* file);
    void (*filterTablesRelease)(VmContext* ctx);
    VmValue (*filterCopyReusable)(VmContext* ctx, VmFile* file, int global);
    // The ASCII85Decode filter an ASCII85 string is scanned through (null:
    // the scanner decodes the string itself).
    VmValue (*filterNewASCII85Decode)(VmContext* ctx, VmValue source);
    // Rasteriser
    void (*formPatternCacheInit)(VmContext* ctx);
    void (*formPatternCacheRelease)(VmContext* ctx);  // with the other caches, before the VM goes
    void (*dlEndContext)(VmContext* ctx);
    // The context's band memory and its rebase list go (the context ends).
    void (*bandMemoryRelease)(VmContext* ctx);
    // A band ended on the pool with no task left: the display list's tasks are finished.
    void (*dlFinishTasks)(VmContext* ctx);
    // Binding
    void (*idiomFreeLists)(VmContext* ctx);
    // The scanner's binary tokens (bytes 128-159 under a non-zero object format).
    // PDF objects made by the PDF object scanner (the PDF reader may replace the default).
    VmValue (*pdfNewReference)(VmContext* ctx, VmValue objNum, VmValue gen);
    // A SubFileDecode filter over the source that ends before the text (count 0:
    // its first occurrence); null until the filters provide it.
    VmValue (*filterOpenSubFile)(VmContext* ctx, VmValue source, const char* text, int32_t length, int32_t count);
    // What an error a frame's step returns names as its command, or 0 for
    // the frame's own name (the PDF reader names the content operator whose
    // frames run).
    VmValue (*frameCulprit)(VmContext* ctx, VmFrame* frame);
    // The host's process-colorant test (colorant name, the colour
    // operators' flag word): true when the colorant belongs to the host's
    // own process space and is not one of the device's colorants.
    bool (*hostProcessColorant)(VmContext* ctx, const char* name, uint32_t flags);
    // Colour: a dictionary written to drops its compiled colour-space cache
    // (type 24), and is compiled again with the kind the cache held (0 or an error).
    int (*colourRecompileSpaceDict)(VmContext* ctx, VmValue dict);
    // Destructors of the records of other subsystems, by type byte; null means
    // the record is a block of memAlloc and is freed as one.
    void (*destroy[VT_COUNT])(VmContext* ctx, VmObject* obj);
};

VmSubsystemTable& vmSubsystems();

// An entry of an operator table.
struct VmOperatorDef {
    VmOpProc proc;
    int16_t sysName;
    int32_t variant;  // 65535 is stored as -1
};

// Gives the PostScript operator of that system name its procedure; false
// when the name is not one of the operator table's.
bool vmRegisterOperator(int sysName, VmOpProc proc);
// The same for an operator whose name is not a system name (at most 16 of
// them); the name must outlive the process.
bool vmRegisterNamedOperator(const char* name, VmOpProc proc);
// Adds a table of PDF content operators (ending at a null procedure) to those
// loaded into PDFDict; the subsystems that own content operators each add theirs.
void vmRegisterPdfOperators(const VmOperatorDef* table);
