// The glyph cache: glyph masks of outline fonts kept per font program, glyph,
// scaled-font instance and writing mode in blocks of the glyph pool, built at
// the first show by the scan converter's glyph rule and painted through the
// devices' glyphMasks afterwards; its purges, the display-list marks that
// keep glyphs a recorded list uses, and the cache operators.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "fontprivate.h"
#include "glyphruns.h"

namespace {

// Tied to the 0xFF mask in bucketOf, whose results 0 to 255 index a table exactly. The two must
// change together.
constexpr int kBuckets = 256;  // two tables of 2,048 bytes: horizontal and vertical writing

// The font cache's fields in a block's owner area.
struct EntryFields {
    VmGlyphBlock* nextHash;
    VmGlyphBlock* prevAge;  // the list of every entry, oldest first
    VmGlyphBlock* nextAge;
    uint64_t selector;
    // Compared with exact float equality by sameMatrix, so the show, the build and the later
    // look-ups must compute it with the same products in the same order.
    float m[4];        // the glyph matrix's linear part
    // lookup maps this back through the instance matrix to recover the text-space width the entry
    // was made with and compare it with the PDF width.
    float advance[2];  // device space
    float w0[2];       // glyph space
    uint32_t identity;
    uint8_t vertical;
    // Set by glyphCacheMarkDiscard. The entry stays linked, but lookup passes over it at once; a
    // purge or the page release evicts it later.
    uint8_t discard;
    // Kept from insert on, so that unlinkHash finds the chain without hashing again.
    uint16_t bucket;
    float v[2];        // vertical writing: the position vector the glyph was shown with, text space
};
// fieldsOf casts a block's owner bytes to this struct, so a field added beyond 80 bytes must stop
// the build here.
static_assert(sizeof(EntryFields) <= 80, "font cache fields");

// An entry that was inserted is in exactly one hash chain and in the age list, and count covers
// just those. Evicting moves a list-held block to the held chain, where neither a lookup nor count
// sees it.
struct FontCache {
    VmGlyphBlock** tables[2];
    VmGlyphBlock* oldest;
    VmGlyphBlock* newest;
    VmGlyphBlock* held;  // evicted while a display list still uses them (chained through nextHash)
    int64_t count;
    int64_t builds, hits, purges;
};

EntryFields* fieldsOf(VmGlyphBlock* b) { return reinterpret_cast<EntryFields*>(b->owner); }
CachedGlyph* glyphOf(VmGlyphBlock* b) { return reinterpret_cast<CachedGlyph*>(vmGlyphBlockData(b)); }

// A new cache block's glyph record: its header cleared (and, for plain masks,
// its bits), then the kind, extent and placement filled in.
CachedGlyph* startGlyphRecord(VmGlyphBlock* b, uint8_t kind, uint64_t head, uint64_t clear, uint32_t width,
                              uint32_t height, int64_t offX, int64_t offY, uint32_t dataSize) {
    // forgetBlock recognises the cache's own blocks by this kind, and it leaves a block of another
    // kind alone.
    b->kind = kVmGlyphCacheKind;
    CachedGlyph* cg = glyphOf(b);
    // clear is at least the header. The outline build passes the header alone because it copies
    // the rows in afterwards; the Type 3 path passes the whole record, since fillBitmap only sets
    // bits and needs them zero to start with.
    std::memset(cg, 0, size_t(clear));
    cg->kind = kind;
    cg->dataOffset = int32_t(head);
    cg->width = uint16_t(width);
    cg->height = uint16_t(height);
    cg->offsetX = int16_t(offX);
    cg->offsetY = int16_t(offY);
    cg->dataSize = dataSize;
    return cg;
}
FontCache* cacheOf(VmContext* ctx) { return ctx ? static_cast<FontCache*>(ctx->fontCache) : nullptr; }

// The selector's low three bits are dropped before mixing. Identity 5 with selector 0x48 gives 5 ^
// 9 = 12, so bucket 12.
int bucketOf(uint32_t identity, uint64_t selector) { return int((identity ^ uint32_t(selector >> 3)) & 0xFF); }

void unlinkHash(FontCache* c, VmGlyphBlock* b) {
    EntryFields* e = fieldsOf(b);
    // p is the address of the link rather than the block, so that removing the head of the chain
    // and removing a later entry are the same assignment. A block that is not in the chain leaves
    // it unchanged.
    VmGlyphBlock** p = &c->tables[e->vertical ? 1 : 0][e->bucket];
    while (*p && *p != b) p = &fieldsOf(*p)->nextHash;
    if (*p) *p = e->nextHash;
    e->nextHash = nullptr;
}

// The block must be in the age list. One with both links null is taken for the sole entry, and
// unlinking it sets oldest and newest to null, which would lose the whole list; forgetBlock
// therefore proves membership first.
void unlinkAge(FontCache* c, VmGlyphBlock* b) {
    EntryFields* e = fieldsOf(b);
    if (e->prevAge) fieldsOf(e->prevAge)->nextAge = e->nextAge;
    else c->oldest = e->nextAge;
    if (e->nextAge) fieldsOf(e->nextAge)->prevAge = e->prevAge;
    else c->newest = e->prevAge;
    e->prevAge = e->nextAge = nullptr;
}

// Takes the entry out of the cache: freed, or kept aside while a list holds it.
void evict(VmContext* ctx, FontCache* c, VmGlyphBlock* b) {
    unlinkHash(c, b);
    unlinkAge(c, b);
    c->count--;
    // The list still points at the mask, so the memory has to stay. nextHash is free to chain the
    // held list because unlinkHash has just taken the block out of its bucket.
    if (b->flags & VMGB_LISTHELD) {
        fieldsOf(b)->nextHash = c->held;
        c->held = b;
        return;
    }
    vmFreeGlyphBlock(ctx, b);
}

void freeHeld(VmContext* ctx, FontCache* c) {
    while (VmGlyphBlock* b = c->held) {
        // The link lies inside the block, so it is read before the block is freed.
        c->held = fieldsOf(b)->nextHash;
        b->flags &= ~(VMGB_LISTHELD | VMGB_LISTMARK);
        vmFreeGlyphBlock(ctx, b);
    }
}

// A block about to be freed by someone other than the cache (a block a list
// still holds is not freed, and stays): taken out of the tables, the age list
// and the held list first, so that no lookup finds it after.
void forgetBlock(VmContext* ctx, void* block) {
    FontCache* c = cacheOf(ctx);
    auto* b = static_cast<VmGlyphBlock*>(block);
    if (!c || !b || b->kind != kVmGlyphCacheKind || (b->flags & VMGB_LISTHELD)) return;
    EntryFields* e = fieldsOf(b);
    // The bucket is checked before it is used as an index, and the chain is then searched for the
    // block itself: only a block found there is known to be in the age list too, which unlinkAge
    // requires.
    if (e->bucket < kBuckets)
        for (VmGlyphBlock* x = c->tables[e->vertical ? 1 : 0][e->bucket]; x; x = fieldsOf(x)->nextHash)
            if (x == b) {
                unlinkHash(c, b);
                unlinkAge(c, b);
                c->count--;
                return;
            }
    // A block on the held chain gets this far only when its VMGB_LISTHELD flag has been taken off,
    // because the test at the top returns for one that still has it. It was uncounted when
    // evicted, so count is left as it is.
    for (VmGlyphBlock** p = &c->held; *p; p = &fieldsOf(*p)->nextHash)
        if (*p == b) {
            *p = e->nextHash;
            e->nextHash = nullptr;
            return;
        }
}

// Level 1 evicts a quarter of what remains after the discarded glyphs, 2 half, 3 three quarters,
// and 4 or more everything. Levels below 1 do nothing.
void purge(VmContext* ctx, int level) {
    FontCache* c = cacheOf(ctx);
    if (!c || level < 1) return;
    c->purges++;
    // Glyphs of discarded fonts go first, then the oldest part of the rest.
    for (VmGlyphBlock* b = c->oldest; b;) {
        // evict clears the block's age links and may free it, so the successor is taken first.
        VmGlyphBlock* next = fieldsOf(b)->nextAge;
        if (fieldsOf(b)->discard) evict(ctx, c, b);
        b = next;
    }
    // The division rounds down, hence the minimum of one: with 10 entries level 1 evicts 2, and
    // with 3 entries it still evicts 1. Age is the order of insertion; a hit does not move an
    // entry, so a much used old glyph goes before a newer unused one.
    int64_t n = level >= 4 ? c->count : std::max<int64_t>(1, c->count * level / 4);
    while (n-- > 0 && c->oldest) evict(ctx, c, c->oldest);
}

int cacheInit(VmContext* ctx) {
    // A second call keeps the existing cache and its entries.
    if (ctx->fontCache) return 0;
    auto* c = static_cast<FontCache*>(memAllocZero(ctx, sizeof(FontCache)));
    if (!c) return E_VMerror;
    for (auto& t : c->tables) {
        t = static_cast<VmGlyphBlock**>(memAllocZero(ctx, sizeof(VmGlyphBlock*) * kBuckets));
        if (!t) {
            // The struct came zeroed, so tables[0] is the first table when the second allocation
            // failed and null when the first did.
            memFree(ctx, c->tables[0]);
            memFree(ctx, c);
            return E_VMerror;
        }
    }
    // Set last, so that after a failure the context has no cache and the other functions here,
    // which test for null, treat caching as off.
    ctx->fontCache = c;
    return 0;
}

void cacheRelease(VmContext* ctx) {
    FontCache* c = cacheOf(ctx);
    if (!c) return;
    while (c->oldest) {
        // With the flag off, evict frees the block instead of moving it to the held chain. This is
        // the end of the cache, and no list may use its masks afterwards.
        c->oldest->flags &= ~VMGB_LISTHELD;
        evict(ctx, c, c->oldest);
    }
    freeHeld(ctx, c);
    memFree(ctx, c->tables[0]);
    memFree(ctx, c->tables[1]);
    memFree(ctx, c);
    ctx->fontCache = nullptr;
    vmGlyphScratchRelease(ctx);
}

bool sameMatrix(const float* a, const float* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]; }

