// Font records' glyph tables and the font operations several writers share:
// marking fonts used, freeing the records, glyph entries, the subset-prefix
// test, character collections and the predefined CMaps by level.
#include <cstdlib>
#include <cstring>

#include "distprivate.h"

namespace {

// Bounds-checked access to the records. An index outside 0 to fontCount - 1 gives null, and a slot
// inside the range can hold null too, so callers test the result in both cases.
DistFont* fontAt(DistState* job, int32_t index) {
    if (index < 0 || index >= job->fontCount) return nullptr;
    return job->fonts[index];
}

// The count must not be zero, since the modulo would divide by it. Callers test bucketCount first.
uint64_t bucketOf(VmValue key, uint64_t count) { return uint64_t(key) % count; }

bool matches(const DistGlyphNode* g, VmValue glyphKey, VmValue fontKey) {
    return g->glyphKey == glyphKey && g->fontKey == fontKey;
}

// The root of a record's merge chain. Chains are expected to be short and acyclic; a bound keeps a
// broken one from looping.
DistFont* mergeRoot(DistContent* content, DistFont* font) {
    // The guard allows fontCount + 1 steps. An acyclic chain over three records needs two at most,
    // so the bound cuts off nothing but a cycle. A parent index that leads to no record ends the
    // walk at the last record reached.
    for (int32_t guard = 0; font->mergeParent >= 0 && guard <= content->job->fontCount; ++guard) {
        DistFont* up = fontAt(content->job, font->mergeParent);
        if (!up) break;
        font = up;
    }
    return font;
}

}  // namespace

// Looks up the glyph with both keys equal. Only the low byte of followRoot counts, so 0x100
// behaves like 0 and the search stays in the given record. The node returned still belongs to the
// record's list.
DistGlyphNode* distFontFindGlyph(DistContent* content, DistFont* font, VmValue glyphKey, VmValue fontKey,
                                 int followRoot) {
    if (!font) return nullptr;
    if (followRoot & 0xFF) font = mergeRoot(content, font);
    const DistGlyphHash& t = font->glyphTable;
    // A bucket count above zero makes the hash authoritative: a miss there is final and the list
    // is not tried. A node appended to the list but not inserted in the hash is therefore not
    // found by this path.
    if (t.bucketCount) {
        if (!t.buckets) return nullptr;
        for (DistGlyphCell* c = t.buckets[bucketOf(glyphKey, t.bucketCount)]; c; c = c->next)
            if (matches(c->node, glyphKey, fontKey)) return c->node;
        return nullptr;
    }
    // Records whose table has no buckets are searched along the list, from the oldest node on.
    for (DistGlyphNode* g = font->glyphs; g; g = g->next)
        if (matches(g, glyphKey, fontKey)) return g;
    return nullptr;
}

DistGlyphNode* distFontFindGlyphOfKey(DistContent* content, DistFont* font, VmValue glyphKey, int followRoot) {
    if (!font) return nullptr;
    if (followRoot & 0xFF) font = mergeRoot(content, font);
    // The type tested is the root's when followRoot asked for it. The root is already resolved
    // here, so the inner call passes 0, and it looks for nodes whose fontKey is 0. Type 3 nodes
    // are matched by glyph key alone, whatever their fontKey.
    if (font->fontType != 3) return distFontFindGlyph(content, font, glyphKey, 0, 0);
    // The hash keeps the newest node of a key first: the list gives the first.
    for (DistGlyphNode* g = font->glyphs; g; g = g->next)
        if (g->glyphKey == glyphKey) return g;
    return nullptr;
}

