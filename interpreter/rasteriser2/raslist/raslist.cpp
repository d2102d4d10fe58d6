// The raster layer list's records: the pool they live in, captured colours,
// layers and their payloads, installation over the band buffers, and the band
// procedures that record marks instead of painting them.
#include "raslist.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "glyphruns.h"
#include "vmcore.h"
#include "vmnames.h"

// Records marks as layers hung on fragments while overprint preview is on and the list's bypass
// flag is off; otherwise marks go on to the band's former procedures. ras_list_install swaps a
// band's procedure table for kRasListProcs and keeps the former one in the list as wrapped. A
// fill, line or glyph call captures the colour, builds a layer and files a fragment for its area
// at once. An image spans several calls: begin parks a fragment in pending, the row calls add to
// that fragment's layer, and the end call or the next recorded mark files it. Records come from
// the list's pool, and colours and payloads are reference counted because copied layers share
// them.
int gRasListFailAfter = -1;

namespace {

// Tests count every block the list asks for, pooled or not.
bool failNow() { return gRasListFailAfter >= 0 && gRasListFailAfter-- == 0; }
void* rawAlloc(VmContext* ctx, size_t bytes) { return memAlloc(ctx, bytes); }

void outOfMemory(VmContext* ctx, const char* step) { osMessagef(ctx, "%s: ran out of memory\n", step); }

// Rings are circular with the head as sentinel: an empty ring points at itself, so linking and
// unlinking need no null checks.
void ringInit(RasLink* head) { head->next = head->prev = head; }
// The link is left pointing at itself, so unlinking it twice does no harm and it can be spliced as
// a chain of one.
void ringUnlink(RasLink* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}
void ringPushBack(RasLink* head, RasLink* l) {
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}
void ringPushFront(RasLink* head, RasLink* l) {
    l->next = head->next;
    l->prev = head;
    head->next->prev = l;
    head->next = l;
}

constexpr size_t kHead = sizeof(RasBlockHead);
// A payload starts right after its head: callers get h + 1, and ras_free_to_pool steps back by one
// head to find the bookkeeping again.
static_assert(kHead == 16, "block heads are 16 bytes");
// Rounds the payload up to 8 bytes so that successive blocks stay aligned: a size of 20 takes 16 +
// 24 = 40 bytes.
size_t blockStride(uint32_t size) { return kHead + ((size_t(size) + 7) & ~size_t(7)); }

// Takes a reference that the caller must release. The error is written only on failure, so a
// caller can retain two shapes with one variable and test it once; a null shape is not an error.
ShapeObj* retainShape(VmContext* ctx, ShapeObj* s, int* error) {
    if (!s) return nullptr;
    const VmValue v = shapeRetain(ctx, s);
    if (vmIsCode(v)) {
        *error = int(v);
        return nullptr;
    }
    return shapeOf(v);
}

// Works in two passes: with out null it only counts, and a second call fills an array that must
// hold the full count. Names that repeat are counted each time.
uint32_t spotNamesOf(VmContext* ctx, const ColourRecord* c, VmValue* out) {
    uint32_t n = 0;
    if (!c) return 0;
    if (c->family & FAM_SEPARATION) {
        const VmValue name = vmLiteral(c->colorantName);
        if (vmIsName(name) && nameLength(name) > 0 && ras_colorant_is_spot(ctx, name)) {
            if (out) out[n] = name;
            ++n;
        }
    } else if ((c->family & FAM_DEVICEN) && c->names) {
        for (int i = 0; i < c->colorantCount; ++i) {
            const VmValue name = vmLiteral(c->names[i]);
            if (!vmIsName(name) || nameLength(name) == 0 || !ras_colorant_is_spot(ctx, name)) continue;
            if (out) out[n] = name;
            ++n;
        }
    }
    return n;
}

}  // namespace

// Packs bits 0, 8, 9, 10 to 11, 12 and 1 of the paint flags into bits 0, 1, 2, 3 to 4, 5 and 6.
// For example 0x1003 has bits 0, 1 and 12 set and gives 0x01 | 0x40 | 0x20 = 0x61.
uint32_t ras_render_flags(uint32_t pf) {
    return (pf & 1) | (pf >> 8 & 1) << 1 | (pf >> 9 & 1) << 2 | (pf >> 10 & 3) << 3 | (pf >> 12 & 1) << 5 |
           (pf >> 1 & 1) << 6;
}

// --- Pool ----------------------------------------------------------------------------------------

RasBlockHead* ras_alloc_find_from_pool(VmContext* ctx, RasList* list, uint32_t size) {
    // A counter of 2 lets two requests pass and fails the third; it then stands at -1, so later
    // requests are served again.
    if (failNow()) {
        outOfMemory(ctx, "ras_alloc_find_from_pool");
        return nullptr;
    }
    // Large requests bypass the chunks. Their null chunk pointer is what tells ras_free_to_pool to
    // give them straight back to the allocator.
    if (size > kRasPoolLargest) {
        auto* h = static_cast<RasBlockHead*>(rawAlloc(ctx, kHead + size));
        if (!h) {
            outOfMemory(ctx, "ras_alloc_find_from_pool");
            return nullptr;
        }
        *h = RasBlockHead{0, size * 2 + 1, nullptr};
        return h;
    }
    // Different sizes can fall into the same bucket, so the search below must also compare
    // blockSize; taking a chunk by bucket alone could return a block that is too small.
    const uint32_t bucket = size % kRasBuckets;
    RasLink* ring = &list->partialRings[bucket];
    RasChunk* chunk = nullptr;
    for (RasLink* l = ring->next; l != ring; l = l->next) {
        auto* c = reinterpret_cast<RasChunk*>(l);
        if (c->blockSize == size && c->firstFree != -1) {
            chunk = c;
            break;
        }
    }
    if (!chunk) {
        // One allocation holds the chunk record, then the table of block pointers, then the
        // blocks, so freeing the chunk's address frees all three.
        const size_t table = sizeof(uint8_t*) * kRasChunkBlocks;
        auto* mem = static_cast<uint8_t*>(rawAlloc(ctx, sizeof(RasChunk) + table + kRasChunkBlocks * blockStride(size)));
        if (!mem) {
            outOfMemory(ctx, "ras_alloc_find_from_pool");
            return nullptr;
        }
        chunk = reinterpret_cast<RasChunk*>(mem);
        chunk->blockSize = size;
        chunk->firstFree = 0;
        chunk->capacity = kRasChunkBlocks;
        chunk->used = 0;
        chunk->blocks = reinterpret_cast<uint8_t**>(mem + sizeof(RasChunk));
        uint8_t* b = mem + sizeof(RasChunk) + table;
        for (int32_t i = 0; i < kRasChunkBlocks; ++i, b += blockStride(size)) {
            chunk->blocks[i] = b;
            auto* h = reinterpret_cast<RasBlockHead*>(b);
            h->word = uint32_t(i);
            // Free blocks form a list by index, stored doubled so that the low bit stays clear.
            // The last block stores -1 doubled, 0xFFFFFFFE, which reads back as -2 / 2 = -1, the
            // end of the list.
            h->state = uint32_t(i + 1 < kRasChunkBlocks ? i + 1 : -1) * 2;
            h->chunk = chunk;
        }
        ringPushBack(ring, &chunk->link);
    }
    auto* h = reinterpret_cast<RasBlockHead*>(chunk->blocks[chunk->firstFree]);
    // The next free index must be read before state is overwritten on the next line, since both
    // live in the same field.
    chunk->firstFree = int32_t(h->state) / 2;
    // In use, the field holds the size with the low bit set: a size of 24 is stored as 49.
    h->state = size * 2 + 1;
    // A chunk that has just given out its last block leaves the partial ring, so later searches
    // don't walk over it.
    if (++chunk->used == chunk->capacity) {
        ringUnlink(&chunk->link);
        ringPushFront(&list->fullRings[bucket], &chunk->link);
    }
    return h;
}

