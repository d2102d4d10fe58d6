// Document objects made from the lists the pdfmark handling collects: the
// /Threads array and the outline tree.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "devices.h"
#include "diststate.h"
#include "vmnames.h"

// Builds document-level objects from linked lists of collected records: the thread array, the
// outline tree, each page's annotation and bead arrays, and page thumbnails. Callers append record
// nodes here as marks arrive; a later writing call walks a list, links the records by reference
// name, writes them and frees the nodes. The nodes only point at records, so freeing a list leaves
// the objects alone. Appending depends on the tail pointer, which each function that edits a list
// therefore keeps in step with the head. The catalog and page root made here are the shared
// anchors in the job state.
int distAppendRecordNode(VmContext* ctx, DistRecordList* list, DistObject* record, int32_t page) {
    auto* node = static_cast<DistRecordNode*>(memAllocZero(ctx, sizeof(DistRecordNode)));
    if (!node) return E_VMerror;
    node->record = record;
    node->page = page;
    if (list->tail) list->tail->next = node;
    else list->head = node;
    list->tail = node;
    return 0;
}

// Walks with a pointer to the link rather than to the node, so removing the head needs no special
// case. The last node kept is remembered because the old tail may be among those freed.
void distDropTakenRecordNodes(VmContext* ctx, DistState* state, DistRecordList* list) {
    DistRecordNode* last = nullptr;
    for (DistRecordNode** at = &list->head; *at;) {
        DistRecordNode* n = *at;
        if (distObjectTakenByRestore(ctx, state, n->record)) {
            // The record is still reachable only through the node here, so its flag has to be
            // cleared before the node is freed.
            n->record->flags &= ~DIST_OBJ_DEFINED;
            *at = n->next;
            // The cursor stays where it is: the link it points at already holds the following
            // node, which is tested next.
            memFree(ctx, n);
            continue;
        }
        last = n;
        at = &n->next;
    }
    // When every node was dropped this is null, matching the null head, so the next append starts
    // a fresh list.
    list->tail = last;
}

// Frees the nodes but not the records they point at. Both ends are cleared, so the list can be
// appended to again or freed twice without harm.
void distFreeRecordNodes(VmContext* ctx, DistRecordList* list) {
    for (DistRecordNode* n = list->head; n;) {
        DistRecordNode* next = n->next;
        memFree(ctx, n);
        n = next;
    }
    list->head = list->tail = nullptr;
}

namespace {

// Sets one key in the object's dictionary. Failure to get a dictionary is reported as E_VMerror;
// other errors come from the put itself.
int putKey(VmContext* ctx, DistObject* o, const char* key, VmValue value) {
    VmDict* d = distObjectDict(ctx, o, 8);
    if (!d) return E_VMerror;
    return dictPut(ctx, d, nameFromCString(ctx, key), value);
}

// Objects are linked by reference name instead of by value, which lets parents, children and
// siblings point at each other in a circle.
VmValue refTo(VmContext* ctx, DistState* state, DistObject* o) { return distObjectRefName(ctx, state, o); }

}  // namespace

// Two passes over the list: the first counts, because the array is made at its final length, and
// the second fills it and writes each thread. With no threads nothing is created and the catalog
// is left as it was. A null catalog still gets the array written, just not entered anywhere.
int distWriteThreads(VmContext* ctx, DistContent* content, VmDict* catalog) {
    DistState* state = content->job;
    int64_t count = 0;
    for (DistRecordNode* n = state->threadList.head; n; n = n->next) ++count;
    if (count == 0) return 0;
    DistObject* array = distNewObject(ctx, state);
    VmArray* a = array ? vmNewArray(ctx, count, 8) : nullptr;
    if (!a) return E_VMerror;
    array->value = vmVal(a);
    int e = 0;
    int64_t i = 0;
    for (DistRecordNode* n = state->threadList.head; !e && n; n = n->next) {
        a->elems[i++] = refTo(ctx, state, n->record);
        // A record whose value is not a dictionary has no first bead to look for; it still takes
        // its place in the array.
        const VmValue first = vmIsType(n->record->value, VT_DICT)
                                  ? dictGet(ctx, vmDictOf(n->record->value), nameFromCString(ctx, "I"))
                                  : VM_EMPTY;
        DistObject* bead = nullptr;
        // Only an executable name is looked up as a reference to a bead object. With a literal
        // name, another type or a missing key, bead stays null and the thread is written alone.
        if (vmIsName(first) && (first & VM_EXECBIT)) e = distLookupObject(ctx, content, 0, vmLiteral(first), -1, &bead);
        if (!e && bead) e = distWriteObject(ctx, content, bead);
        if (!e) e = distWriteObject(ctx, content, n->record);
    }
    // The list is emptied before the error is looked at, so a failed run does not leave nodes for
    // a second attempt.
    distFreeRecordNodes(ctx, &state->threadList);
    if (e) return e;
    if (catalog) e = dictPut(ctx, catalog, nameFromCString(ctx, "Threads"), refTo(ctx, state, array));
    return e ? e : distWriteObject(ctx, content, array);
}