// Rounds to five decimals so that float noise from mapping an advance to device space and back
// does not count as a different width: 0.500004 and 0.5 both give 50000, while 0.50001 gives
// 50001.
int64_t scaled(float v) { return std::llround(double(v) * 100000.0); }

// The width a PDF font gives the code (text space), when UsePDFWidths asks for it; for vertical
// writing also w1y, v1x and v1y.
bool pdfWidthOf(VmContext* ctx, const FontRec* f, int code, int vertical, PdfGlyphWidth* out) {
    static const int slot = upBoolIndex("UsePDFWidths");
    if (slot < 0 || !upBool(ctx, slot)) return false;
    const FontData* fd = f->data;
    if (!fd || code < 0) return false;
    if (f->fontType != 3) return pdfGlyphWidthForShow(f, code, vertical, out) == 0;
    // A Type 3 font's advance in text space; negative widths are widths too (the show advances by them).
    float w;
    if (fd->twoByte || !pdfType3Advance(f, code, &w)) return false;
    *out = PdfGlyphWidth{w, {0, 0, 0}};
    return true;
}

// The position vector of a vertical glyph in text space, as the show offsets it by.
void positionVector(const FontRec* f, int code, float* v) {
    PdfGlyphWidth pw;
    const FontData* fd = f->data;
    if (f->fontType != 3 && pdfGlyphWidthForShow(f, code, 1, &pw) == 0) {
        v[0] = pw.vertical[1];
        v[1] = pw.vertical[2];
    } else {
        v[0] = fd ? fd->defaultWidth / 2 : 0;
        v[1] = fd ? fd->dw2[0] : 0;
    }
}

// The instance matrix (font size and device matrix) of the current state.
void instanceMatrix(VmContext* ctx, const FontRec* f, float* m) { gsMatrixMultiplyLinear(m, f->size, gsCurrent(ctx)->sp.dm); }

// Returns the first entry that fits, or null. It neither counts the hit nor touches the age list;
// callers count. Several entries may share identity, selector and matrix when they were shown with
// different PDF widths, which is why a width mismatch moves on along the chain rather than ending
// the search.
VmGlyphBlock* lookup(VmContext* ctx, FontCache* c, FontRec* f, uint64_t selector, int code, const float* m,
                     int vertical) {
    const uint32_t id = fontRecIdentity(f);
    PdfGlyphWidth pw{};
    const bool pdf = id != 0 && pdfWidthOf(ctx, f, code, vertical ? 1 : 0, &pw);
    // A vertical CID glyph's metrics are the CID record's w1y, v1x and v1y.
    const PdfFontRecord* record = pdf && vertical ? fontPdfRecord(f->data) : nullptr;
    const bool verticalCid = record && (record->kind & PFR_CID);
    float im[6];
    // im is filled only when a PDF width applies, and it is read only under the same condition
    // below.
    if (pdf) instanceMatrix(ctx, f, im);
    for (VmGlyphBlock* b = c->tables[vertical ? 1 : 0][bucketOf(id, selector)]; b; b = fieldsOf(b)->nextHash) {
        const EntryFields* e = fieldsOf(b);
        if (e->identity != id || e->selector != selector || e->discard || !sameMatrix(e->m, m)) continue;
        if (pdf) {
            // The entry's advance back in text space must be the code's PDF width; in vertical
            // writing it is the vertical advance, and the position vector must be the code's too.
            const float det = im[0] * im[3] - im[1] * im[2];
            // A singular matrix has no inverse, so the width cannot be confirmed and the entry is
            // not used.
            if (det == 0) continue;
            const float tx = (e->advance[0] * im[3] - e->advance[1] * im[2]) / det;
            const float ty = (e->advance[1] * im[0] - e->advance[0] * im[1]) / det;
            if (verticalCid) {
                if (scaled(ty) != scaled(pw.vertical[0]) || scaled(e->v[0]) != scaled(pw.vertical[1]) ||
                    scaled(e->v[1]) != scaled(pw.vertical[2]))
                    continue;
            } else if (scaled(tx) != scaled(pw.width)) {
                continue;
            }
        }
        return b;
    }
    return nullptr;
}