// Makes a node and appends it to the record's list. It does not enter the hash; that takes a
// separate distGlyphHashInsert. Null means either a negative length or no memory.
DistGlyphNode* distFontNewGlyph(VmContext* ctx, DistFont* font, int32_t charstringLength) {
    if (charstringLength < 0) return nullptr;
    // Node and charstring share one block, with the charstring bytes after the node, so one
    // memFree releases both.
    auto* g = static_cast<DistGlyphNode*>(memAllocZero(ctx, sizeof(DistGlyphNode) + size_t(charstringLength)));
    if (!g) return nullptr;
    g->charstringLength = charstringLength;
    // Zero would be a valid index, so -1 marks the glyph as having none yet.
    g->glyphIndex = -1;
    g->description = VM_EMPTY;
    // distFreeGlyph releases unicode unless it is VM_EMPTY, so this must be set before the node
    // can be freed.
    g->unicode = VM_EMPTY;
    g->code = VM_EMPTY;
    // Appending at the tail keeps creation order, on which distFontFindGlyphOfKey relies to return
    // the first node of a key. The cost grows with the length of the list.
    DistGlyphNode** tail = &font->glyphs;
    while (*tail) tail = &(*tail)->next;
    *tail = g;
    return g;
}

// Prepares a table: 0 buckets leaves it disabled and lookups use the list, a positive number gives
// a table of that fixed size, and a negative one starts at 256 buckets and grows. The previous
// contents are overwritten, not freed, so a table in use must go through distGlyphHashFree first.
int distGlyphHashInit(VmContext* ctx, DistGlyphHash* table, int64_t buckets) {
    *table = DistGlyphHash{0, nullptr, 0, 0};
    if (buckets == 0) return 0;
    uint64_t count = buckets < 0 ? 256 : uint64_t(buckets);
    // The limit of 16777216 buckets is tested before the size reaches the allocator.
    if (count > (uint64_t(1) << 24)) return E_limitcheck;
    table->buckets = static_cast<DistGlyphCell**>(memCalloc(ctx, size_t(count), sizeof(DistGlyphCell*)));
    if (!table->buckets) return E_VMerror;
    table->bucketCount = count;
    if (buckets < 0) table->flags = DIST_GLYPHHASH_GROW;
    return 0;
}

// Frees the cells and the bucket array but not the nodes, which belong to the record's list. The
// table ends up disabled, with the grow flag gone as well.
void distGlyphHashFree(VmContext* ctx, DistGlyphHash* table) {
    if (table->buckets) {
        for (uint64_t b = 0; b < table->bucketCount; ++b)
            for (DistGlyphCell* c = table->buckets[b]; c;) {
                // The link is read before its cell is freed.
                DistGlyphCell* next = c->next;
                memFree(ctx, c);
                c = next;
            }
        memFree(ctx, table->buckets);
    }
    *table = DistGlyphHash{0, nullptr, 0, 0};
}

// Adds a cell for the node at the head of its bucket. A disabled table accepts the call and does
// nothing, so callers need not ask which kind they have. Duplicates are not looked for: inserting
// a node twice makes two cells.
int distGlyphHashInsert(VmContext* ctx, DistGlyphHash* table, DistGlyphNode* node) {
    if (!table->bucketCount) return 0;
    if (!table->buckets) return E_VMerror;
    auto* cell = static_cast<DistGlyphCell*>(memAlloc(ctx, sizeof(DistGlyphCell)));
    if (!cell) return E_VMerror;
    DistGlyphCell*& head = table->buckets[bucketOf(node->glyphKey, table->bucketCount)];
    *cell = DistGlyphCell{node, head};
    head = cell;
    table->entryCount++;
    if (!(table->flags & DIST_GLYPHHASH_GROW)) return 0;
    // One bucket for about four entries, in steps of 256. With 1023 entries this is (255 + 256) /
    // 256 * 256 = 256, and with 1024 it is (256 + 256) / 256 * 256 = 512, so a table of 256 first
    // grows at entry 1024.
    const uint64_t wanted = (table->entryCount / 4 + 256) / 256 * 256;
    if (wanted <= table->bucketCount) return 0;
    auto* fresh = static_cast<DistGlyphCell**>(memCalloc(ctx, size_t(wanted), sizeof(DistGlyphCell*)));
    if (!fresh) return E_VMerror;
    for (uint64_t b = 0; b < table->bucketCount; ++b)
        for (DistGlyphCell* c = table->buckets[b]; c;) {
            DistGlyphCell* next = c->next;
            // The bucket depends on the count, so every cell is placed anew. The cells themselves
            // are relinked, not reallocated, which leaves the bucket array as the one allocation
            // that can fail.
            DistGlyphCell*& to = fresh[bucketOf(c->node->glyphKey, wanted)];
            c->next = to;
            to = c;
            c = next;
        }
    memFree(ctx, table->buckets);
    table->buckets = fresh;
    table->bucketCount = wanted;
    return 0;
}