// Blocks reused from the pool still hold their old bytes; the callers here rely on null pointers
// and zero counts, which their cleanup paths read.
void* ras_alloc_zeroed(VmContext* ctx, RasList* list, uint32_t size) {
    RasBlockHead* h = ras_alloc_find_from_pool(ctx, list, size);
    if (!h) return nullptr;
    std::memset(h + 1, 0, size);
    return h + 1;
}

void ras_free_to_pool(VmContext* ctx, RasList* list, void* payload) {
    if (!payload) return;
    // Valid only for a pointer that came from this pool, as the head in front of it decides where
    // the block goes.
    RasBlockHead* h = static_cast<RasBlockHead*>(payload) - 1;
    RasChunk* c = h->chunk;
    if (!c) {
        memFree(ctx, h);
        return;
    }
    // Must be read before used drops, because afterwards a chunk that was full can't be told from
    // one that was not.
    const bool wasFull = c->used == c->capacity;
    // The block goes to the head of the free list, so it is the next one this chunk gives out. Its
    // own index is still in word, which allocation leaves untouched.
    h->state = uint32_t(c->firstFree) * 2;
    c->firstFree = int32_t(h->word);
    --c->used;
    if (wasFull) {
        ringUnlink(&c->link);
        // A chunk on the full ring would never be searched again. At the front of the partial ring
        // it is the first one looked at. An empty chunk also stays on its ring, for reuse.
        ringPushFront(&list->partialRings[c->blockSize % kRasBuckets], &c->link);
    }
}

// --- Captured colours ----------------------------------------------------------------------------

int ras_colorant_is_spot(VmContext*, VmValue name) {
    // A name counts as a spot unless it is exactly one of the listed names; case matters, so
    // "cyan" is a spot while "Cyan" is not.
    name = vmLiteral(name);
    if (!vmIsName(name)) return 0;
    static const char* const kProcess[] = {"Cyan", "Magenta", "Yellow", "Black", "LightCyan", "LightMagenta",
                                           "All", "None"};
    // The lengths are compared first, so memcmp reads no further than the name's own text.
    const size_t len = nameLength(name);
    const char* text = nameText(name);
    for (const char* p : kProcess)
        if (std::strlen(p) == len && std::memcmp(p, text, len) == 0) return 0;
    return 1;
}

// Copies the colour, but takes spot names and plane bits from the override when there is one. The
// result starts with one reference, held by the caller, and null means that nothing is left
// allocated.
RasColour* ras_colour_capture(VmContext* ctx, RasList* list, const ColourRecord* colour,
                              const ColourRecord* override) {
    const ColourRecord* source = override ? override : colour;
    const uint32_t spots = std::min<uint32_t>(spotNamesOf(ctx, source, nullptr), 4096);
    const ColourantLevelTable* t = gsCurrent(ctx)->colourantLevelTable;
    // Without a complete table there are no levels; a longer one is cut to 256 entries.
    const uint32_t levels = t && t->names && t->levels && t->count > 0 ? uint32_t(std::min(t->count, 256)) : 0;
    // The tail holds spot names, level names and level values in that order, the 8-byte entries
    // first so that they stay aligned. Two spots and three levels need 8 * 5 + 2 * 3 = 46 bytes.
    const uint32_t size = uint32_t(sizeof(RasColour) + 8 * (spots + levels) + 2 * levels);
    auto* rc = static_cast<RasColour*>(ras_alloc_zeroed(ctx, list, size));
    if (!rc) return nullptr;
    rc->refs = 1;
    rc->size = size;
    if (colour && colourCopy(ctx, &rc->colour, 0, colour)) {
        ras_free_to_pool(ctx, list, rc);
        return nullptr;
    }
    auto* tail = reinterpret_cast<uint8_t*>(rc + 1);
    rc->spots = reinterpret_cast<VmValue*>(tail);
    if (spots) {
        // spotNamesOf writes every name it finds and knows no limit, so the names go to a
        // temporary of the full count and only the clamped number is copied into the record.
        VmValue* all = static_cast<VmValue*>(memAlloc(ctx, 8 * size_t(spotNamesOf(ctx, source, nullptr))));
        if (!all) {
            colourRelease(ctx, &rc->colour);
            ras_free_to_pool(ctx, list, rc);
            return nullptr;
        }
        spotNamesOf(ctx, source, all);
        std::memcpy(rc->spots, all, 8 * size_t(spots));
        memFree(ctx, all);
    }
    rc->spotCount = uint16_t(spots);
    // Bits start set and are cleared for process names found in a DeviceN colour: with Cyan and
    // Black among the names, 0xF00000 becomes 0x600000. Any other colour keeps all four.
    rc->planeBits = 0xF00000;
    if (source && (source->family & FAM_DEVICEN) && source->names)
        for (int i = 0; i < source->colorantCount; ++i) {
            const VmValue n = vmLiteral(source->names[i]);
            if (!vmIsName(n)) continue;
            const std::string_view s(nameText(n), nameLength(n));
            if (s == "Black") rc->planeBits &= ~0x800000u;
            else if (s == "Cyan") rc->planeBits &= ~0x100000u;
            else if (s == "Magenta") rc->planeBits &= ~0x200000u;
            else if (s == "Yellow") rc->planeBits &= ~0x400000u;
        }
    rc->levelNames = rc->spots + spots;
    rc->levelValues = reinterpret_cast<uint16_t*>(rc->levelNames + levels);
    if (levels) {
        // The table is copied into the record, so a later change to the current one doesn't alter
        // marks already captured.
        std::memcpy(rc->levelNames, t->names, 8 * size_t(levels));
        std::memcpy(rc->levelValues, t->levels, 2 * size_t(levels));
        rc->levels = ColourantLevelTable{int32_t(levels), rc->levelNames, rc->levelValues};
    }
    return rc;
}