// The span rows of a shape as a plain bitmap into the record (top row first).
void fillBitmap(const ShapeObj* s, CachedGlyph* g, int32_t x0, int32_t yTop) {
    uint8_t* bits = const_cast<uint8_t*>(glyphBits(g));
    const uint32_t rowBytes = glyphRowBytes(g);
    for (int32_t i = 0; i + 1 < s->bandCount; ++i) {
        const ShapeBand& band = s->bands[i];
        // A band holds for the scan lines from its own y up to the next band's y, so the last band
        // only closes the one before it and is not drawn.
        const int32_t end = s->bands[i + 1].y;
        for (int32_t y = band.y; y < end; ++y) {
            // Device y grows upwards while row 0 is the top: with yTop 20, y 19 is row 0 and y 17
            // is row 2.
            const int32_t row = yTop - 1 - y;
            if (row < 0 || row >= g->height) continue;
            uint8_t* r = bits + size_t(row) * rowBytes;
            // The x values come in pairs, each a span from the first up to but not including the
            // second, clipped here to the record's width.
            for (int32_t k = 0; k + 1 < band.count; k += 2) {
                const int32_t a = std::max(band.x[k] - x0, 0), z = std::min(band.x[k + 1] - x0, int32_t(g->width));
                // The leftmost pixel is the lowest bit of a byte: pixel 10 is bit 2 of byte 1.
                for (int32_t p = a; p < z; ++p) r[p >> 3] |= uint8_t(1u << (p & 7));
            }
        }
    }
}

// The device box of a converted shape: [x0, x1) x [y0, y1); false when empty.
bool shapeBox(const ShapeObj* s, int32_t* box) {
    if (s->bandCount < 2) return false;
    int32_t x0 = INT32_MAX, x1 = INT32_MIN, y0 = INT32_MAX, y1 = INT32_MIN;
    for (int32_t i = 0; i + 1 < s->bandCount; ++i) {
        const ShapeBand& b = s->bands[i];
        // Bands without a complete span or without height have no pixels and must not widen the
        // box.
        if (b.count < 2 || s->bands[i + 1].y <= b.y) continue;
        y0 = std::min(y0, b.y);
        y1 = std::max(y1, s->bands[i + 1].y);
        x0 = std::min(x0, b.x[0]);
        x1 = std::max(x1, b.x[b.count - 1]);
    }
    if (x0 >= x1 || y0 >= y1) return false;
    box[0] = x0;
    box[1] = x1;
    box[2] = y0;
    box[3] = y1;
    return true;
}

// Inserts a new entry into the tables and the age list.
void insert(FontCache* c, VmGlyphBlock* b) {
    EntryFields* e = fieldsOf(b);
    e->bucket = bucketOf(e->identity, e->selector);
    // New entries go to the head of their chain, so among entries with equal keys the latest is
    // tried first.
    e->nextHash = c->tables[e->vertical][e->bucket];
    c->tables[e->vertical][e->bucket] = b;
    e->prevAge = c->newest;
    if (c->newest) fieldsOf(c->newest)->nextAge = b;
    else c->oldest = b;
    c->newest = b;
    c->count++;
    c->builds++;
}

constexpr int kControlGlyphBuildBegin = 0x10401;
constexpr int kControlGlyphBuildEnd = 0x10402;

}  // namespace

// With v the metrics come from the caller: two values are the width, six add the box, ten add the
// vertical advance and position vector. Between these sizes the extra values are ignored. Without
// v everything comes from the record, and the box counts as known.
void glyphInfoFill(GlyphRecord* r, const float* v, int n) {
    InterpGlyphInfo& g = r->info;
    g = InterpGlyphInfo{};
    g.font = r->font && r->font->dict ? vmVal(r->font->dict) : VM_NULL;
    g.key = r->selector;
    g.secondKey = vmIsName(r->glyphName) ? r->glyphName : r->selector;
    g.wmode = r->vertical;
    if (v) {
        g.w0x = v[0], g.w0y = v[1];
        if (n >= 6) g.llx = v[2], g.lly = v[3], g.urx = v[4], g.ury = v[5], g.flags |= kGlyphInfoBox;
        if (n >= 10) g.w1x = v[6], g.w1y = v[7], g.vx = v[8], g.vy = v[9];
        return;
    }
    g.w0x = r->w0[0], g.w0y = r->w0[1];
    g.llx = r->bbox[0], g.lly = r->bbox[1], g.urx = r->bbox[2], g.ury = r->bbox[3];
    g.flags |= kGlyphInfoBox;
    g.w1y = r->w1y, g.vx = r->vx, g.vy = r->vy;
}