// Takes out the cell that points to this very node; another node with equal keys stays. The node's
// glyphKey must be what it was at insertion, or the wrong bucket is searched and the result is
// E_undefined. The node is not freed and the table does not shrink.
int distGlyphHashRemove(VmContext* ctx, DistGlyphHash* table, DistGlyphNode* node) {
    if (!table->bucketCount || !table->buckets) return 0;
    for (DistGlyphCell** p = &table->buckets[bucketOf(node->glyphKey, table->bucketCount)]; *p; p = &(*p)->next) {
        if ((*p)->node != node) continue;
        DistGlyphCell* gone = *p;
        *p = gone->next;
        memFree(ctx, gone);
        table->entryCount--;
        return 0;
    }
    return E_undefined;
}

// Frees the node and its counted unicode value. It unlinks nothing, so the node has to be out of
// the list and the hash beforehand.
void distFreeGlyph(VmContext* ctx, DistGlyphNode* node) {
    if (!node) return;
    if (node->unicode != VM_EMPTY) objRelease(ctx, node->unicode);
    memFree(ctx, node);
}

namespace {

// Marks the record and what it depends on; visited guards against cycles in the dependency lists.
int markUsed(VmContext* ctx, DistContent* content, int32_t index, uint8_t* visited) {
    DistState* job = content->job;
    DistFont* f = fontAt(job, index);
    if (!f) return E_rangecheck;
    if (visited[index]) return 0;
    // Set before the recursion below, so that two records depending on each other end here on the
    // second visit.
    visited[index] = 1;
    // The type, CMap and CID tests look at the parent when there is one, while the flag and the
    // dictionary entry go to the record itself.
    DistFont* base = f->parentIndex >= 0 ? fontAt(job, f->parentIndex) : f;
    if (!base) base = f;
    // A type 0 font without a CMap name and with the embed flag is passed over: neither it nor its
    // dependencies are marked from here.
    if (base->fontType == 0 && base->cmapName == VM_EMPTY && (base->captureFlags & DIST_FONT_EMBED)) return 0;
    f->captureFlags |= DIST_FONT_USED;
    if (content->usedFonts && vmIsName(f->fontKey)) {
        // The dictionary maps the literal font name to the same name made executable.
        const int e = dictPut(ctx, content->usedFonts, vmLiteral(f->fontKey), vmLiteral(f->fontKey) | VM_EXECBIT);
        if (e) return e;
    }
    for (DistFontDependency* d = f->dependencies; d; d = d->next)
        if (d->index != index)
            if (int e = markUsed(ctx, content, d->index, visited)) return e;
    // For a CID font the relation is also followed backwards: the composite records that name this
    // one as their descendant become used too.
    if (base->fontKindFlags & DIST_FONTKIND_CID) {
        for (int32_t k = 0; k < job->fontCount; ++k) {
            DistFont* c = job->fonts[k];
            if (c && c->cmapName != VM_EMPTY && c->cmapName != VM_NULL && c->descendantIndex == index)
                if (int e = markUsed(ctx, content, k, visited)) return e;
        }
    }
    return 0;
}

}  // namespace