namespace {

// One level of the outline being linked: its parent, the entries it still takes, its first and
// last children and what they make visible.
struct Level {
    // The object whose /First, /Last and /Count this level supplies; for the bottom level it is
    // the outline root.
    DistObject* parent;
    // Starts as the absolute value of the parent's /Count, or as the whole number of entries for
    // the root, and drops by one for each direct child taken.
    int64_t remaining;
    DistObject* first;
    // Also the sibling still waiting for its /Next: it is written when another child arrives or
    // when the level closes.
    DistObject* last;
    int64_t visible;  // entries visible below the parent when it is open
    // Set when the parent's /Count was negative. The children are still linked and written, but
    // add nothing to the levels above.
    bool closed;
};

// The entry's /Count as a whole number (0 when absent); typecheck for any other value.
int countOf(VmContext* ctx, DistObject* o, int64_t* out) {
    *out = 0;
    if (!vmIsType(o->value, VT_DICT)) return 0;
    const VmValue v = dictGet(ctx, vmDictOf(o->value), nameFromCString(ctx, "Count"));
    if (v == VM_EMPTY) return 0;
    // A real is cut towards zero, so 2.7 counts as 2; infinities and NaN fall through to the
    // typecheck.
    if (vmIsInteger(v)) *out = vmIntValue(v);
    else if (vmIsReal(v) && std::isfinite(vmRealOf(v)->f)) *out = int64_t(vmRealOf(v)->f);
    else return E_typecheck;
    return 0;
}

// A level is done: its parent gets /First, /Last and /Count (or loses /Count), and is written
// unless it is the root.
int closeLevel(VmContext* ctx, DistContent* content, const Level& level, bool root) {
    DistState* state = content->job;
    DistObject* p = level.parent;
    int e = 0;
    // A level without children gets neither /First nor /Last, and has no last child left to write.
    if (level.first) {
        e = putKey(ctx, p, "First", refTo(ctx, state, level.first));
        if (!e) e = putKey(ctx, p, "Last", refTo(ctx, state, level.last));
        if (!e) e = distWriteObject(ctx, content, level.last);  // the last child has no /Next to wait for
    }
    if (e) return e;
    // A count of zero is expressed by having no key at all, so a /Count the job supplied is
    // removed when no child was actually found.
    if (level.visible == 0) {
        if (vmIsType(p->value, VT_DICT)) dictUndef(ctx, vmDictOf(p->value), nameFromCString(ctx, "Count"));
    } else {
        // The sign carries the open state: three visible entries give 3 under an open parent and
        // -3 under a closed one.
        const int64_t n = level.closed ? -level.visible : level.visible;
        VmValue count = 0;
        e = vmMakeInteger(ctx, n, &count);
        if (!e) e = putKey(ctx, p, "Count", count);
    }
    (void)root;
    return e;
}

// Whether a destination (an array whose first element names a page object) names a page past
// the document's last: such a page is never written.
bool pastTheLastPage(VmValue dest, int32_t pages) {
    // A missing destination or a named one is not an array and so passes as not lost.
    if (!vmIsType(dest, VT_ARRAY) || vmArr(dest)->h.length < 1) return false;
    const VmValue first = vmLiteral(objArrayGet(vmArr(dest), 0));
    if (!vmIsName(first)) return false;
    const char* text = nameText(first);
    const size_t n = nameLength(first);
    // Accepts "Page" followed by one to ten characters, all of which must be digits. Ten digits at
    // most keep the sum below well inside 64 bits.
    if (n < 5 || n > 14 || std::memcmp(text, "Page", 4) != 0) return false;
    int64_t page = 0;
    for (size_t k = 4; k < n; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        page = page * 10 + (text[k] - '0');
    }
    // With nine pages, "Page10" is past the end and "Page9" is not.
    return page > pages;
}

// An outline entry's destination (its /Dest, or the /D of its GoTo action) on a page the job never
// made is left out with a warning, not written as a reference to an object that does not exist.
void dropLostDestination(VmContext* ctx, DistState* state, DistObject* entry) {
    if (!vmIsType(entry->value, VT_DICT)) return;
    VmDict* d = vmDictOf(entry->value);
    const VmValue destKey = nameFromCString(ctx, "Dest"), actionKey = nameFromCString(ctx, "A");
    bool dropped = false;
    // The page count is compared as it stands at this call, so the outline has to be written after
    // the last page was counted; earlier, links to later pages would be dropped too.
    if (pastTheLastPage(dictGet(ctx, d, destKey), state->pageCount)) {
        dictUndef(ctx, d, destKey);
        dropped = true;
    }
    const VmValue action = dictGet(ctx, d, actionKey);
    if (vmIsType(action, VT_DICT)) {
        const VmValue dKey = nameFromCString(ctx, "D");
        if (pastTheLastPage(dictGet(ctx, vmDictOf(action), dKey), state->pageCount)) {
            // The whole action is removed, not just its /D, so the entry keeps its title and place
            // in the tree but leads nowhere.
            dictUndef(ctx, d, actionKey);
            dropped = true;
        }
    }
    // One message per entry, even if both its destination and its action were dropped.
    if (dropped) {
        static const char kText[] = "%%[ Warning: an outline entry's destination is past the last page; "
                                    "the destination is left out ]%%\n";
        // The length leaves out the terminating zero.
        osWriteMessage(ctx, kText, int32_t(sizeof kText - 1));
    }
}

}  // namespace

