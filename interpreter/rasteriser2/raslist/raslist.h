// The raster layer list: in overprint-preview mode it stands in front of a
// band buffer, records every mark as a layer of a fragment (a span shape and
// the marks over it), keeps the fragments disjoint, drops or paints what a new
// mark covers under the overprint rules, and paints everything left at the
// band's flush.
#pragma once

#include <cstdint>

#include "band.h"
#include "rtree.h"

// Rendering switch of the context: overprint preview (the page device sets it).
constexpr uint32_t kRenderOverprintPreview = 0x200;

// Links of the circular lists (pool chunks in their rings, layers in a fragment).
struct RasLink {
    RasLink* next;
    RasLink* prev;
};

// One allocation serving 64 blocks of one payload size; each block has a
// 16-byte head (word, state, chunk) before its payload.
struct RasChunk {
    RasLink link;
    uint32_t blockSize;
    int32_t firstFree;  // -1: none
    int32_t capacity;
    int32_t used;
    uint8_t** blocks;
};
struct RasBlockHead {
    uint32_t word;
    uint32_t state;  // size * 2 + 1 in use, next free index * 2 while free
    RasChunk* chunk;  // none for a large block taken from memory directly
};

constexpr uint32_t kRasBuckets = 255;
constexpr int32_t kRasChunkBlocks = 64;
// Payloads above this come from memory directly (freed at once).
constexpr uint32_t kRasPoolLargest = 4096;

enum : uint32_t { RAS_FILL = 1, RAS_HAIRLINES = 2, RAS_IMAGE = 3, RAS_MASK = 4, RAS_GLYPHS = 5 };
enum : uint32_t { RAS_BYPASS = 1 };

// The colour a mark was painted with, shared by the copies of its layer.
struct RasColour {
    int32_t refs;
    uint32_t size;
    ColourRecord colour;  // counted copy
    uint16_t spotCount;
    uint32_t planeBits;   // 0xF00000 less the process colorants a DeviceN colour names
    VmValue* spots;
    // The level table the page device gave the mark (the bands read it).
    ColourantLevelTable levels;
    VmValue* levelNames;
    uint16_t* levelValues;
};

struct RasPayloadHead {
    int32_t refs;
    uint32_t size;
};
struct RasHairlines {
    RasPayloadHead h;
    int32_t count;
    ShapeObj* clip;    // counted
    ShapeObj* bounds;  // counted
    int64_t* segments;
};
struct RasImageEntry {
    int32_t row;
    int32_t width;
    float tx, ty;
    uint8_t* samples;  // width * bytes per sample
};
struct RasImageRun {
    uint64_t key64;
    uint32_t key32;
    int32_t keyBytes;  // 0 no key, 4 or 8
    int32_t bytesPerSample;
    int32_t kind;
    float terms[4];
    int32_t capacity, count;
    RasImageEntry* entries;
};
struct RasImage {
    RasPayloadHead h;
    ShapeObj* clip;  // counted
    ImageRecord description;  // its colour the layer's captured one
    int32_t capacity, count;
    RasImageRun* runs;
};
struct RasRowBlock {
    int32_t firstRow, count, capacity;
    uint8_t* rows;
    RasRowBlock* next;
    ImageRowRecord shape;  // kind, matrix and width of its rows
};
struct RasMask {
    RasPayloadHead h;
    ShapeObj* clip;  // counted
    ImageRecord description;
    int32_t expected, rowsPerBlock, height, width, bytesPerRow, one;
    RasRowBlock* first;
    RasRowBlock* last;
};
struct RasGlyphs {
    RasPayloadHead h;
    ShapeObj* bounds;  // counted
    GlyphPlacement* entries;  // their glyph records copied
    int32_t count;
};

struct RasLayer {
    RasLink link;
    uint32_t kind;
    uint32_t colourFlags;
    uint32_t overrideFlags;
    uint32_t renderFlags;
    uint16_t size;
    RasColour* colour;
    RasPayloadHead* payload;
};

struct RasFrag {
    void* self[2];
    ShapeObj* shape;  // counted
    RasLink layers;   // oldest first
    uint32_t removed;
};

struct RasList {
    RtreeNode* index;
    const BandProcs* wrapped;
    RasFrag* pending;
    const ColourRecord* overrideColour;
    uint32_t bucketCount;
    RasLink* fullRings;
    RasLink* partialRings;
    BandBuffer* buffer;
    uint32_t flags;
};

// Render flags from paint flags and back (bits 0, 8, 9, 10-11, 12, 1).
uint32_t ras_render_flags(uint32_t paintFlags);

int ras_list_install(VmContext* ctx, BandBuffer* const* buffers, int count);
int ras_list_set_bypass(VmContext* ctx, BandBuffer* const* buffers, int count, int on);
inline RasList* ras_list_of(const BandBuffer* b) { return static_cast<RasList*>(b->layer); }

RasBlockHead* ras_alloc_find_from_pool(VmContext* ctx, RasList* list, uint32_t size);
void* ras_alloc_zeroed(VmContext* ctx, RasList* list, uint32_t size);
void ras_free_to_pool(VmContext* ctx, RasList* list, void* payload);

RasFrag* ras_frag_new(VmContext* ctx, RasList* list, ShapeObj* shape);
void ras_frag_free(VmContext* ctx, RasList* list, RasFrag* frag);
RasFrag* ras_frag_clone(VmContext* ctx, RasList* list, RasFrag* frag, ShapeObj* shape);
int ras_frag_render(VmContext* ctx, RasList* list, RasFrag* frag);

RasColour* ras_colour_capture(VmContext* ctx, RasList* list, const ColourRecord* colour,
                              const ColourRecord* override);
void ras_colour_release(VmContext* ctx, RasList* list, RasColour* colour);
int ras_colorant_is_spot(VmContext* ctx, VmValue name);
int ras_layer_init(VmContext* ctx, RasList* list, RasLayer* layer, uint32_t kind, uint16_t size,
                   const ColourRecord* colour, const ColourRecord* override);
RasLayer* ras_layer_alloc_hairlines(VmContext* ctx, RasList* list, const int64_t* segments, int32_t count,
                                    ShapeObj* clip, ShapeObj* bounds, const ColourRecord* colour);
RasLayer* ras_layer_alloc_glyphs(VmContext* ctx, RasList* list, const ColourRecord* colour,
                                 const GlyphPlacement* glyphs, int32_t count, ShapeObj* bounds);
RasLayer* ras_layer_alloc_image(VmContext* ctx, RasList* list, const ColourRecord* colour, ShapeObj* clip,
                                const ImageRecord* description);
RasLayer* ras_layer_alloc_mask(VmContext* ctx, RasList* list, const ImageRecord* description,
                               const ColourRecord* colour, ShapeObj* clip);
RasLayer* ras_layer_copy(VmContext* ctx, RasList* list, const RasLayer* layer);
void ras_layer_free(VmContext* ctx, RasList* list, RasLayer* layer);
void ras_layer_list_append(RasLink* head, RasLayer* chain);

// Files a fragment among the recorded ones (consumes it); 0 or the first error
// (VMerror when the search could not resolve an overlap, or a replay's error).
int ras_list_add_frag(VmContext* ctx, RasList* list, RasFrag* frag);
int ras_layer_merge(VmContext* ctx, RasList* list, RasFrag* frag, RasLayer* layer);
int ras_layer_render(VmContext* ctx, RasList* list, RasFrag* frag, RasLayer* layer);

// The list's band procedures (slots 5 and 8 empty).
extern const BandProcs kRasListProcs;

// Tests make the n-th next allocation of a list fail (-1: never).
extern int gRasListFailAfter;