// Marks a record and all it leads to. The range test comes first, so count is at least 1 when the
// visited bytes, one for each record, are allocated. Marks made before an error are not taken
// back.
int distMarkFontUsed(VmContext* ctx, DistContent* content, int32_t index) {
    const int32_t count = content->job->fontCount;
    if (index < 0 || index >= count) return E_rangecheck;
    auto* visited = static_cast<uint8_t*>(memAllocZero(ctx, size_t(count)));
    if (!visited) return E_VMerror;
    const int e = markUsed(ctx, content, index, visited);
    memFree(ctx, visited);
    return e;
}

void distFreeFontRecords(VmContext* ctx, DistContent* content) {
    DistState* job = content->job;
    for (int32_t k = 0; k < job->fontCount; ++k)
        if (job->fonts[k]) {
            distFreeFontRecord(ctx, job->fonts[k]);
            // The slot is cleared right after its record is freed, so no dangling pointer stays in
            // the array while the rest goes.
            job->fonts[k] = nullptr;
        }
    if (job->fonts) memFree(ctx, job->fonts);
    job->fonts = nullptr;
    job->fontCount = job->fontCapacity = 0;
    distFreeFontJob(ctx, job);
}

// Copies the entries and takes a further reference to each unicode value, so both arrays can be
// released independently. The destination's old values are overwritten without a release.
void distCopyGlyphEntries(const DistGlyphEntry* source, DistGlyphEntry* destination, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        destination[k] = source[k];
        objAddRef(destination[k].unicode);
    }
}

// For storage that holds no reference yet: a counted unicode value would be lost here, not
// released.
void distClearGlyphEntry(DistGlyphEntry* entry) { std::memset(entry, 0, sizeof *entry); }

void distReleaseGlyphEntry(VmContext* ctx, DistGlyphEntry* entry) {
    if (vmIsHeap(entry->unicode)) objRelease(ctx, entry->unicode);
    entry->unicode = 0;
}

void distFreeGlyphEntries(VmContext* ctx, DistGlyphEntry* entries, int32_t count) {
    if (!entries) return;
    for (int32_t k = 0; k < count; ++k) distReleaseGlyphEntry(ctx, &entries[k]);
    memFree(ctx, entries);
}

// True for six capitals and a plus, as in "ABCDEF+Name". A shorter string stops the loop at its
// terminator, which is no capital, so nothing past the end is read.
int distHasSubsetPrefix(const char* name) {
    if (!name) return 0;
    for (int k = 0; k < 6; ++k)
        if (name[k] < 'A' || name[k] > 'Z') return 0;
    return name[6] == '+' ? 1 : 0;
}

// Splits a name of the form registry-ordering-supplement and returns 1. On 0 the three outputs are
// untouched.
int distParseCharacterCollection(VmContext* ctx, VmValue name, VmValue* registry, VmValue* ordering,
                                 int32_t* supplement) {
    if (!vmIsName(name)) return 0;
    const char* t = nameText(name);
    const size_t n = nameLength(name);
    size_t dash[2];
    int dashes = 0;
    for (size_t k = 0; k < n; ++k)
        if (t[k] == '-') {
            if (dashes == 2) return 0;
            dash[dashes++] = k;
        }
    // Exactly two dashes with text before, between and after them. For "AB-CDE-6" the dashes are
    // at 2 and 6 and n is 8, so the ordering starts at 3 and has 6 - 2 - 1 = 3 characters.
    if (dashes != 2 || dash[0] == 0 || dash[1] == dash[0] + 1 || dash[1] + 1 >= n) return 0;
    const VmValue r = nameIntern(ctx, t, dash[0]);
    const VmValue o = nameIntern(ctx, t + dash[0] + 1, dash[1] - dash[0] - 1);
    if (vmIsCode(r) || vmIsCode(o)) return 0;
    // The supplement: optional sign and leading digits; none read as 0.
    size_t k = dash[1] + 1;
    bool negative = false;
    if (k < n && (t[k] == '+' || t[k] == '-')) negative = t[k++] == '-';
    // Accumulation stops once s reaches 100000000, so the largest value is 999999999, which fits
    // in int32_t. Text after the digits is ignored: "3x" gives 3.
    int64_t s = 0;
    while (k < n && t[k] >= '0' && t[k] <= '9' && s < 100000000) s = s * 10 + (t[k++] - '0');
    *registry = r;
    *ordering = o;
    *supplement = int32_t(negative ? -s : s);
    return 1;
}