// Turns the flat list into a tree. Entries come in document order, each saying through /Count how
// many direct children follow it, so a stack of levels is enough to find every parent. An entry is
// written only once its /Next is known or its level has ended; by then its own level has closed
// and set its /First, /Last and /Count. The root is written last for the same reason.
int distWriteOutlines(VmContext* ctx, DistContent* content) {
    DistState* state = content->job;
    if (!state->outlineList.head) return 0;
    DistObject* root = distNewObject(ctx, state);
    if (!root || !distObjectDict(ctx, root, 4)) return E_VMerror;
    int64_t total = 0;
    for (DistRecordNode* n = state->outlineList.head; n; n = n->next) ++total;
    // Levels on a stack of their own: a deep outline nests no native calls.
    Level* stack = static_cast<Level*>(memAlloc(ctx, size_t(total + 1) * sizeof(Level)));
    // Every push takes one entry off the list, so total + 1 slots cover the deepest case: three
    // entries nested in one another use four levels with the root.
    if (!stack) return E_VMerror;
    int64_t depth = 0;
    // The root takes as many entries as there are, so those not claimed by a parent end up at the
    // top level.
    stack[0] = Level{root, total, nullptr, nullptr, 0, false};
    int e = 0;
    DistRecordNode* next = state->outlineList.head;
    while (!e) {
        Level& level = stack[depth];
        // The test on next closes levels whose /Count promised more children than the list holds;
        // their parents then get the number really found.
        if (level.remaining > 0 && next) {
            DistObject* entry = next->record;
            next = next->next;
            --level.remaining;
            // Must come before the entry is written, and that can happen as early as the next
            // sibling.
            dropLostDestination(ctx, state, entry);
            e = putKey(ctx, entry, "Parent", refTo(ctx, state, level.parent));
            // The previous sibling gets its last missing link here and can be written. A first
            // child has none, and its /Prev stays unset.
            if (!e && level.last) {
                e = putKey(ctx, level.last, "Next", refTo(ctx, state, entry));
                if (!e) e = putKey(ctx, entry, "Prev", refTo(ctx, state, level.last));
                if (!e) e = distWriteObject(ctx, content, level.last);
            }
            if (e) break;
            if (!level.first) level.first = entry;
            level.last = entry;
            // Each child counts once for itself; what it shows below it is added when its own
            // level closes.
            ++level.visible;
            int64_t n = 0;
            e = countOf(ctx, entry, &n);
            if (e) break;
            // Pushed even for an entry without children. That level closes on the next turn with
            // nothing visible, which takes a /Count of 0 out of the entry.
            stack[++depth] = Level{entry, n < 0 ? -n : n, nullptr, nullptr, 0, n < 0};
            continue;
        }
        // The level is complete: its parent's counts, and what it shows to the level above.
        e = closeLevel(ctx, content, level, depth == 0);
        // Closing the bottom level ends the loop, and an error in closing any level ends it too.
        if (e || depth == 0) break;
        // Copied before depth goes down, since the reference points into the stack.
        const Level done = level;
        --depth;
        // Entry A with /Count 2 and two plain children shows 2, so the root gets 1 + 2 = 3. With
        // /Count -2, A keeps -2 and the root gets 1.
        if (!done.closed) stack[depth].visible += done.visible;
    }
    memFree(ctx, stack);
    distFreeRecordNodes(ctx, &state->outlineList);
    if (e) return e;
    // Without a catalog the tree is still written, but no /Outlines key names it.
    if (state->catalog) {
        VmDict* catalog = distObjectDict(ctx, state->catalog, 12);
        if (!catalog) return E_VMerror;
        e = dictPut(ctx, catalog, nameFromCString(ctx, "Outlines"), refTo(ctx, state, root));
    }
    return e ? e : distWriteObject(ctx, content, root);
}