void ras_colour_release(VmContext* ctx, RasList* list, RasColour* c) {
    // Only the last reference frees the record; ras_layer_copy adds one for each copied layer.
    if (!c || --c->refs > 0) return;
    colourRelease(ctx, &c->colour);
    ras_free_to_pool(ctx, list, c);
}

// --- Layers --------------------------------------------------------------------------------------

int ras_layer_init(VmContext* ctx, RasList* list, RasLayer* layer, uint32_t kind, uint16_t size,
                   const ColourRecord* colour, const ColourRecord* override) {
    // The layer starts as a ring of one, the form ras_layer_list_append expects.
    layer->link.next = layer->link.prev = &layer->link;
    layer->kind = kind;
    layer->size = size;
    layer->colour = ras_colour_capture(ctx, list, colour, override);
    // The layer itself stays with the caller, who must free it; newLayer does so.
    if (!layer->colour) return E_VMerror;
    layer->colourFlags = colour ? colour->family & ~FAM_OVERPRINT_CHANNELS : 0;
    layer->overrideFlags = override ? override->family & ~FAM_OVERPRINT_CHANNELS : 0;
    layer->renderFlags = ras_render_flags(gsCurrent(ctx)->sp.paintFlags);
    return 0;
}

namespace {

// Returns a layer that has its colour but no payload. The caller attaches the payload afterwards,
// so a failure here leaves that payload for the caller to clean up.
RasLayer* newLayer(VmContext* ctx, RasList* list, uint32_t kind, const ColourRecord* colour,
                   const ColourRecord* override) {
    auto* l = static_cast<RasLayer*>(ras_alloc_zeroed(ctx, list, sizeof(RasLayer)));
    if (!l) return nullptr;
    if (ras_layer_init(ctx, list, l, kind, sizeof(RasLayer), colour, override)) {
        ras_free_to_pool(ctx, list, l);
        return nullptr;
    }
    return l;
}

const ColourRecord* overrideFor(VmContext* ctx, RasList* list, const ColourRecord* colour) {
    // The list's override applies only to a colour that carries the overprint channel flag.
    return (colour->family & FAM_OVERPRINT_CHANNELS) ? list->overrideColour : nullptr;
    (void)ctx;
}

// A glyph record's size: its head and bits (plain rows or the run codes).
size_t glyphBitsSize(const CachedGlyph* g) {
    return g->kind == GLYPH_RUNS ? size_t(g->dataSize) : size_t(glyphRowBytes(g)) * g->height;
}

void releasePayload(VmContext* ctx, RasList* list, RasLayer* layer) {
    RasPayloadHead* p = layer->payload;
    // Copied layers share one payload, so its contents go only with the last of them. The layer's
    // kind must match the payload, as the casts below depend on it.
    if (!p || --p->refs > 0) return;
    switch (layer->kind) {
    case RAS_HAIRLINES: {
        auto* h = reinterpret_cast<RasHairlines*>(p);
        shapeReleaseRef(ctx, h->clip);
        shapeReleaseRef(ctx, h->bounds);
        break;
    }
    case RAS_IMAGE: {
        auto* im = reinterpret_cast<RasImage*>(p);
        for (int32_t r = 0; r < im->count; ++r) {
            RasImageRun& run = im->runs[r];
            // Works from the inside out: samples, then entries, then runs, because each array
            // holds the only pointers to the next level.
            for (int32_t e = 0; e < run.count; ++e) ras_free_to_pool(ctx, list, run.entries[e].samples);
            ras_free_to_pool(ctx, list, run.entries);
        }
        ras_free_to_pool(ctx, list, im->runs);
        shapeReleaseRef(ctx, im->clip);
        break;
    }
    case RAS_MASK: {
        auto* m = reinterpret_cast<RasMask*>(p);
        for (RasRowBlock* b = m->first; b;) {
            // The link is read before the block is freed, since a large block goes straight back
            // to the allocator.
            RasRowBlock* next = b->next;
            ras_free_to_pool(ctx, list, b);
            b = next;
        }
        shapeReleaseRef(ctx, m->clip);
        break;
    }
    case RAS_GLYPHS: {
        auto* g = reinterpret_cast<RasGlyphs*>(p);
        // These are the layer's own glyph copies, not the cache's records; entries without a glyph
        // are null and are ignored by ras_free_to_pool.
        for (int32_t i = 0; i < g->count; ++i)
            ras_free_to_pool(ctx, list, const_cast<CachedGlyph*>(g->entries[i].glyph));
        shapeReleaseRef(ctx, g->bounds);
        break;
    }
    default: break;
    }
    ras_free_to_pool(ctx, list, p);
}

// A description kept past the call: pointers into the caller's rows dropped.
void keepDescription(ImageRecord* kept, const ImageRecord* d, RasColour* colour) {
    *kept = *d;
    kept->lookup = nullptr;
    kept->decode = nullptr;
    kept->data = nullptr;
    kept->maskData = nullptr;
    kept->outline = nullptr;
    kept->colourKey = nullptr;
    kept->colourKeyRange = nullptr;
    kept->owner = nullptr;
    kept->receiver = nullptr;
    // Points into the captured colour, so it is valid only while the layer holds its reference to
    // that colour.
    kept->colour = colour ? &colour->colour : nullptr;
}

}  // namespace

