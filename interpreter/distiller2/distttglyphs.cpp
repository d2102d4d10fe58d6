// Composite TrueType glyphs: their component records (from byte 10, while
// the previous one says more follow) are read only inside the glyph's bytes;
// a record that would pass the end ends the walk, the components found
// before it kept.
#include "distttglyphs.h"

#include <algorithm>
#include <bitset>
#include <cstring>

#include "distprivate.h"

namespace {

// The glyph being captured takes the first place in the path, so components are turned into nodes
// down to level 16 and those at level 16 are not opened further.
constexpr int kMaxDepth = 16;

// A view of glyph data held elsewhere; nothing is copied or owned. An empty glyph, such as a
// space, has found set with length 0, so test found and not length.
struct Data {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    bool found = false;
};

// Leaves *out untouched for a value that is not a string, which is why glyphData looks at found
// afterwards and not at this result.
bool stringEntry(VmValue v, Data* out) {
    if (!vmIsType(v, VT_STRING)) return false;
    out->bytes = vmStr(v)->chars;
    out->length = size_t(vmStr(v)->h.length);
    out->found = true;
    return true;
}

// The glyph data of an index; not found for an entry that is not a string.
Data glyphData(VmContext* ctx, const DistTrueTypeGlyphs* g, int32_t index) {
    Data d;
    if (index < 0) return d;
    if (vmIsType(g->glyphDirectory, VT_ARRAY)) {
        VmArray* a = vmArr(g->glyphDirectory);
        VmValue v = index < a->h.length ? objArrayGet(a, index) : VM_NULL;
        // An index past the array's end and a null entry are treated alike: both take entry 0.
        if (v == VM_NULL && a->h.length > 0) v = objArrayGet(a, 0);
        stringEntry(v, &d);
        // A non-null entry of another type ends the search as not found. When entry 0 is null too,
        // or the array is empty, the loca offsets below get their turn.
        if (d.found || v != VM_NULL) return d;
    } else if (vmIsType(g->glyphDirectory, VT_DICT)) {
        VmDict* dict = vmDictOf(g->glyphDirectory);
        VmValue v = dictGet(ctx, dict, vmInt(index));
        if (v == VM_EMPTY || v == VM_NULL) v = dictGet(ctx, dict, vmInt(0));
        stringEntry(v, &d);
        if (d.found || (v != VM_EMPTY && v != VM_NULL)) return d;
    }
    // Both offset sources hold locaCount + 1 entries, so index < locaCount also makes the read of
    // index + 1 valid.
    if ((g->loca || g->locaTable) && index < g->locaCount && g->glyf) {
        auto offset = [&](int32_t k) -> int64_t {
            if (g->loca) return g->loca[k];
            // Short entries hold half the byte offset: the bytes 01 2C are 300 and mean offset
            // 600. Long entries are widened to uint32_t before the shift, so an offset with its
            // top bit set stays positive.
            const uint8_t* e = g->locaTable + (g->locaLong ? 4 : 2) * size_t(k);
            return g->locaLong ? int64_t(uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3])
                               : 2 * int64_t(e[0] << 8 | e[1]);
        };
        const int64_t a = offset(index), z = offset(index + 1);
        // Equal offsets are a found glyph of length 0. As a <= z, checking z against glyfLength
        // bounds both ends.
        if (a >= 0 && z >= a && uint64_t(z) <= g->glyfLength) {
            d.bytes = g->glyf + a;
            d.length = size_t(z - a);
            d.found = true;
        }
    }
    return d;
}

// The first two bytes are the contour count, where -1 (FF FF) marks a composite glyph. Shorter
// data count as simple.
bool composite(const Data& d) { return d.found && d.length >= 2 && d.bytes[0] == 0xFF && d.bytes[1] == 0xFF; }

// Both index and key must match, as one root may hold nodes of the same glyph index under
// different font keys.
DistGlyphNode* findIndex(DistFont* root, int32_t index, VmValue key) {
    for (DistGlyphNode* n = root->glyphs; n; n = n->next)
        if (n->glyphIndex == index && n->fontKey == key) return n;
    return nullptr;
}