// Moves a value into an object of its own and replaces it with a reference name. When the settings
// do not ask for it or the value is too small, it returns 0 and the value stays direct, so callers
// must use whatever is in the variable afterwards.
int distIndirectIfCompressed(VmContext* ctx, DistContent* content, VmValue* value) {
    DistState* state = content->job;
    const DistParams* p = distParams(state);
    if (!(p->compatLevel > 14 && p->compressObjects == 2 && (p->switches & DIST_SW_OPTIMIZE))) return 0;
    const VmValue v = *value;
    // Only a dictionary with entries or an array of two or more elements is moved; a page with a
    // single annotation keeps its array inline.
    const bool worth = (vmIsType(v, VT_DICT) && vmDictOf(v)->storage->count > 0) ||
                       (vmIsType(v, VT_ARRAY) && vmArr(v)->h.length >= 2);
    if (!worth) return 0;
    DistObject* o = distNewObject(ctx, state);
    if (!o) return E_VMerror;
    o->value = v;
    const int e = distWriteObject(ctx, content, o);
    if (e) {
        o->value = VM_NULL;  // the caller keeps its value
        return e;
    }
    *value = refTo(ctx, state, o);
    return 0;
}

// Shared by annotations and beads: gives each page already begun one array of its records under
// the given key. The list is split first, so that later calls find only what is still waiting.
// With 3 pages begun and nodes for pages 2, 5, 1, 2, the node for page 5 stays and the others form
// one array for page 1 and one of two elements for page 2.
int distAttachPageArrays(VmContext* ctx, DistContent* content, DistRecordList* list, const char* key) {
    DistState* state = content->job;
    const int32_t begun = state->pageCount;
    // Entries of pages not begun yet stay; the others go, page by page, in the order collected.
    DistRecordList kept{nullptr, nullptr}, taken{nullptr, nullptr};
    for (DistRecordNode* n = list->head; n;) {
        DistRecordNode* next = n->next;
        // Cut loose before it joins another list; otherwise the end of that list would run on into
        // nodes belonging to the other.
        n->next = nullptr;
        // A page number below 1 also counts as not begun and stays in the list.
        DistRecordList* to = (n->page >= 1 && n->page <= begun) ? &taken : &kept;
        if (to->tail) to->tail->next = n;
        else to->head = n;
        to->tail = n;
        n = next;
    }
    *list = kept;
    // Sorted by page, stably, so each page's entries stay in the order collected.
    std::vector<DistRecordNode*> nodes;
    for (DistRecordNode* n = taken.head; n; n = n->next) nodes.push_back(n);
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const DistRecordNode* x, const DistRecordNode* y) { return x->page < y->page; });
    int e = 0;
    for (size_t first = 0; first < nodes.size();) {
        size_t end = first;
        while (end < nodes.size() && nodes[end]->page == nodes[first]->page) ++end;
        const int32_t page = nodes[first]->page;
        // After an error the remaining groups are still stepped through, but nothing is allocated
        // or written for them.
        VmArray* a = e ? nullptr : vmNewArray(ctx, int64_t(end - first), 8);
        if (!e && !a) e = E_VMerror;
        for (size_t i = first; !e && i < end; ++i) {
            a->elems[i - first] = refTo(ctx, state, nodes[i]->record);
            e = distWriteObject(ctx, content, nodes[i]->record);
        }
        DistObject* pageObject = nullptr;
        if (!e) e = distPageObject(ctx, content, page, &pageObject);
        if (!e && !pageObject) e = E_VMerror;
        VmValue array = a ? vmVal(a) : 0;
        if (!e && vmIsType(pageObject->value, VT_DICT)) {
            e = distIndirectIfCompressed(ctx, content, &array);
            if (!e) e = dictPut(ctx, vmDictOf(pageObject->value), nameFromCString(ctx, key), array);
            // The page dictionary has the array now; clearing the local keeps it from being
            // released below.
            if (!e) array = 0;
        }
        // Reached with a value only when the array was not attached, after an error or because the
        // page's value is no dictionary.
        if (array && vmIsHeap(array)) objRelease(ctx, array);
        first = end;
    }
    // The nodes taken are freed on failure as well, so their entries are not tried again.
    distFreeRecordNodes(ctx, &taken);
    return e;
}