namespace {

// A device that does not handle the notification is no error, so VM_NOTHANDLED becomes 0 here.
int control(VmContext* ctx, int code, GlyphRecord* r) {
    const int e = devControl(ctx, code, r, sizeof *r);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Builds the glyph's mask into a new entry; null (and 0) when it does not
// fit the limits, so that the outline is painted.
int build(VmContext* ctx, FontCache* c, FontRec* f, const GlyphShape* g, VmValue selector, uint64_t key, int code,
          const float* m, int32_t px, int32_t py, const float* advance, int vertical, VmGlyphBlock** out) {
    *out = nullptr;
    // The outline is placed at the rounded origin rather than the exact one, so the mask does not
    // depend on the fraction of a pixel in the first show and can be reused at every later origin.
    const float at[6] = {m[0], m[1], m[2], m[3], float(px), float(py)};
    PathObj* path = nullptr;
    if (int e = fontGlyphPath(ctx, g, at, &path)) return e;
    if (!path) return 0;
    path->h.attrs |= PATH_GLYPH;
    pathComputeBBox(ctx, path);
    const float* bb = path->bounds;
    const int32_t maxItem = upInt(ctx, UPI_MaxFontItem);
    // Refused before conversion when the outline's box, rounded out by a
    // pixel, is already beyond the limits.
    const double w = double(bb[1]) - bb[0] + 2, h = double(bb[3]) - bb[2] + 2;
    // The comparison is written in the negative so that a NaN box is refused too. The product is
    // the plain bitmap size with rows of whole 4-byte words: a box 10 wide and 12 high becomes 12
    // by 14, one word per row, 4 * 14 = 56 bytes.
    if (!(w >= 0 && h >= 0) || w > 65535 || h > 65535 || std::floor((w + 31) / 32) * 4 * h > double(maxItem)) {
        pathRelease(ctx, path);
        return 0;
    }
    GlyphRecord rec{};
    rec.font = f;
    // The record for the devices prefers the character code as the key and keeps a name as
    // glyphName. The cache entry itself is filed under the selector's own key, not under this one.
    rec.selector = vmIsInt(selector) || code < 0 ? selector : vmInt(code);
    rec.glyphName = vmIsName(selector) ? selector : VM_NULL;
    rec.vertical = uint8_t(vertical);
    rec.w0[0] = g->w[0];
    rec.w0[1] = g->w[1];
    for (int i = 0; i < 4; ++i) rec.matrix[i] = m[i];
    rec.advance[0] = advance[0];
    rec.advance[1] = advance[1];
    // The box a BuildChar would declare: the outline's bounds in glyph space.
    const std::vector<float>& p = g->points;
    if (p.size() >= 2) {
        rec.bbox[0] = rec.bbox[2] = p[0];
        rec.bbox[1] = rec.bbox[3] = p[1];
        for (size_t i = 0; i + 1 < p.size(); i += 2) {
            rec.bbox[0] = std::min(rec.bbox[0], p[i]);
            rec.bbox[2] = std::max(rec.bbox[2], p[i]);
            rec.bbox[1] = std::min(rec.bbox[1], p[i + 1]);
            rec.bbox[3] = std::max(rec.bbox[3], p[i + 1]);
        }
    }
    glyphInfoFill(&rec, nullptr, 0);
    // Once this has succeeded, each way out of the function sends kControlGlyphBuildEnd with the
    // same record; when it fails, no end is sent.
    if (int e = control(ctx, kControlGlyphBuildBegin, &rec)) {
        pathRelease(ctx, path);
        return e;
    }
    const VmValue r = shapeFromPath(ctx, path, 0, kScanNoClip);
    pathRelease(ctx, path);
    if (vmIsCode(r)) {
        control(ctx, kControlGlyphBuildEnd, &rec);
        // Only running out of memory is passed on. After another conversion error the result is
        // null with code 0, and the caller paints the outline instead.
        return int(r) == E_VMerror ? E_VMerror : 0;
    }
    ShapeObj* s = shapeOf(r);
    // Preset to an empty box at the origin, so that a shape without pixels yields width, height
    // and offsets of zero.
    int32_t box[4] = {px, px, py, py};
    const bool inked = shapeBox(s, box);
    const int64_t width = box[1] - box[0], height = box[3] - box[2];
    const int64_t offX = int64_t(box[0]) - px, offY = int64_t(box[3]) - py;
    // Rounds the row up to whole 4-byte words: widths 1 to 32 take 4 bytes and 33 takes 8.
    const uint64_t rowBytes = ((uint64_t(width) + 31) >> 3) & ~uint64_t(3);
    const uint64_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
    const uint64_t bytes = head + rowBytes * uint64_t(height);
    VmGlyphBlock* b = nullptr;
    // The record stores the size in 16 unsigned bits and the offsets in 16 signed bits, so a
    // larger value would be cut by the casts below. A glyph that does not fit leaves b null and is
    // painted from its outline.
    const bool fits = width <= 65535 && height <= 65535 && offX >= INT16_MIN && offX <= INT16_MAX &&
                      offY >= INT16_MIN && offY <= INT16_MAX && bytes - head <= uint64_t(std::max(0, maxItem));
    if (fits) {
        // The entry's first record: its header alone, marked run-coded when
        // its plain rows would reach "MinFontCompress" bytes; compaction
        // fills in the bits, as runs when they fit in the plain rows' room.
        CachedGlyph* first = static_cast<CachedGlyph*>(memAllocZero(ctx, size_t(head)));
        GlyphCacheEntry entry{first, size_t(bytes), VM_NULL};
        // A failed allocation or a refused compaction is not reported as an error; it only keeps
        // the glyph out of the cache.
        int refused = first ? 0 : E_VMerror;
        if (first) {
            const bool large = inked && bytes - head >= uint64_t(std::max(0, upInt(ctx, UPI_MinFontCompress)));
            first->kind = large ? GLYPH_RUNS : GLYPH_PLAIN;
            first->dataOffset = int32_t(head);
            first->width = uint16_t(inked ? width : 0);
            first->height = uint16_t(inked ? height : 0);
            first->offsetX = int16_t(offX);
            first->offsetY = int16_t(offY);
            first->x = box[0];
            first->y = box[2];
            if (inked) refused = glyphCacheCompact(ctx, s, &entry, 0);
        }
        // Read back from the entry, because compaction works through it and the entry's bitmap
        // need not be first any more. The block is sized from the data made, not from the plain
        // rows, and whatever the entry points to is freed once copied.
        const CachedGlyph* made = entry.bitmap;
        if (!refused && made) b = vmNewGlyphBlock(ctx, size_t(head) + made->dataSize, 1, 0, 0);
        if (b) {
            CachedGlyph* cg = startGlyphRecord(b, made->kind, head, head, made->width, made->height, made->offsetX,
                                               made->offsetY, made->dataSize);
            cg->x = made->x;
            cg->y = made->y;
            std::memcpy(reinterpret_cast<uint8_t*>(cg) + head, glyphBits(made), made->dataSize);
        }
        memFree(ctx, entry.bitmap);
    }
    if (b) {
        EntryFields* e = fieldsOf(b);
        // Clears the links and the discard flag along with the rest, as insert expects.
        std::memset(e, 0, sizeof *e);
        e->selector = key;
        for (int i = 0; i < 4; ++i) e->m[i] = m[i];
        e->advance[0] = advance[0];
        e->advance[1] = advance[1];
        e->w0[0] = g->w[0];
        e->w0[1] = g->w[1];
        // Not zero here, since glyphCacheUsable turns away fonts with identity 0.
        e->identity = fontRecIdentity(f);
        e->vertical = uint8_t(vertical ? 1 : 0);
        if (vertical) positionVector(f, code, e->v);
        insert(c, b);
        // Relative to the origin, in the order left, bottom, right, top, whereas box holds both x
        // values first. For a glyph that was not stored the record's box stays zero.
        rec.box[0] = box[0] - px;
        rec.box[1] = box[2] - py;
        rec.box[2] = box[1] - px;
        rec.box[3] = box[3] - py;
    }
    shapeReleaseRef(ctx, s);
    if (int e = control(ctx, kControlGlyphBuildEnd, &rec)) return e;
    *out = b;
    return 0;
}

uint64_t selectorKey(VmValue selector) { return uint64_t(selector); }

}  // namespace

// --- The show loop's side ---------------------------------------------------------------------

bool glyphCacheUsable(VmContext* ctx, const FontRec* f) {
    const FontCache* c = cacheOf(ctx);
    if (!c || !f || f->paintType == 2 || fontRecIdentity(f) == 0) return false;
    if (upInt(ctx, UPI_MaxFontItem) <= 0) return false;
    const GsState* gs = gsCurrent(ctx);
    return gs && !(gs->devFlags & (DEV_GLYPHPATHS | DEV_GLYPHCACHE | DEV_HIGHLEVEL | DEV_NULL)) &&
           devBaseTakesGlyphMasks(ctx);
}

// Code 0 with *painted 0 asks the caller to paint the outline. Once *painted is 1 the glyph is
// dealt with, even if the return value is an error from the devices.
int glyphCachePaint(VmContext* ctx, FontRec* f, const GlyphShape* g, VmValue selector, int code, const float* m,
                    const float* advance, int vertical, int* painted) {
    *painted = 0;
    FontCache* c = cacheOf(ctx);
    if (!glyphCacheUsable(ctx, f) || g->ops.empty()) return 0;
    // Within 1e9 the rounded origin fits an int32_t, and adding a 16-bit offset to it cannot
    // overflow. The negated isfinite tests also keep NaN away from the conversion.
    if (!std::isfinite(m[4]) || !std::isfinite(m[5]) || std::fabs(m[4]) > 1e9f || std::fabs(m[5]) > 1e9f) return 0;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(m[i])) return 0;
    const int32_t px = int32_t(std::round(double(m[4]))), py = int32_t(std::round(double(m[5])));
    const uint64_t key = selectorKey(selector);
    VmGlyphBlock* b = lookup(ctx, c, f, key, code, m, vertical);
    if (b) {
        c->hits++;
    } else {
        if (int e = build(ctx, c, f, g, selector, key, code, m, px, py, advance, vertical, &b)) return e;
        if (!b) return 0;
    }
    const CachedGlyph* cg = glyphOf(b);
    *painted = 1;
    // The outline covers no pixel at this size. The entry is kept so that the next show skips the
    // conversion, and there is nothing to send to the devices.
    if (cg->width == 0 || cg->height == 0) return 0;
    const GlyphPlacement placement{px + cg->offsetX, py + cg->offsetY, cg};
    const int e = devGlyphMasks(ctx, &placement, 1);
    return e == VM_NOTHANDLED ? 0 : e;
}