RasLayer* ras_layer_alloc_hairlines(VmContext* ctx, RasList* list, const int64_t* segments, int32_t count,
                                    ShapeObj* clip, ShapeObj* bounds, const ColourRecord* colour) {
    // Bounds the count so that the 32-bit size can't wrap: 32 bytes for each of 1 << 24 segments
    // is 512 MB.
    if (count < 0 || count > (1 << 24)) return nullptr;
    const uint32_t size = uint32_t(sizeof(RasHairlines) + 32 * size_t(count));
    auto* h = static_cast<RasHairlines*>(ras_alloc_zeroed(ctx, list, size));
    if (!h) return nullptr;
    h->h = RasPayloadHead{1, size};
    h->count = count;
    // The segments follow the record in the same block, four 64-bit values each, so freeing the
    // payload frees them too.
    h->segments = reinterpret_cast<int64_t*>(h + 1);
    if (count) std::memcpy(h->segments, segments, 32 * size_t(count));
    int e = 0;
    h->clip = retainShape(ctx, clip, &e);
    h->bounds = retainShape(ctx, bounds, &e);
    // The hairlines take the override colour whenever the list holds one.
    RasLayer* l = e ? nullptr : newLayer(ctx, list, RAS_HAIRLINES, colour, list->overrideColour);
    // Reached through a failed retain as well as a failed layer, so both shape references are
    // given back along with the payload.
    if (!l) {
        shapeReleaseRef(ctx, h->clip);
        shapeReleaseRef(ctx, h->bounds);
        ras_free_to_pool(ctx, list, h);
        return nullptr;
    }
    l->payload = &h->h;
    return l;
}

RasLayer* ras_layer_alloc_glyphs(VmContext* ctx, RasList* list, const ColourRecord* colour,
                                 const GlyphPlacement* glyphs, int32_t count, ShapeObj* bounds) {
    if (count < 0 || count > (1 << 24)) return nullptr;
    const uint32_t size = uint32_t(sizeof(RasGlyphs) + sizeof(GlyphPlacement) * size_t(count));
    auto* g = static_cast<RasGlyphs*>(ras_alloc_zeroed(ctx, list, size));
    if (!g) return nullptr;
    g->h = RasPayloadHead{1, size};
    g->entries = reinterpret_cast<GlyphPlacement*>(g + 1);
    int e = 0;
    g->bounds = retainShape(ctx, bounds, &e);
    // The glyph records are the cache's: copies live as long as the layer.
    for (int32_t i = 0; i < count && !e; ++i) {
        // For a moment the entry points at the cache's glyph. count is raised only once the copy
        // has replaced it, so a failure in between never makes releasePayload free a record of the
        // cache.
        g->entries[i] = glyphs[i];
        const CachedGlyph* src = glyphs[i].glyph;
        if (!src) continue;
        const size_t bits = glyphBitsSize(src);
        const size_t bytes = sizeof(CachedGlyph) + bits;
        if (bytes > 0xffffffffu) {
            e = E_limitcheck;
            break;
        }
        auto* copy = static_cast<CachedGlyph*>(ras_alloc_zeroed(ctx, list, uint32_t(bytes)));
        if (!copy) {
            e = E_VMerror;
            break;
        }
        *copy = *src;
        // The copy's bits follow its head directly, wherever the source kept them, so the offset
        // has to be set anew.
        copy->dataOffset = int32_t(sizeof(CachedGlyph));
        std::memcpy(copy + 1, glyphBits(src), bits);
        g->entries[i].glyph = copy;
        g->count = i + 1;
    }
    // Entries without a glyph skip the update in the loop, so trailing ones are counted here.
    if (!e) g->count = count;
    RasLayer* l = e ? nullptr : newLayer(ctx, list, RAS_GLYPHS, colour, nullptr);
    if (!l) {
        // A temporary layer lends releasePayload the kind and payload it needs, so the copies made
        // so far are freed by the same code as a finished layer's.
        RasLayer tmp{};
        tmp.kind = RAS_GLYPHS;
        tmp.payload = &g->h;
        releasePayload(ctx, list, &tmp);
        return nullptr;
    }
    l->payload = &g->h;
    return l;
}

RasLayer* ras_layer_alloc_image(VmContext* ctx, RasList* list, const ColourRecord* colour, ShapeObj* clip,
                                const ImageRecord* description) {
    auto* im = static_cast<RasImage*>(ras_alloc_zeroed(ctx, list, sizeof(RasImage)));
    if (!im) return nullptr;
    im->h = RasPayloadHead{1, sizeof(RasImage)};
    int e = 0;
    im->clip = retainShape(ctx, clip, &e);
    RasLayer* l = e ? nullptr : newLayer(ctx, list, RAS_IMAGE, colour, nullptr);
    if (!l) {
        shapeReleaseRef(ctx, im->clip);
        ras_free_to_pool(ctx, list, im);
        return nullptr;
    }
    // Comes after newLayer because the kept description points at the colour that the layer has
    // just captured. Rows are added later by listImageRow8.
    keepDescription(&im->description, description, l->colour);
    l->payload = &im->h;
    return l;
}

RasLayer* ras_layer_alloc_mask(VmContext* ctx, RasList* list, const ImageRecord* description,
                               const ColourRecord* colour, ShapeObj* clip) {
    auto* m = static_cast<RasMask*>(ras_alloc_zeroed(ctx, list, sizeof(RasMask)));
    if (!m) return nullptr;
    m->h = RasPayloadHead{1, sizeof(RasMask)};
    int e = 0;
    m->clip = retainShape(ctx, clip, &e);
    RasLayer* l = e ? nullptr : newLayer(ctx, list, RAS_MASK, colour, nullptr);
    if (!l) {
        shapeReleaseRef(ctx, m->clip);
        ras_free_to_pool(ctx, list, m);
        return nullptr;
    }
    keepDescription(&m->description, description, nullptr);
    // Negative sizes become 0; expected is then 0 and listMaskRow ignores all rows.
    m->height = std::max(description->rows[0], 0);
    m->width = std::max(description->width[0], 0);
    m->expected = m->height;
    m->rowsPerBlock = std::min(m->height, 100);
    // One bit per pixel, rounded up to whole bytes: a width of 20 gives 3. The sum is done in 64
    // bits so that a width near the 32-bit limit can't overflow.
    m->bytesPerRow = int32_t((int64_t(m->width) + 7) / 8);
    m->one = 1;
    l->payload = &m->h;
    return l;
}