int distWritePageAnnots(VmContext* ctx, DistContent* content) {
    return distAttachPageArrays(ctx, content, &content->job->annotationList, "Annots");
}

int distWritePageBeads(VmContext* ctx, DistContent* content) {
    return distAttachPageArrays(ctx, content, &content->job->beadList, "B");
}

// --- Thumbnails -------------------------------------------------------------------------------

int32_t distThumbnailFactor(const DistPageRaster* raster) {
    const int64_t width = int64_t(raster->x1) - raster->x0, height = int64_t(raster->y1) - raster->y0;
    int64_t factor = 1;
    // Rounds up so that neither side exceeds 106 pixels. For 850 by 1100 the sides ask for 9 and
    // 11; the larger wins, giving 77 by 100.
    if (width > 106 || height > 106) factor = std::max((width + 105) / 106, (height + 105) / 106);
    // A smaller page is still reduced by at least 8, or by 24 with three bit planes, so it comes
    // out well below 106 pixels.
    return int32_t(std::max<int64_t>(factor, raster->planeMode == 3 ? 24 : 8));
}

// Counts the set bits in a square of size by size, taking the lowest bit of each byte as the
// leftmost. Rows 0x01 and 0x03 with firstBit 0 and size 2 give 1 + 2 = 3. Nothing is checked here:
// the caller has to keep the square inside the raster.
int32_t distCountBlockBits(const uint8_t* row, int64_t stride, int64_t firstBit, int32_t size) {
    int32_t count = 0;
    for (int32_t r = 0; r < size; ++r, row += stride)
        for (int64_t b = firstBit; b < firstBit + size; ++b) count += (row[b >> 3] >> (b & 7)) & 1;
    return count;
}

// Averages each factor by factor block into one output pixel of three bytes or one. The caller
// provides room for all of them; an empty raster gives 0 with both sizes 0.
int distThumbnailDownsample(const DistPageRaster* raster, int32_t factor, uint8_t* out, int32_t* width,
                            int32_t* height, int* colour) {
    const int64_t w = int64_t(raster->x1) - raster->x0, h = int64_t(raster->y1) - raster->y0;
    *width = *height = 0;
    *colour = raster->planeMode == 1 || raster->planeMode == 3;
    if (factor <= 0 || w <= 0 || h <= 0 || raster->stride <= 0) return 0;
    // Only whole blocks count: 850 pixels at factor 11 give 77 columns, and the last 3 pixels are
    // not read.
    const int64_t tw = w / factor, th = h / factor;
    // The rows a block reads must lie inside the stride.
    const int64_t need = raster->planeMode == 1 ? w * 4 : (w + 7) / 8;
    if (raster->stride < need) return E_rangecheck;
    const int64_t area = int64_t(factor) * factor;
    uint8_t* o = out;
    for (int64_t y = 0; y < th; ++y)
        for (int64_t x = 0; x < tw; ++x) {
            if (raster->planeMode == 1) {
                for (int c = 0; c < 3; ++c) {
                    int64_t sum = 0;
                    for (int32_t r = 0; r < factor; ++r) {
                        // Pixels are four bytes apart, of which the first three are averaged.
                        const uint8_t* row = raster->planes[0] + (y * factor + r) * raster->stride + x * factor * 4;
                        for (int32_t k = 0; k < factor; ++k) sum += row[k * 4 + c];
                    }
                    *o++ = uint8_t(std::min<int64_t>(sum / area, 255));
                }
            } else {
                for (int p = 0; p < (raster->planeMode == 3 ? 3 : 1); ++p) {
                    // The share of set bits becomes a level from 0 to 255: at factor 8, 16 of 64
                    // bits give 16 * 255 / 64 = 63.
                    const int32_t bits = distCountBlockBits(raster->planes[p] + y * factor * raster->stride,
                                                            raster->stride, x * factor, factor);
                    *o++ = uint8_t(std::min<int64_t>(int64_t(bits) * 255 / area, 255));
                }
            }
        }
    *width = int32_t(tw);
    *height = int32_t(th);
    return 0;
}