// State shared by all levels of one capture. path[0] to path[depth - 1] are the glyphs from the
// captured one down to the one being read.
struct Walk {
    VmContext* ctx;
    DistFont* record;
    DistFont* root;
    const DistTrueTypeGlyphs* glyphs;
    int32_t path[kMaxDepth + 1];
    int depth = 0;
    // Each glyph is walked once: components shared along many paths would
    // otherwise be walked once a path, exponentially many times.
    std::bitset<65536> walked;
};

// Goes depth first: a composite component is followed to its end before the next record is read.
// Returns 0 also when the data are cut short; any other result is an error that stops the whole
// walk.
int addComponents(Walk& w, const Data& glyph) {
    size_t at = 10;
    for (;;) {
        // Flags and index take 4 bytes and must be readable before the size of the record can be
        // known.
        if (at + 4 > glyph.length) return 0;
        const uint16_t flags = uint16_t(glyph.bytes[at] << 8 | glyph.bytes[at + 1]);
        const int32_t index = int32_t(glyph.bytes[at + 2] << 8 | glyph.bytes[at + 3]);
        // Two arguments follow as words (4 bytes) or bytes (2), then at most one transform of 2, 4
        // or 8 bytes. Flags 0x0029 give 4 + 4 + 2 = 10, so a record at 10 is followed by one at
        // 20.
        size_t size = 4 + ((flags & 0x0001) ? 4 : 2);
        if (flags & 0x0008) size += 2;
        else if (flags & 0x0040) size += 4;
        else if (flags & 0x0080) size += 8;
        // A record passing the end of the glyph's data ends the walk.
        if (at + size > glyph.length) return 0;
        const Data d = glyphData(w.ctx, w.glyphs, index);
        // The captured glyph is on the path but not marked in walked, so this test is what stops a
        // component that leads back to it.
        bool onPath = false;
        for (int k = 0; k < w.depth; ++k)
            if (w.path[k] == index) onPath = true;
        // The index comes from two bytes, so it always fits the 65536 bits. A component without
        // data is passed over and the next record still read.
        if (d.found && !onPath && !w.walked.test(size_t(index))) {
            w.walked.set(size_t(index));
            // Keyed as the capture keys its nodes: by glyph alone.
            const VmValue key = 0;
            // A glyph that already has a node gets no second one, but its own components are still
            // followed below.
            if (!findIndex(w.root, index, key)) {
                // One block holds the node and its copy of the glyph data, so the node does not
                // depend on the font's bytes afterwards.
                auto* n = static_cast<DistGlyphNode*>(memAllocZero(w.ctx, sizeof(DistGlyphNode) + d.length));
                if (!n) return E_VMerror;
                n->glyphKey = VM_EMPTY;
                n->fontKey = key;
                n->glyphIndex = index;
                // The glyph was reached through another glyph's data, not through a show, so there
                // are no metrics, name or code to record.
                n->advance = n->yAdvance = n->verticalAdvance = -1;
                n->verticalOrigin[0] = n->verticalOrigin[1] = -1;
                n->description = VM_EMPTY;
                n->unicode = VM_EMPTY;
                n->code = VM_EMPTY;
                n->charstringLength = int32_t(d.length);
                if (d.length) std::memcpy(distGlyphCharstring(n), d.bytes, d.length);
                // Linked before the hash insert, so the root still reaches the node if that insert
                // fails.
                n->next = w.root->glyphs;
                w.root->glyphs = n;
                if (int e = distGlyphHashInsert(w.ctx, &w.root->glyphTable, n)) return e;
            }
            if (composite(d) && w.depth < kMaxDepth) {
                w.path[w.depth++] = index;
                const int e = addComponents(w, d);
                --w.depth;
                if (e) return e;
            }
        }
        if (!(flags & 0x0020)) return 0;
        at += size;
    }
}

}  // namespace