RasLayer* ras_layer_copy(VmContext* ctx, RasList* list, const RasLayer* src) {
    auto* l = static_cast<RasLayer*>(ras_alloc_zeroed(ctx, list, sizeof(RasLayer)));
    if (!l) return nullptr;
    *l = *src;
    // The assignment above also copied the source's ring links; without this reset the copy would
    // point into a ring it isn't part of.
    l->link.next = l->link.prev = &l->link;
    // The copy shares colour and payload with the source, so each gains a reference that
    // ras_layer_free later drops.
    if (l->colour) ++l->colour->refs;
    if (l->payload) ++l->payload->refs;
    const uint32_t now = ras_render_flags(gsCurrent(ctx)->sp.paintFlags);
    // All render flags come from the source except 0x20, which follows bit 12 of the current paint
    // flags.
    l->renderFlags = (src->renderFlags & ~0x20u) | (now & 0x20u);
    return l;
}

void ras_layer_free(VmContext* ctx, RasList* list, RasLayer* layer) {
    if (!layer) return;
    ras_colour_release(ctx, list, layer->colour);
    releasePayload(ctx, list, layer);
    ras_free_to_pool(ctx, list, layer);
}

void ras_layer_list_append(RasLink* head, RasLayer* chain) {
    // chain is a circular list of its own; splice it in before head.
    RasLink* first = &chain->link;
    RasLink* last = first->prev;
    last->next = head;
    first->prev = head->prev;
    head->prev->next = first;
    head->prev = last;
}

// --- Fragments -----------------------------------------------------------------------------------

RasFrag* ras_frag_new(VmContext* ctx, RasList* list, ShapeObj* shape) {
    auto* f = static_cast<RasFrag*>(ras_alloc_zeroed(ctx, list, sizeof(RasFrag)));
    if (!f) return nullptr;
    f->self[0] = f->self[1] = f;
    // An empty layer ring has to exist before a layer is appended or ras_frag_free walks it.
    ringInit(&f->layers);
    int e = 0;
    // The fragment holds its own reference to the shape; the caller keeps and releases its own.
    f->shape = retainShape(ctx, shape, &e);
    if (e) {
        // No layer and no shape is held yet, so freeing the block is enough.
        ras_free_to_pool(ctx, list, f);
        return nullptr;
    }
    return f;
}

void ras_frag_free(VmContext* ctx, RasList* list, RasFrag* f) {
    if (!f) return;
    // Each layer is unlinked before it is freed, so the loop reads only links that are still
    // alive.
    while (f->layers.next != &f->layers) {
        RasLink* l = f->layers.next;
        ringUnlink(l);
        ras_layer_free(ctx, list, reinterpret_cast<RasLayer*>(l));
    }
    shapeReleaseRef(ctx, f->shape);
    ras_free_to_pool(ctx, list, f);
}

// --- Installation --------------------------------------------------------------------------------

int ras_list_install(VmContext* ctx, BandBuffer* const* buffers, int count) {
    for (int i = 0; i < count; ++i) {
        BandBuffer* b = buffers[i];
        // A band that already has a list is passed over: wrapping it again would make the list's
        // own procedures the wrapped ones, and forwarded calls would never end.
        if (!b || b->procs == &kRasListProcs) continue;
        auto* list = failNow() ? nullptr : static_cast<RasList*>(rawAlloc(ctx, sizeof(RasList)));
        RasLink* rings = static_cast<RasLink*>(rawAlloc(ctx, 2 * kRasBuckets * sizeof(RasLink)));
        RtreeNode* index = rtreeNewNode(ctx);
        // All three pieces are obtained before the band is touched, so a failure leaves this band
        // painting as before.
        if (!list || !rings || !index) {
            memFree(ctx, list);
            memFree(ctx, rings);
            rtreeFree(ctx, &index);
            outOfMemory(ctx, "ras_list_install");
            return E_VMerror;
        }
        std::memset(list, 0, sizeof *list);
        list->fullRings = rings;
        // Both ring arrays share one block, full rings first; rasListFreeChunks walks and frees
        // them as one.
        list->partialRings = rings + kRasBuckets;
        for (uint32_t k = 0; k < 2 * kRasBuckets; ++k) ringInit(&rings[k]);
        list->bucketCount = kRasBuckets;
        list->index = index;
        // The old table must be saved before the next lines replace it, as every forwarded call
        // goes through wrapped.
        list->wrapped = b->procs;
        list->buffer = b;
        b->procs = &kRasListProcs;
        b->layer = list;
        // The first buffer alone sets the depth: 24 bits per pixel give 8, 48 give 16, and a value
        // outside the two groups, such as 4, is kept as it is.
        if (i == 0) {
            const uint8_t bits = b->bitsPerPixel;
            ctx->g->componentDepth = bits == 8 || bits == 24 || bits == 32   ? 8
                                     : bits == 16 || bits == 48 || bits == 64 ? 16
                                                                              : bits;
        }
    }
    return 0;
}

int ras_list_set_bypass(VmContext*, BandBuffer* const* buffers, int count, int on) {
    for (int i = 0; i < count; ++i)
        if (buffers[i] && buffers[i]->procs == &kRasListProcs) {
            RasList* l = ras_list_of(buffers[i]);
            l->flags = on ? (l->flags | RAS_BYPASS) : (l->flags & ~RAS_BYPASS);
        }
    return 0;
}

// --- Band procedures -----------------------------------------------------------------------------