namespace {

// The current page's raster from the device chain. The query carries a block of the raster's own
// size: a page device answers the same code with its output interface into a block of one
// address, and refuses any other size, so the two answers cannot be taken for each other. A
// device that takes the code and leaves the block as it was gives an empty raster. *found is set
// when the chain gave a raster that can be read.
int queryPageRaster(VmContext* ctx, DistPageRaster* raster, bool* found) {
    *found = false;
    // The zeros are what makes an untouched block recognisable, as its width and height come out
    // as 0.
    std::memset(raster, 0, sizeof *raster);
    const int r = devControl(ctx, kDistPageRasterQuery, raster, sizeof *raster);
    // Neither answer is a failure; they mean that no raster is on offer, and the page goes without
    // a thumbnail.
    if (r == VM_NOTHANDLED || r == E_rangecheck) return 0;
    if (r) return r;
    const int64_t w = int64_t(raster->x1) - raster->x0, h = int64_t(raster->y1) - raster->y0;
    if (w <= 0 || h <= 0 || raster->stride <= 0) return 0;
    // Only mode 3 uses three separate planes; the other modes read plane 0 alone.
    const int planes = raster->planeMode == 3 ? 3 : 1;
    for (int p = 0; p < planes; ++p)
        if (!raster->planes[p]) return 0;
    *found = true;
    return 0;
}

// Reduces the raster, turns it, stores it as an image stream and notes it in the thumbnail list.
// Without a page object the image is still written and listed, but no page refers to it.
int thumbnailFromRaster(VmContext* ctx, DistContent* content, DistObject* page, int rotation,
                        const DistPageRaster* raster) {
    DistState* state = content->job;
    const int32_t factor = distThumbnailFactor(raster);
    const int64_t w = int64_t(raster->x1) - raster->x0, h = int64_t(raster->y1) - raster->y0;
    // A strip narrower than one block has no whole block to average: 5 pixels at factor 8 give
    // none, and that is no error.
    if (w / factor <= 0 || h / factor <= 0) return 0;
    // Room for three bytes a pixel whatever the mode; a grey image fills a third of it.
    const size_t bytes = size_t(w / factor) * size_t(h / factor) * 3;
    auto* pixels = static_cast<uint8_t*>(memAlloc(ctx, bytes));
    auto* turned = static_cast<uint8_t*>(memAlloc(ctx, bytes));
    int32_t tw = 0, th = 0;
    int colour = 0;
    int e = pixels && turned ? distThumbnailDownsample(raster, factor, pixels, &tw, &th, &colour) : E_VMerror;
    DistObject* image = nullptr;
    if (!e) {
        const int n = colour ? 3 : 1;
        // Brings any number of quarter turns into 0 to 3, negative ones included: -1 becomes 3 and
        // 5 becomes 1.
        rotation = ((rotation % 4) + 4) % 4;
        uint8_t* o = turned;
        const auto copy = [&](int64_t x, int64_t y) {
            std::memcpy(o, pixels + (y * tw + x) * n, size_t(n));
            o += n;
        };
        if (rotation == 0) {
            for (int64_t y = 0; y < th; ++y)
                for (int64_t x = 0; x < tw; ++x) copy(x, y);
        } else if (rotation == 1) {  // each row a column from the bottom up, columns from the left
            // For 2 columns and 3 rows the first row out is (0,2), (0,1), (0,0), so the result is
            // 3 wide and 2 high.
            for (int64_t x = 0; x < tw; ++x)
                for (int64_t y = th - 1; y >= 0; --y) copy(x, y);
        } else if (rotation == 2) {
            for (int64_t y = th - 1; y >= 0; --y)
                for (int64_t x = tw - 1; x >= 0; --x) copy(x, y);
        } else {  // each row a column from the top down, columns from the right
            for (int64_t x = tw - 1; x >= 0; --x)
                for (int64_t y = 0; y < th; ++y) copy(x, y);
        }
        image = distNewObject(ctx, state);
        if (!image || !distObjectDict(ctx, image, 7)) e = E_VMerror;
        if (!e) {
            distSetObjectKind(image, DIST_KIND_THUMBNAIL);
            image->flags |= DIST_OBJ_COMPRESS;
            if (distParams(state)->switches & DIST_SW_OPTIMIZE) image->flags |= DIST_OBJ_ASCII85;
            // Opens the data file written to next; the kind and the flags are set beforehand.
            e = distBeginStream(ctx, state, image);
        }
        if (!e) e = fileWriteBytes(ctx, image->dataFile, turned, int32_t(o - turned));
        // A quarter turn either way exchanges the sides, so /Width takes the old height.
        const bool swap = rotation == 1 || rotation == 3;
        VmDict* d = e ? nullptr : vmDictOf(image->value);
        if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Width"), vmInt(swap ? th : tw));
        if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Height"), vmInt(swap ? tw : th));
        if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "BitsPerComponent"), vmInt(8));
        if (!e)
            e = dictPut(ctx, d, nameFromCString(ctx, "ColorSpace"), nameFromCString(ctx, colour ? "DeviceRGB" : "DeviceGray"));
        if (!e) e = distWriteObject(ctx, content, image);
    }
    // Either buffer may be missing when the other allocation failed, so each is tested by itself.
    if (pixels) memFree(ctx, pixels);
    if (turned) memFree(ctx, turned);
    if (e) return e;
    if (page) {
        VmDict* pd = distObjectDict(ctx, page, 8);
        if (!pd) return E_VMerror;
        e = dictPut(ctx, pd, nameFromCString(ctx, "Thumb"), refTo(ctx, state, image));
    }
    // Listed under the current page count, also when no page object was given.
    return e ? e : distAppendRecordNode(ctx, &state->thumbnailList, image, state->pageCount);
}

}  // namespace