// Adds nodes for the components, not for glyphIndex itself. A missing or simple glyph is no error
// and changes nothing; without a root the nodes go to the record.
int distCaptureGlyphComponents(VmContext* ctx, DistContent*, DistFont* record, DistFont* root,
                               const DistTrueTypeGlyphs* glyphs, int32_t glyphIndex) {
    const Data d = glyphData(ctx, glyphs, glyphIndex);
    if (!composite(d)) return 0;
    Walk w{ctx, record, root ? root : record, glyphs, {}, 0, {}};
    w.path[w.depth++] = glyphIndex;
    return addComponents(w, d);
}

// *bytes points into the font's own data and must not outlive it. When the result is false the
// outputs are null and 0.
bool distTrueTypeGlyph(VmContext* ctx, const DistTrueTypeGlyphs* glyphs, int32_t glyphIndex, const uint8_t** bytes,
                       size_t* length) {
    const Data d = glyphData(ctx, glyphs, glyphIndex);
    *bytes = d.bytes;
    *length = d.length;
    return d.found;
}

// *out is cleared first and filled after the last check, so a failure leaves no glyphs in it. Its
// glyphDirectory and loca stay unset, which sends glyphData to locaTable.
int distSfntGlyphs(const uint8_t* sfnt, size_t length, DistTrueTypeGlyphs* out) {
    *out = DistTrueTypeGlyphs{0, nullptr, 0, nullptr, 0};
    // Reads past the end give 0. Comparing length - at avoids the overflow that at + 2 could have.
    auto u16 = [&](size_t at) {
        return at <= length && length - at >= 2 ? uint32_t(sfnt[at] << 8 | sfnt[at + 1]) : 0u;
    };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    if (!sfnt || length < 12) return E_invalidfont;
    struct Table {
        size_t offset = 0, length = 0;
        bool found = false;
    } head, loca, glyf, maxp;
    // A collection is read at its first font, the one the interpreter draws (its table offsets are from
    // the start of the data).
    size_t base = 0;
    if (std::memcmp(sfnt, "ttcf", 4) == 0) {
        if (u32(8) == 0 || length < 16) return E_invalidfont;
        base = u32(12);
        if (base > length || length - base < 12) return E_invalidfont;
    }
    const uint32_t tables = u16(base + 4);
    for (uint32_t t = 0; t < tables; ++t) {
        const size_t at = base + 12 + 16 * size_t(t);
        // A directory that is cut short fails the font, while a single table lying outside the
        // data is skipped below and counts as missing.
        if (at + 16 > length) return E_invalidfont;
        const size_t offset = u32(at + 8), size = u32(at + 12);
        if (offset > length || size > length - offset) continue;
        Table* which = std::memcmp(sfnt + at, "head", 4) == 0   ? &head
                       : std::memcmp(sfnt + at, "loca", 4) == 0 ? &loca
                       : std::memcmp(sfnt + at, "glyf", 4) == 0 ? &glyf
                       : std::memcmp(sfnt + at, "maxp", 4) == 0 ? &maxp
                                                                : nullptr;
        if (which) *which = Table{offset, size, true};
    }
    if (!head.found || head.length < 54 || !loca.found || !glyf.found) return E_invalidfont;
    // Byte 50 of head tells the format of loca; any value but 1 is read as short.
    const bool longOffsets = u16(head.offset + 50) == 1;
    // Glyphs: what loca holds, at most maxp's count and the format's 65535.
    size_t glyphs = loca.length / (longOffsets ? 4 : 2);
    // A glyph lies between two offsets, so n offsets make n - 1 glyphs: a short loca of 10 bytes
    // has 5 offsets and 4 glyphs.
    glyphs = glyphs > 0 ? glyphs - 1 : 0;
    if (maxp.found && maxp.length >= 6) glyphs = std::min<size_t>(glyphs, u16(maxp.offset + 4));
    glyphs = std::min<size_t>(glyphs, 65535);
    if (glyphs == 0) return E_invalidfont;
    out->locaTable = sfnt + loca.offset;
    out->locaLong = longOffsets ? 1 : 0;
    out->locaCount = int32_t(glyphs);
    out->glyf = sfnt + glyf.offset;
    out->glyfLength = glyf.length;
    return 0;
}
