// The raster output writers: the eight rows of the device pipeline's writer
// table (0 built-in TIFF, 1 JPEG, 2 "dummy", 3 "discard", 4 PDF raster,
// 5 libtiff, 6 caller's memory buffers, 7 the SDK's raw image stream), and the
// registry of the memory buffers an embedding hands to the "mem" writer.
//
// Everything runs on the interpreter context's thread; the buffer registry
// alone may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pagedevice.h"

// The first fields of every page record (written by the dispatch after begin).
struct RasterOutPage {
    int32_t width, height, bits;
};

// The name a file writer's page of the pattern opens (out: 512 bytes), so
// that what a failed page left can be removed: 0, rangecheck or limitcheck.
int rasterOutFormatName(const char* pattern, int32_t pageNumber, const char* separation, char* out);

// The writer rows, in writer-number order.
extern const RasterWriterProcs rasterOutWriterTable[8];

// Gives the device pipeline's dispatch the eight rows (rasterWriterSetProcs).
void rasterOutRegister();

// The memory an embedding means to hand to the "mem" writer for the
// context's jobs: the writer accepts only addresses inside a registered
// buffer, and only a layout (rows, strides, pixel strides) that stays inside
// it. False when memory runs out. Unregistering drops the buffer that starts
// at the address; the embedding unregisters before it frees the memory.
bool rasterOutRegisterBuffer(VmContext* ctx, void* address, size_t size);
void rasterOutUnregisterBuffer(VmContext* ctx, void* address);
void rasterOutUnregisterAll(VmContext* ctx);
// 1 when size bytes from the address lie inside one buffer registered for the context, else 0.
int rasterOutBufferHolds(VmContext* ctx, const uint8_t* address, uint64_t size);