void glyphCacheForgetIdentity(VmContext* ctx, uint32_t identity) {
    FontCache* c = cacheOf(ctx);
    // 0 is the identity of fonts that are not cached, so it names no entry.
    if (!c || identity == 0) return;
    for (VmGlyphBlock* b = c->oldest; b;) {
        VmGlyphBlock* next = fieldsOf(b)->nextAge;
        if (fieldsOf(b)->identity == identity) evict(ctx, c, b);
        b = next;
    }
}

// --- Type 3 glyphs: the glyph-cache device --------------------------------------------------
// Pushed when a glyph procedure being painted calls setcachedevice: what the
// procedure paints still goes to the devices below, and the shapes of its
// fills and strokes are kept for the glyph's mask. An image, a clip or a
// blend inside the procedure leaves the glyph uncached.

namespace {

// At most one of path and shape is set, the latest one given to the device, and it holds a
// reference of its own, as does each of the shapes. failed is never reset: from then on the glyph
// is painted but not stored.
struct GlyphCapture {
    PathObj* path;
    int32_t rule;
    ShapeObj* shape;  // a shape set instead of a path
    ShapeObj** shapes;
    int32_t count, capacity;
    int32_t failed;
};

GlyphCapture* captureOf(DeviceNode* n) { return static_cast<GlyphCapture*>(n->priv); }

void dropKept(VmContext* ctx, GlyphCapture* c) {
    if (c->path) pathRelease(ctx, c->path);
    if (c->shape) shapeReleaseRef(ctx, c->shape);
    c->path = nullptr;
    c->shape = nullptr;
}

int gcOpen(VmContext* ctx, DeviceNode* n) {
    n->priv = memAllocZero(ctx, sizeof(GlyphCapture));
    return n->priv ? 0 : E_VMerror;
}
// Gives back every reference the capture holds, so glyphCacheCaptureEnd has to read the shapes
// before the device is closed.
int gcClose(VmContext* ctx, DeviceNode* n) {
    if (GlyphCapture* c = captureOf(n)) {
        dropKept(ctx, c);
        for (int32_t i = 0; i < c->count; ++i) shapeReleaseRef(ctx, c->shapes[i]);
        memFree(ctx, c->shapes);
        memFree(ctx, c);
    }
    n->priv = nullptr;
    return 0;
}
int gcSetPath(VmContext* ctx, PathObj* p, int rule, DeviceNode* n) {
    GlyphCapture* c = captureOf(n);
    dropKept(ctx, c);
    pathRetain(p);
    // Only remembered here. Whether the path is filled by this rule or stroked is known when the
    // paint call comes, and keep converts it then.
    c->path = p;
    c->rule = rule;
    return devForwardSetPath(ctx, p, rule, n->next);
}
int gcSetShape(VmContext* ctx, ShapeObj* s, DeviceNode* n) {
    GlyphCapture* c = captureOf(n);
    dropKept(ctx, c);
    if (s) {
        shapeRetainRef(s);
        c->shape = s;
    }
    return devForwardSetShape(ctx, s, n->next);
}
int keep(VmContext* ctx, GlyphCapture* c, int stroke) {
    if (c->failed) return 0;
    // Stands for nothing to keep. It is replaced when a shape or a path is there; otherwise, as
    // for a stroke with only a shape set, the capture is marked failed.
    VmValue r = VmValue(E_undefined);
    if (c->shape && !stroke) {
        shapeRetainRef(c->shape);
        r = vmVal(c->shape);
    } else if (c->path) {
        // A fill uses the rule remembered from setPath; a stroke passes 2 in its place.
        r = shapeFromPath(ctx, c->path, stroke ? 2 : c->rule, kScanNoClip);
    }
    if (vmIsCode(r)) {
        c->failed = 1;
        return int(r) == E_VMerror ? E_VMerror : 0;
    }
    if (c->count == c->capacity) {
        const int32_t grown = c->capacity ? c->capacity * 2 : 8;
        // The array doubles from 8 up to 4096. A glyph that paints a 4097th shape is given up,
        // while its painting goes on.
        if (grown > 4096) {
            shapeReleaseRef(ctx, shapeOf(r));
            c->failed = 1;
            return 0;
        }
        auto* more = static_cast<ShapeObj**>(memAlloc(ctx, sizeof(ShapeObj*) * size_t(grown)));
        if (!more) {
            shapeReleaseRef(ctx, shapeOf(r));
            return E_VMerror;
        }
        if (c->count) std::memcpy(more, c->shapes, sizeof(ShapeObj*) * size_t(c->count));
        memFree(ctx, c->shapes);
        c->shapes = more;
        c->capacity = grown;
    }
    // The reference obtained above passes to the array and is released in gcClose.
    c->shapes[c->count++] = shapeOf(r);
    return 0;
}
int gcFill(VmContext* ctx, DeviceNode* n) {
    // The shape is kept before the call goes on to the next device. Only a memory error stops the
    // painting; a capture that merely failed returns 0 here.
    if (int e = keep(ctx, captureOf(n), 0)) return e;
    return devForwardFill(ctx, n->next);
}
int gcStroke(VmContext* ctx, DeviceNode* n) {
    if (int e = keep(ctx, captureOf(n), 1)) return e;
    return devForwardStroke(ctx, n->next);
}
int gcClip(VmContext* ctx, int mode, DeviceNode* n) {
    // The kept shapes are full, unclipped shapes, so a mask built from them would show more than
    // the procedure paints.
    captureOf(n)->failed = 1;
    return devForwardClip(ctx, mode, n->next);
}
int gcGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* n) {
    // Masks arrive as finished bitmaps and not as shapes, so the capture cannot include them and
    // would lack part of the glyph.
    captureOf(n)->failed = 1;
    return devForwardGlyphMasks(ctx, glyphs, count, n->next);
}
int gcImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    captureOf(n)->failed = 1;
    return devForwardImageBegin(ctx, image, n->next);
}
int gcLinear(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
             const void* geometry, int bits, DeviceNode* n) {
    captureOf(n)->failed = 1;
    return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, n->next);
}
int gcRadial(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
             const void* geometry, int a, int b, int64_t cc, DeviceNode* n) {
    captureOf(n)->failed = 1;
    return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, cc, n->next);
}