// Having no readable raster is a normal outcome and returns 0 with nothing made.
int distMakeThumbnail(VmContext* ctx, DistContent* content, DistObject* page, int rotation) {
    DistPageRaster raster;
    bool found = false;
    if (int e = queryPageRaster(ctx, &raster, &found)) return e;
    return found ? thumbnailFromRaster(ctx, content, page, rotation, &raster) : 0;
}

// Makes the catalog and the page tree root as a pair and registers both names. The job state gets
// the two pointers only after every step succeeded, so it does not point at an object that was
// deleted on the way out.
int distNewCatalog(VmContext* ctx, DistState* state) {
    DistObject* catalog = nullptr;
    DistObject* root = nullptr;
    int e = distNewObjectWithDict(ctx, state, &catalog, 12, nullptr);
    if (!e) {
        distSetObjectKind(catalog, DIST_KIND_CATALOG);
        e = distRegisterObjectName(ctx, state, catalog, 0, nameFromCString(ctx, "Catalog"));
    }
    if (!e) {
        root = distNewObject(ctx, state);
        if (!root) e = E_VMerror;
    }
    if (!e) {
        distSetObjectKind(root, DIST_KIND_PAGE_ROOT);
        e = distRegisterObjectName(ctx, state, root, 0, nameFromCString(ctx, "Pages"));
    }
    if (e) {
        // Neither record stays: a half-made pair would name a catalog without its page tree.
        if (root) distDeleteObject(ctx, state, root);
        if (catalog) distDeleteObject(ctx, state, catalog);
        return E_VMerror;
    }
    state->catalog = catalog;
    state->pageRoot = root;
    return 0;
}

// Looks the dictionary up on each call. A missing system dictionary or entry is E_undefined, an
// entry of another type E_typecheck, and the result is null in either case.
int distTarvikDict(VmContext* ctx, VmDict** out) {
    *out = nullptr;
    if (!ctx->g->systemdict) return E_undefined;
    const VmValue v = dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, "TarvikDict"));
    if (v == VM_EMPTY) return E_undefined;
    if (!vmIsType(v, VT_DICT)) return E_typecheck;
    *out = vmDictOf(v);
    return 0;
}