namespace {

bool previewing(VmContext* ctx) { return (ctx->g->renderSwitches & kRenderOverprintPreview) != 0; }
// Either condition sends marks to the wrapped procedures: preview switched off, or this list set
// to bypass.
bool recording(VmContext* ctx, const RasList* l) { return previewing(ctx) && !(l->flags & RAS_BYPASS); }

// Files the pending fragment (of an image the marks after it now cover).
int filePending(VmContext* ctx, RasList* l) {
    RasFrag* p = l->pending;
    // Cleared before filing, so the fragment is handed over just once even when ras_list_add_frag
    // reports an error.
    l->pending = nullptr;
    return p ? ras_list_add_frag(ctx, l, p) : 0;
}

// The part of a and b; null (and no error) when it is empty.
ShapeObj* both(VmContext* ctx, ShapeObj* a, ShapeObj* b, int* error) {
    // A missing shape sets no limit, so the other is used alone. In each case a non-null result is
    // a reference the caller must release.
    if (!a || !b) {
        ShapeObj* one = a ? a : b;
        return one && !shapeIsEmpty(one) ? retainShape(ctx, one, error) : nullptr;
    }
    const VmValue v = shapeIntersect(ctx, a, b, 0);
    if (vmIsCode(v)) {
        *error = int(v);
        return nullptr;
    }
    if (shapeIsEmpty(shapeOf(v))) {
        shapeReleaseRef(ctx, shapeOf(v));
        return nullptr;
    }
    return shapeOf(v);
}

// A fragment of area with the layer, filed; VMerror when either is missing.
int fileNew(VmContext* ctx, RasList* l, ShapeObj* area, RasLayer* layer) {
    // Takes over the layer, also on failure, so callers must not free it afterwards. The area
    // stays with the caller.
    if (!layer) {
        outOfMemory(ctx, "ras_layer_alloc");
        return E_VMerror;
    }
    RasFrag* f = ras_frag_new(ctx, l, area);
    if (!f) {
        ras_layer_free(ctx, l, layer);
        return E_VMerror;
    }
    ras_layer_list_append(&f->layers, layer);
    return ras_list_add_frag(ctx, l, f);
}

int listFill(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    RasList* l = ras_list_of(b);
    if (!recording(ctx, l)) return l->wrapped->fillShape ? l->wrapped->fillShape(ctx, b, clip, shape) : 0;
    // A waiting image lies below this fill, so it has to be filed first to keep the painting
    // order.
    int result = filePending(ctx, l);
    int e = 0;
    ShapeObj* area = both(ctx, shape, clip, &e);
    // An error from filing the earlier image doesn't stop this mark; it is reported at the end
    // unless this mark fails itself.
    if (e && !result) result = e;
    if (!area) return result;
    const ColourRecord* colour = &gsCurrent(ctx)->colour;
    RasLayer* layer = newLayer(ctx, l, RAS_FILL, colour, overrideFor(ctx, l, colour));
    e = fileNew(ctx, l, area, layer);
    shapeReleaseRef(ctx, area);
    return e ? e : result;
}

int listLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
              ShapeObj* bounds) {
    RasList* l = ras_list_of(b);
    if (!recording(ctx, l))
        return l->wrapped->drawLines ? l->wrapped->drawLines(ctx, b, clip, segments, count, bounds) : 0;
    int result = filePending(ctx, l);
    int e = 0;
    ShapeObj* area = both(ctx, bounds, clip, &e);
    if (e && !result) result = e;
    if (!area || count <= 0) {
        shapeReleaseRef(ctx, area);
        return result;
    }
    // The layer keeps the original clip and bounds, while the fragment covers only their common
    // part.
    RasLayer* layer = ras_layer_alloc_hairlines(ctx, l, segments, count, clip, bounds, &gsCurrent(ctx)->colour);
    e = fileNew(ctx, l, area, layer);
    shapeReleaseRef(ctx, area);
    return e ? e : result;
}

int listGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
               ShapeObj* bounds) {
    RasList* l = ras_list_of(b);
    if (!recording(ctx, l))
        return l->wrapped->fillGlyphs ? l->wrapped->fillGlyphs(ctx, b, clip, glyphs, count, bounds) : 0;
    int result = filePending(ctx, l);
    // Without glyphs or bounds there is nothing to record, but the waiting image has been filed
    // already.
    if (!bounds || shapeIsEmpty(bounds) || count <= 0) return result;
    int e = 0;
    ShapeObj* limit = both(ctx, clip, bounds, &e);
    if (!limit) return e ? e : result;
    // The layer copies all the glyphs, even those outside the clip; only the fragment's area is
    // cut down below.
    RasLayer* layer = ras_layer_alloc_glyphs(ctx, l, &gsCurrent(ctx)->colour, glyphs, count, bounds);
    if (!layer) {
        shapeReleaseRef(ctx, limit);
        outOfMemory(ctx, "ras_layer_alloc");
        return E_VMerror;
    }
    // Builds the exact area of the glyph bitmaps, as the bounds alone would also cover the gaps
    // between them. acc holds either a shape that is owned here or an error code.
    VmValue acc = shapeEmpty(ctx);
    for (int32_t i = 0; i < count && !vmIsCode(acc); ++i) {
        if (!glyphs[i].glyph) continue;
        // A placement covers rows y - height to y - 1: that is the bitmap's lower left there.
        const VmValue g =
            glyphBitmapToShape(ctx, glyphs[i].glyph, glyphs[i].x, int32_t(int64_t(glyphs[i].y) - glyphs[i].glyph->height));
        if (vmIsCode(g)) continue;
        // The union is a new shape, so the glyph's shape and the former total are both released
        // after it.
        const VmValue u = shapeUnion(ctx, shapeOf(acc), shapeOf(g), 0);
        shapeReleaseRef(ctx, shapeOf(g));
        if (vmIsCode(u)) {
            shapeReleaseRef(ctx, shapeOf(acc));
            acc = u;
            break;
        }
        shapeReleaseRef(ctx, shapeOf(acc));
        acc = u;
    }
    if (vmIsCode(acc)) {
        ras_layer_free(ctx, l, layer);
        shapeReleaseRef(ctx, limit);
        return int(acc);
    }
    ShapeObj* area = both(ctx, shapeOf(acc), limit, &e);
    shapeReleaseRef(ctx, shapeOf(acc));
    shapeReleaseRef(ctx, limit);
    if (!area) {
        ras_layer_free(ctx, l, layer);
        return e ? e : result;
    }
    e = fileNew(ctx, l, area, layer);
    shapeReleaseRef(ctx, area);
    return e ? e : result;
}