DeviceDescriptor makeGlyphCacheDevice() {
    DeviceDescriptor d{};
    d.name = "@glyphcache";
    // Colour-related operators (transfer, black generation, undercolour removal) are undefined under it.
    d.flags = DEV_GLYPHCACHE | DEV_UNCOLOURED;
    d.setPath = gcSetPath;
    d.setShape = gcSetShape;
    d.fill = gcFill;
    d.stroke = gcStroke;
    d.clip = gcClip;
    d.glyphMasks = gcGlyphMasks;
    d.imageBegin = gcImageBegin;
    d.linearBlend = gcLinear;
    d.radialBlend = gcRadial;
    d.open = gcOpen;
    d.close = gcClose;
    return d;
}
const DeviceDescriptor kGlyphCacheDevice = makeGlyphCacheDevice();

}  // namespace

// Looks only in the horizontal table, where glyphCacheCaptureEnd files its entries, and passes
// code -1 so that no PDF width is compared. On a hit it also returns the glyph's width in w0, so
// the caller can advance without running the procedure; w0 is untouched when *painted is 0.
int glyphCacheType3Hit(VmContext* ctx, FontRec* f, VmValue selector, const float* m, float* w0, int* painted) {
    *painted = 0;
    FontCache* c = cacheOf(ctx);
    if (!glyphCacheUsable(ctx, f)) return 0;
    if (!std::isfinite(m[4]) || !std::isfinite(m[5]) || std::fabs(m[4]) > 1e9f || std::fabs(m[5]) > 1e9f) return 0;
    VmGlyphBlock* b = lookup(ctx, c, f, selectorKey(selector), -1, m, 0);
    if (!b) return 0;
    c->hits++;
    w0[0] = fieldsOf(b)->w0[0];
    w0[1] = fieldsOf(b)->w0[1];
    *painted = 1;
    const CachedGlyph* cg = glyphOf(b);
    if (cg->width == 0 || cg->height == 0) return 0;
    const int32_t px = int32_t(std::round(double(m[4]))), py = int32_t(std::round(double(m[5])));
    const GlyphPlacement placement{px + cg->offsetX, py + cg->offsetY, cg};
    const int e = devGlyphMasks(ctx, &placement, 1);
    return e == VM_NOTHANDLED ? 0 : e;
}

// *pushed tells whether the capture device is in the chain. If it is 0, either no build was
// announced or its end has been sent already, so no matching glyphCacheCaptureEnd is due.
int glyphCacheCaptureBegin(VmContext* ctx, FontRec* f, VmValue selector, int code, const float* m, const float* w0,
                           const float* box, int* pushed, const float* metrics, int count) {
    *pushed = 0;
    if (!glyphCacheUsable(ctx, f)) return 0;
    GlyphRecord rec{};
    rec.font = f;
    rec.selector = vmIsName(selector) ? selector : vmInt(code);
    rec.glyphName = vmIsName(selector) ? selector : VM_NULL;
    rec.w0[0] = w0[0];
    rec.w0[1] = w0[1];
    for (int i = 0; i < 4; ++i) {
        rec.bbox[i] = box[i];
        rec.matrix[i] = m[i];
    }
    if (metrics) glyphInfoFill(&rec, metrics, count);
    else glyphInfoFill(&rec, nullptr, 0);
    // A shown code is the key, its glyph name the second key.
    if (code >= 0 && vmIsName(selector)) rec.info.key = vmInt(code);
    if (int e = control(ctx, kControlGlyphBuildBegin, &rec)) return e;
    const int e = devPush(ctx, &kGlyphCacheDevice);
    if (e) {
        // The begin has been announced, so its end is sent even though nothing was captured.
        control(ctx, kControlGlyphBuildEnd, &rec);
        return e;
    }
    *pushed = 1;
    return 0;
}

// Stores the glyph only when store is set and the capture did not fail, but announces the end in
// either case. It does not pop the device; the captured shapes stay owned by it until it closes.
int glyphCacheCaptureEnd(VmContext* ctx, FontRec* f, VmValue selector, int code, const float* m, const float* w0,
                         int store) {
    GsState* gs = gsCurrent(ctx);
    DeviceNode* n = gs ? gs->chain : nullptr;
    while (n && n->desc && std::strcmp(n->desc->name, kGlyphCacheDevice.name) != 0) n = n->next;
    GlyphRecord rec{};
    rec.font = f;
    rec.selector = vmIsName(selector) ? selector : vmInt(code);
    rec.glyphName = vmIsName(selector) ? selector : VM_NULL;
    rec.w0[0] = w0[0];
    rec.w0[1] = w0[1];
    for (int i = 0; i < 4; ++i) rec.matrix[i] = m[i];
    FontCache* c = cacheOf(ctx);
    GlyphCapture* cap = n ? captureOf(n) : nullptr;
    if (store && c && cap && !cap->failed && std::isfinite(m[4]) && std::isfinite(m[5]) && std::fabs(m[4]) < 1e9f &&
        std::fabs(m[5]) < 1e9f) {
        const int32_t px = int32_t(std::round(double(m[4]))), py = int32_t(std::round(double(m[5])));
        // Starts inside out, so that the first shape with pixels sets all four sides.
        int32_t box[4] = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
        bool inked = false;
        for (int32_t i = 0; i < cap->count; ++i) {
            int32_t b[4];
            if (!shapeBox(cap->shapes[i], b)) continue;
            inked = true;
            box[0] = std::min(box[0], b[0]);
            box[1] = std::max(box[1], b[1]);
            box[2] = std::min(box[2], b[2]);
            box[3] = std::max(box[3], b[3]);
        }
        // A procedure that painted no pixels, such as a space, gets an empty box at the origin. It
        // is stored all the same, so the next show takes its width from the cache.
        if (!inked) box[0] = box[1] = px, box[2] = box[3] = py;
        const int64_t width = int64_t(box[1]) - box[0], height = int64_t(box[3]) - box[2];
        const int64_t offX = int64_t(box[0]) - px, offY = int64_t(box[3]) - py;
        const uint64_t rowBytes = ((uint64_t(width) + 31) >> 3) & ~uint64_t(3);
        const uint64_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
        const int32_t maxItem = upInt(ctx, UPI_MaxFontItem);
        VmGlyphBlock* b = nullptr;
        // The same limits as for outline glyphs, but tested on the plain rows, since masks of Type
        // 3 glyphs are not run-coded. When they are exceeded, b stays null and the glyph is simply
        // not stored.
        if (width <= 65535 && height <= 65535 && offX >= INT16_MIN && offX <= INT16_MAX && offY >= INT16_MIN &&
            offY <= INT16_MAX && rowBytes * uint64_t(height) <= uint64_t(std::max(0, maxItem)))
            b = vmNewGlyphBlock(ctx, size_t(head + rowBytes * uint64_t(height)), 1, 0, 0);
        if (b) {
            const uint64_t bytes = head + rowBytes * uint64_t(height);
            CachedGlyph* cg = startGlyphRecord(b, GLYPH_PLAIN, head, bytes, inked ? uint32_t(width) : 0,
                                               inked ? uint32_t(height) : 0, offX, offY, uint32_t(bytes - head));
            cg->x = box[0];
            cg->y = box[2];
            if (inked)
                for (int32_t i = 0; i < cap->count; ++i) fillBitmap(cap->shapes[i], cg, box[0], box[3]);
            EntryFields* e = fieldsOf(b);
            // Besides the links this leaves vertical at 0, which files the entry in the table
            // glyphCacheType3Hit searches.
            std::memset(e, 0, sizeof *e);
            e->selector = selectorKey(selector);
            for (int i = 0; i < 4; ++i) e->m[i] = m[i];
            float adv[2];
            // The width taken through the glyph matrix without its translation: a matrix of 0.01 0
            // 0 0.01 and a width of (500, 0) give an advance of (5, 0).
            adv[0] = m[0] * w0[0] + m[2] * w0[1];
            adv[1] = m[1] * w0[0] + m[3] * w0[1];
            e->advance[0] = rec.advance[0] = adv[0];
            e->advance[1] = rec.advance[1] = adv[1];
            e->w0[0] = w0[0];
            e->w0[1] = w0[1];
            e->identity = fontRecIdentity(f);
            insert(c, b);
            rec.box[0] = box[0] - px;
            rec.box[1] = box[2] - py;
            rec.box[2] = box[1] - px;
            rec.box[3] = box[3] - py;
        }
    }
    return control(ctx, kControlGlyphBuildEnd, &rec);
}