namespace {

// Each list holds the names added at its level and ends with the null at which inList stops.
const char* const kCMaps12[] = {"GB-EUC-H", "GB-EUC-V", "GBpc-EUC-H", "B5pc-H", "B5pc-V", "ETen-B5-H", "ETen-B5-V",
                                "CNS-EUC-H", "CNS-EUC-V", "83pv-RKSJ-H", "90ms-RKSJ-H", "90ms-RKSJ-V", "90pv-RKSJ-H",
                                "Add-RKSJ-H", "Add-RKSJ-V", "Ext-RKSJ-H", "Ext-RKSJ-V", "H", "V", "KSC-EUC-H",
                                "KSC-EUC-V", "KSCms-UHC-H", "KSCms-UHC-V", "KSCpc-EUC-H", nullptr};
const char* const kCMaps13[] = {"GBpc-EUC-V", "GBK-EUC-H", "GBK-EUC-V", "UniGB-UCS2-H", "UniGB-UCS2-V", "ETenms-B5-H",
                                "ETenms-B5-V", "UniCNS-UCS2-H", "UniCNS-UCS2-V", "UniJIS-UCS2-H", "UniJIS-UCS2-V",
                                "UniJIS-UCS2-HW-H", "UniJIS-UCS2-HW-V", "90msp-RKSJ-H", "90msp-RKSJ-V", "EUC-H",
                                "EUC-V", "KSCms-UHC-HW-H", "KSCms-UHC-HW-V", "UniKS-UCS2-H", "UniKS-UCS2-V", nullptr};
const char* const kCMaps14[] = {"GBKp-EUC-H", "GBKp-EUC-V", "GBK2K-H", "GBK2K-V", "HKscs-B5-H", "HKscs-B5-V", nullptr};
const char* const kCMaps15[] = {"UniCNS-UTF16-H", "UniCNS-UTF16-V", "UniGB-UTF16-H", "UniGB-UTF16-V",
                                "UniJIS-UTF16-H", "UniJIS-UTF16-V", "UniKS-UTF16-H", "UniKS-UTF16-V", nullptr};

bool inList(const char* const* list, const char* t, size_t n) {
    // The lengths are compared first, so memcmp stays within both texts and "H" does not match
    // "HK".
    for (; *list; ++list)
        if (std::strlen(*list) == n && std::memcmp(*list, t, n) == 0) return true;
    return false;
}

}  // namespace

// Tells whether the name is predefined at the job's compatibility level. The lists add up: level
// 13 searches its own list and that of 12, so "GBK-EUC-H" is found at 13 but not at 12. A level
// outside the switch has no predefined CMaps.
int distCMapIsPredefined(DistContent* content, VmValue name) {
    if (!vmIsName(name)) return 0;
    const char* t = nameText(name);
    const size_t n = nameLength(name);
    const int level = content->job->compatLevel;
    int from;  // the newest list searched
    switch (level) {
    case 15: case 16: case 17: case 20: from = 15; break;
    case 14: from = 14; break;
    case 13: from = 13; break;
    case 12: from = 12; break;
    default: return 0;
    }
    if (from >= 15 && inList(kCMaps15, t, n)) return 1;
    if (from >= 14 && inList(kCMaps14, t, n)) return 1;
    if (from >= 13 && inList(kCMaps13, t, n)) return 1;
    return inList(kCMaps12, t, n) ? 1 : 0;
}