int ras_list_image_frag(VmContext* ctx, RasList* l, const ImageRecord* d, ShapeObj* clip) {
    // With no clip nothing becomes pending, and listImageBegin then passes the image to the
    // wrapped band.
    if (!clip) return 0;
    int e = 0;
    ShapeObj* area = nullptr;
    ShapeObj* cached = d->outline ? d->outline->shape : nullptr;
    // The outline narrows the fragment only when one of these matrix terms is 0; it is grown first
    // and then cut to the clip.
    if (cached && !shapeIsEmpty(cached) && (d->matrix[1] == 0 || d->matrix[3] == 0)) {
        const VmValue copy = shapeRetain(ctx, cached);
        if (!vmIsCode(copy)) {
            const VmValue grown = shapeGrow(ctx, shapeOf(copy), 2, 2, 1);
            if (!vmIsCode(grown)) {
                area = both(ctx, shapeOf(grown), clip, &e);
                shapeReleaseRef(ctx, shapeOf(grown));
            }
        }
    }
    // The outline is only a refinement: when it is missing, can't be used or leaves nothing inside
    // the clip, the whole clip is taken as the area.
    if (!area) area = retainShape(ctx, clip, &e);
    if (!area) return e ? e : E_VMerror;
    RasFrag* f = ras_frag_new(ctx, l, area);
    shapeReleaseRef(ctx, area);
    if (!f) return E_VMerror;
    // Sampled images (kind 1, and 2 with a mask) keep their rows; image masks their bits.
    RasLayer* layer = d->kind != 0 ? ras_layer_alloc_image(ctx, l, d->colour, clip, d)
                                   : ras_layer_alloc_mask(ctx, l, d, &gsCurrent(ctx)->colour, clip);
    if (!layer) {
        outOfMemory(ctx, "ras_layer_alloc");
        ras_frag_free(ctx, l, f);
        return E_VMerror;
    }
    ras_layer_list_append(&f->layers, layer);
    // The fragment is held back because its rows are still to come. The caller has filed any
    // earlier one, which this assignment would otherwise lose.
    l->pending = f;
    return 0;
}

int listImageBegin(VmContext* ctx, BandBuffer* b, void* setup, ShapeObj* clip) {
    RasList* l = ras_list_of(b);
    int result = 0;
    if (!(l->flags & RAS_BYPASS) && previewing(ctx) && setup) {
        result = filePending(ctx, l);
        if (int e = ras_list_image_frag(ctx, l, static_cast<const ImageRecord*>(setup), clip)) return e;
    }
    // With nothing pending the image isn't being recorded, and the wrapped band must see its begin
    // call before its rows.
    if (!l->pending) return l->wrapped->imageBegin ? l->wrapped->imageBegin(ctx, b, setup, clip) : 0;
    return result;
}

RasLayer* pendingLayer(const RasList* l, uint32_t kind) {
    // Row calls find their layer here: the first one on the pending fragment, and only if its kind
    // suits the call. A null result sends the row to the wrapped band.
    if (!l->pending || l->pending->layers.next == &l->pending->layers) return nullptr;
    auto* layer = reinterpret_cast<RasLayer*>(l->pending->layers.next);
    return layer->kind == kind ? layer : nullptr;
}

int listImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                  const uint8_t* samples, int32_t width, int32_t spp, void* state) {
    RasList* l = ras_list_of(b);
    RasLayer* layer = previewing(ctx) ? pendingLayer(l, RAS_IMAGE) : nullptr;
    if (!layer || !clip || !row)
        return l->wrapped->imageRow8 ? l->wrapped->imageRow8(ctx, b, clip, row, matrix, kind, samples, width, spp, state)
                                     : 0;
    // The product is formed in 64 bits, so it can't wrap before the test: 65536 pixels of 32768
    // bytes make 0x80000000 and are refused.
    if (width < 0 || spp < 0 || int64_t(width) * spp > 0x7fffffff) return E_rangecheck;
    auto* im = reinterpret_cast<RasImage*>(layer->payload);
    // The key the wrapped band reads: a 64-bit write mask, or 32 bits for 64-bit cells.
    const int32_t keyBytes = !state ? 0 : b->pixelShift == 6 ? 4 : 8;
    // Both keys start at zero, so an unused one compares equal between rows and doesn't split a
    // run.
    uint64_t k64 = 0;
    uint32_t k32 = 0;
    if (keyBytes == 8) std::memcpy(&k64, state, 8);
    if (keyBytes == 4) std::memcpy(&k32, state, 4);
    RasImageRun* run = im->count ? &im->runs[im->count - 1] : nullptr;
    // Rows that share key, sample size, kind and matrix terms are gathered in one run; a change in
    // any of them starts a new one. The terms are compared byte by byte.
    if (!run || run->keyBytes != keyBytes || run->key64 != k64 || run->key32 != k32 || run->bytesPerSample != spp ||
        run->kind != kind || std::memcmp(run->terms, matrix, sizeof run->terms) != 0) {
        const uint32_t bytes = uint32_t(sizeof(RasImageRun) * (size_t(im->count) + 1));
        auto* runs = static_cast<RasImageRun*>(ras_alloc_zeroed(ctx, l, bytes));
        if (!runs) return E_VMerror;
        // Moves the runs with their entry pointers, so only the old array is freed and not the
        // entries it led to.
        if (im->count) std::memcpy(runs, im->runs, sizeof(RasImageRun) * size_t(im->count));
        ras_free_to_pool(ctx, l, im->runs);
        im->runs = runs;
        run = &runs[im->count++];
        run->keyBytes = keyBytes;
        run->key64 = k64;
        run->key32 = k32;
        run->bytesPerSample = spp;
        run->kind = kind;
        std::memcpy(run->terms, matrix, sizeof run->terms);
    }
    // Room grows by 50 entries at a time: 0, 50, 100. The old array is freed only after the new
    // one is filled, so a failed allocation loses no rows.
    if (run->count == run->capacity) {
        if (run->capacity > (1 << 24)) return E_limitcheck;
        const int32_t cap = run->capacity + 50;
        auto* entries = static_cast<RasImageEntry*>(ras_alloc_zeroed(ctx, l, uint32_t(sizeof(RasImageEntry) * cap)));
        if (!entries) return E_VMerror;
        if (run->count) std::memcpy(entries, run->entries, sizeof(RasImageEntry) * size_t(run->count));
        ras_free_to_pool(ctx, l, run->entries);
        run->entries = entries;
        run->capacity = cap;
    }
    const uint32_t bytes = uint32_t(int64_t(width) * spp);
    // Taken without zeroing, since the samples overwrite the whole payload.
    RasBlockHead* h = ras_alloc_find_from_pool(ctx, l, bytes);
    if (!h) return E_VMerror;
    if (bytes) std::memcpy(h + 1, samples, bytes);
    // The count rises only after every allocation has succeeded, so releasePayload never meets a
    // half-filled entry.
    RasImageEntry& e = run->entries[run->count++];
    e.row = *static_cast<const int32_t*>(row);
    e.width = width;
    // matrix[4] and matrix[5] are stored for each row rather than taken from the run's terms.
    e.tx = matrix[4];
    e.ty = matrix[5];
    e.samples = reinterpret_cast<uint8_t*>(h + 1);
    return 0;
}