// --- Entry points -----------------------------------------------------------------------------

int fontCacheInit(VmContext* ctx) { return cacheInit(ctx) ? 226 : 0; }
void fontCachePurge(VmContext* ctx, int level) { purge(ctx, level); }
void fontReleaseCaches(VmContext* ctx) { cacheRelease(ctx); }

// Drops the glyphs of discarded fonts; those a list holds move to the held chain. The other
// entries stay for the next page.
void glyphCachePageRelease(VmContext* ctx) {
    FontCache* c = cacheOf(ctx);
    if (!c) return;
    for (VmGlyphBlock* b = c->oldest; b;) {
        VmGlyphBlock* next = fieldsOf(b)->nextAge;
        if (fieldsOf(b)->discard) evict(ctx, c, b);
        b = next;
    }
    if (!ctx->pools.glyphScratchBusy) vmGlyphScratchRelease(ctx);
}

// Marks without freeing, so masks in use stay valid until a purge or glyphCachePageRelease evicts
// the entries.
void glyphCacheMarkDiscard(VmContext* ctx, uint32_t identity) {
    FontCache* c = cacheOf(ctx);
    if (!c) return;
    for (VmGlyphBlock* b = c->oldest; b; b = fieldsOf(b)->nextAge)
        if (fieldsOf(b)->identity == identity) fieldsOf(b)->discard = 1;
}

// Only to be called when no display list uses the masks any more: live entries lose their
// protection against a purge, and the held blocks are freed at once.
void glyphCacheClearListMarks(VmContext* ctx) {
    FontCache* c = cacheOf(ctx);
    if (!c) return;
    for (VmGlyphBlock* b = c->oldest; b; b = fieldsOf(b)->nextAge) b->flags &= ~VMGB_LISTHELD;
    freeHeld(ctx, c);
}

// Returns the cached mask that agrees with the PDF width, and null when UsePDFWidths is off or
// there is none. It builds nothing and counts no hit.
const CachedGlyph* glyphCacheMatchPDFWidth(VmContext* ctx, FontRec* f, VmValue selector, int vertical, int code) {
    FontCache* c = cacheOf(ctx);
    PdfGlyphWidth w;
    if (!c || !f || fontRecIdentity(f) == 0 || !pdfWidthOf(ctx, f, code, vertical ? 1 : 0, &w)) return nullptr;
    float m[6];
    GsState* gs = gsCurrent(ctx);
    if (f->data && f->data->hasInner) {
        float t[6];
        // The inner matrix is applied first, then the font's, then the device's. The order matters
        // to the last bit, as the result is compared exactly with the stored matrix.
        gsMatrixMultiplyLinear(t, f->data->inner, f->matrix);
        gsMatrixMultiplyLinear(m, t, gs->sp.dm);
    } else {
        gsMatrixMultiplyLinear(m, f->matrix, gs->sp.dm);
    }
    VmGlyphBlock* b = lookup(ctx, c, f, selectorKey(selector), code, m, vertical);
    return b ? glyphOf(b) : nullptr;
}

GlyphCacheStatus glyphCacheStatus(VmContext* ctx) {
    GlyphCacheStatus s{};
    if (const FontCache* c = cacheOf(ctx)) {
        s.entries = c->count;
        s.builds = c->builds;
        s.hits = c->hits;
        s.purges = c->purges;
        // Held blocks are not part of entries, so they are counted by walking their chain.
        for (const VmGlyphBlock* b = c->held; b; b = reinterpret_cast<const EntryFields*>(b->owner)->nextHash) s.held++;
    }
    s.bytes = ctx->pools.glyphTotal;
    s.pageBytes = ctx->pools.glyphBytes;
    s.limit = ctx->g ? ctx->g->fontCacheLimit : 0;
    return s;
}

// All or nothing: 10 when each character has a cached glyph, which includes the empty string, and
// 0 as soon as one is missing. After 0, out may be partly filled and must not be used. Passing
// null for out only asks the question and counts no hits.
int fontStringToGlyphs(VmContext* ctx, FontRec* f, VmValue string, CachedGlyphRef* out) {
    FontCache* c = cacheOf(ctx);
    if (!c || !f || !vmIsType(string, VT_STRING) || f->fontType == 3 || f->fontType == 0) return 0;
    const FontData* fd = f->data;
    if (!fd || fd->twoByte || fd->cmap || (fd->vertical)) return 0;
    float m[6];
    GsState* gs = gsCurrent(ctx);
    if (fd->hasInner) {
        float t[6];
        gsMatrixMultiplyLinear(t, fd->inner, f->matrix);
        gsMatrixMultiplyLinear(m, t, gs->sp.dm);
    } else {
        gsMatrixMultiplyLinear(m, f->matrix, gs->sp.dm);
    }
    const VmString* s = vmStr(string);
    for (int64_t i = 0; i < s->h.length; ++i) {
        const int code = s->chars[i];
        VmValue sel;
        // Codes without a glyph number above 0 select glyph 0. The selector must have the form the
        // show used, integer or name, since its value is the cache key.
        if (!fd->codeToGlyph.empty()) sel = vmInt(fd->codeToGlyph[size_t(code)] > 0 ? fd->codeToGlyph[size_t(code)] : 0);
        else sel = fontEncodingName(ctx, f, code);
        VmGlyphBlock* b = lookup(ctx, c, f, selectorKey(sel), code, m, 0);
        if (!b) return 0;
        if (out) out[i] = CachedGlyphRef{glyphOf(b), {fieldsOf(b)->w0[0], fieldsOf(b)->w0[1]}};
    }
    if (out)
        // Hits once the whole string is known to paint from the cache.
        for (int64_t i = 0; i < s->h.length; ++i)
            if (vmGlyphBlockOfData(ctx, out[i].mask)) c->hits++;
    return 10;
}

// --- Operators --------------------------------------------------------------------------------

namespace {

int readCount(VmValue v, int32_t* out) {
    if (!vmIsInteger(v)) return E_typecheck;
    const int64_t n = vmIntValue(v);
    if (n < 0) return E_rangecheck;
    *out = int32_t(std::min<int64_t>(n, INT32_MAX));
    return 0;
}

int pushInts(VmContext* ctx, std::initializer_list<int64_t> values) {
    // Room for all the values is made before the first is pushed, so an overflow leaves the
    // operand stack as it was.
    if (ctx->top + int64_t(values.size()) > ctx->limit && !vmGrowOperandStack(ctx, int(values.size())))
        return E_stackoverflow;
    for (int64_t v : values) vmPush(ctx, vmInt(int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX))));
    return 0;
}

// Does not fail when the request exceeds maxFontCache; the limit is capped to it. A maxFontCache
// of 0 or less means no cap.
void setLimit(VmContext* ctx, int32_t size) {
    if (!ctx->g) return;
    const int32_t maxCache = ctx->g->maxFontCache > 0 ? ctx->g->maxFontCache : INT32_MAX;
    ctx->g->fontCacheLimit = std::min(size, maxCache);
    // Down to the new limit now.
    FontCache* c = cacheOf(ctx);
    // Purges harder until the pool fits. Starting from 100 entries with none discarded, level 1
    // leaves 75, level 2 leaves 38, level 3 leaves 10 and level 4 none. Blocks held by a list
    // outlast even that.
    for (int level = 1; c && level <= 4 && ctx->pools.glyphTotal > ctx->g->fontCacheLimit; ++level) purge(ctx, level);
}

}  // namespace

int opSetcachelimit(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 1);
    int32_t n;
    if (int e = readCount(vmArg(ctx, 0), &n)) return e;
    ctx->up.ints[UPI_MaxFontItem] = n;
    // The operand is popped only after it has been accepted, so on an error it is still on the
    // stack.
    vmPop(ctx, 1);
    return 0;
}

// mark size lower upper setcacheparams: the topmost integers above the mark
// (upper, then lower, then size); fewer leave the others as they are.
int opSetcacheparams(VmContext* ctx, VmOperator*) {
    // Counts the objects above the mark; top points at the topmost object itself, not past it.
    int64_t n = 0;
    while (ctx->top - n >= ctx->base && ctx->top[-n] != VM_MARK) ++n;
    if (ctx->top - n < ctx->base) return E_unmatchedmark;
    int32_t v[3] = {-1, -1, -1};  // upper, lower, size
    // All operands are checked before one is applied, so an error changes no setting. For mark
    // 1000 50 200, v becomes 200, 50, 1000; for mark 200, only the upper value is set and the -1
    // entries are skipped.
    for (int64_t i = 0; i < std::min<int64_t>(n, 3); ++i)
        if (int e = readCount(ctx->top[-i], &v[i])) return e;
    if (v[0] >= 0) ctx->up.ints[UPI_MaxFontItem] = v[0];
    if (v[1] >= 0) ctx->up.ints[UPI_MinFontCompress] = v[1];
    if (v[2] >= 0) setLimit(ctx, v[2]);
    // Removes the mark and everything above it, including objects below the three that were read.
    vmPop(ctx, int(n + 1));
    return 0;
}

int opCurrentcacheparams(VmContext* ctx, VmOperator*) {
    if (ctx->top + 4 > ctx->limit && !vmGrowOperandStack(ctx, 4)) return E_stackoverflow;
    vmPush(ctx, VM_MARK);
    // Size, lower, upper above the mark is the order setcacheparams reads, so the result can be
    // given straight back to it.
    return pushInts(ctx, {ctx->g ? ctx->g->fontCacheLimit : 0, upInt(ctx, UPI_MinFontCompress), upInt(ctx, UPI_MaxFontItem)});
}

// bsize bmax msize mmax csize cmax blimit: bytes in use and the byte limit,
// the font instances and glyphs cached (their maxima are bounded by the
// bytes only, given as what the limit holds in headers alone), the glyph limit.
int opCachestatus(VmContext* ctx, VmOperator*) {
    const GlyphCacheStatus s = glyphCacheStatus(ctx);
    // An instance is a font identity together with a glyph matrix, so one font at two sizes counts
    // twice. The set holds hashes, and each distinct hash counts as one instance.
    std::unordered_set<uint64_t> instances;
    if (FontCache* c = cacheOf(ctx))
        for (VmGlyphBlock* b = c->oldest; b; b = fieldsOf(b)->nextAge) {
            const EntryFields* e = fieldsOf(b);
            uint64_t h = e->identity;
            for (float v : e->m) {
                uint32_t bits;
                // The float's bits are hashed rather than its value, so matrices that differ in
                // the last place stay separate, as they do in lookup.
                std::memcpy(&bits, &v, 4);
                h = h * 1000003u ^ bits;
            }
            instances.insert(h);
        }
    const int64_t most = s.limit / (kVmGlyphCacheHeader + 8);
    return pushInts(ctx, {s.bytes, s.limit, int64_t(instances.size()), most, s.entries, most, upInt(ctx, UPI_MaxFontItem)});
}

void glyphCacheRegister() {
    VmSubsystemTable& t = vmSubsystems();
    t.fontCacheInit = fontCacheInit;
    t.fontCachePurge = fontCachePurge;
    // Reached only through this table. Whoever frees glyph blocks elsewhere has to call it first,
    // or the chains would keep pointing at the freed memory.
    t.fontCacheForgetBlock = forgetBlock;
    t.fontReleaseCaches = fontReleaseCaches;
    t.fontPageRelease = glyphCachePageRelease;
    vmRegisterOperator(SN_setcachelimit, opSetcachelimit);
    vmRegisterOperator(SN_setcacheparams, opSetcacheparams);
    vmRegisterOperator(SN_currentcacheparams, opCurrentcacheparams);
    vmRegisterOperator(SN_cachestatus, opCachestatus);
}