int listImageEnd(VmContext* ctx, BandBuffer* b) {
    RasList* l = ras_list_of(b);
    // An image that was recorded from its begin call is filed here, and the wrapped band, which
    // never saw it begin, isn't told of its end.
    if (l->pending) return filePending(ctx, l);
    return l->wrapped->imageEnd ? l->wrapped->imageEnd(ctx, b) : 0;
}

RasRowBlock* ras_layer_rawimage_data_alloc(VmContext* ctx, RasList* l, RasMask* m, int32_t first, int32_t rows,
                                           const ImageRowRecord* shape) {
    // The size is worked out in 64 bits; a block too large for the pool's 32-bit size is treated
    // like a failed allocation.
    const uint64_t bytes = sizeof(RasRowBlock) + uint64_t(m->bytesPerRow) * uint64_t(rows);
    auto* blk = bytes <= 0xffffffffu ? static_cast<RasRowBlock*>(ras_alloc_zeroed(ctx, l, uint32_t(bytes))) : nullptr;
    if (!blk) {
        outOfMemory(ctx, "ras_layer_rawimage_data_alloc");
        return nullptr;
    }
    blk->firstRow = first;
    blk->capacity = rows;
    blk->rows = reinterpret_cast<uint8_t*>(blk + 1);
    blk->shape = *shape;
    // The row's samples belong to the caller, so only its geometry is kept, for comparing with
    // later rows.
    blk->shape.samples = nullptr;
    if (m->last)
        m->last->next = blk;
    else
        m->first = blk;
    m->last = blk;
    return blk;
}

int listMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    RasList* l = ras_list_of(b);
    RasLayer* layer = previewing(ctx) ? pendingLayer(l, RAS_MASK) : nullptr;
    if (!layer) return l->wrapped->imageMaskRow ? l->wrapped->imageMaskRow(ctx, b, clip, row) : 0;
    auto* m = reinterpret_cast<RasMask*>(layer->payload);
    // Rows beyond the expected number are ignored, and so are rows wider than the mask, which
    // would run past their slot in the block.
    if (!row || !row->samples || m->expected <= 0 || row->width < 0 || row->width > m->width) return 0;
    RasRowBlock* last = m->last;
    const bool sameShape = last && last->shape.kind == row->kind && last->shape.width == row->width &&
                           std::memcmp(last->shape.matrix, row->matrix, sizeof row->matrix) == 0;
    // A block holds consecutive rows of one shape, so a row's number follows from firstRow and its
    // position. A gap, a new shape or a full block starts another.
    if (!last || !sameShape || last->count == last->capacity || row->row != last->firstRow + last->count) {
        // For a mask of 250 rows in sequence the blocks get 100, 100 and 50 rows, as expected
        // falls to 150 and then 50.
        last = ras_layer_rawimage_data_alloc(ctx, l, m, row->row, std::min(m->expected, m->rowsPerBlock), row);
        if (!last) return E_VMerror;
    }
    if (last->count >= last->capacity) return 0;  // no room: the row is dropped
    const size_t n = size_t((int64_t(row->width) + 7) / 8);
    // Slots are spaced by the mask's full row size. A narrower row fills only the start of its
    // slot, and the rest stays zero from the allocation.
    uint8_t* dst = last->rows + size_t(last->count) * size_t(m->bytesPerRow);
    std::memcpy(dst, row->samples, n);
    ++last->count;
    --m->expected;
    return 0;
}

int listSelectPaint(VmContext* ctx, BandBuffer* b, int op, ShapeObj* bounds, int kind, uint64_t* word,
                    uint64_t* mask) {
    RasList* l = ras_list_of(b);
    // Passed on in every mode, recording or not.
    return l->wrapped->selectPaint ? l->wrapped->selectPaint(ctx, b, op, bounds, kind, word, mask) : 0;
}

int listSetOverride(VmContext* ctx, BandBuffer* b, const ColourRecord* colour) {
    RasList* l = ras_list_of(b);
    if (previewing(ctx)) {
        // Only the pointer is kept, and later marks read through it, so the record must stay valid
        // until it is replaced. Each layer captures what it needs when it is made.
        l->overrideColour = colour;
        return 0;
    }
    return l->wrapped->setMarkColour ? l->wrapped->setMarkColour(ctx, b, colour) : 0;
}

}  // namespace

// Defined with the filing (rasmerge.cpp).
int ras_list_flush(VmContext* ctx, BandBuffer* b);
int ras_list_destroy(VmContext* ctx, BandBuffer* b);

void rasListFreeChunks(VmContext* ctx, RasList* l) {
    // Covers the full and the partial rings in one pass. Blocks above the pool's largest size are
    // on no ring and must have gone through ras_free_to_pool before this.
    for (uint32_t k = 0; k < 2 * kRasBuckets; ++k) {
        RasLink* ring = &l->fullRings[k];
        while (ring->next != ring) {
            RasLink* c = ring->next;
            ringUnlink(c);
            // The link is the chunk's first member, so its address is that of the chunk, and
            // freeing it ends every block inside. No record from the pool may be used afterwards.
            memFree(ctx, c);
        }
    }
    memFree(ctx, l->fullRings);
    l->fullRings = l->partialRings = nullptr;
}

// The table's address also marks a band as having a list: ras_list_install and ras_list_set_bypass
// compare against it. Entries are matched by position, so their order must follow BandProcs.
const BandProcs kRasListProcs = {
    listFill,   listLines,   listGlyphs,      listImageBegin,   listImageRow8, nullptr,         listImageEnd,
    listMaskRow, nullptr,    listSelectPaint, ras_list_flush,   ras_list_destroy, listSetOverride,
};
