// Document objects made from the lists the pdfmark handling collects: the
// /Threads array and the outline tree.
#include <cmath>
#include <cstring>

#include "diststate.h"
#include "vmnames.h"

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

void distFreeRecordNodes(VmContext* ctx, DistRecordList* list) {
    for (DistRecordNode* n = list->head; n;) {
        DistRecordNode* next = n->next;
        memFree(ctx, n);
        n = next;
    }
    list->head = list->tail = nullptr;
}

namespace {

int putKey(VmContext* ctx, DistObject* o, const char* key, VmValue value) {
    VmDict* d = distObjectDict(ctx, o, 8);
    if (!d) return E_VMerror;
    return dictPut(ctx, d, nameFromCString(ctx, key), value);
}

VmValue refTo(VmContext* ctx, DistState* state, DistObject* o) { return distObjectRefName(ctx, state, o); }

}  // namespace

int distWriteThreads(VmContext* ctx, DistContent* content, VmDict* catalog) {
    DistState* state = content->job;
    int64_t count = 0;
    for (DistRecordNode* n = state->threadList.head; n; n = n->next) ++count;
    if (count == 0) return 0;
    DistObject* array = distNewObject(ctx, state);
    VmArray* a = array ? vmNewArray(ctx, count, vmAllocGlobal(ctx)) : nullptr;
    if (!a) return E_VMerror;
    array->value = vmVal(a);
    int e = 0;
    int64_t i = 0;
    for (DistRecordNode* n = state->threadList.head; !e && n; n = n->next) {
        a->elems[i++] = refTo(ctx, state, n->record);
        const VmValue first = vmIsType(n->record->value, VT_DICT)
                                  ? dictGet(ctx, vmDictOf(n->record->value), nameFromCString(ctx, "I"))
                                  : VM_EMPTY;
        DistObject* bead = nullptr;
        if (vmIsName(first) && (first & VM_EXECBIT)) e = distLookupObject(ctx, content, 0, vmLiteral(first), -1, &bead);
        if (!e && bead) e = distWriteObject(ctx, content, bead);
        if (!e) e = distWriteObject(ctx, content, n->record);
    }
    distFreeRecordNodes(ctx, &state->threadList);
    if (e) return e;
    if (catalog) e = dictPut(ctx, catalog, nameFromCString(ctx, "Threads"), refTo(ctx, state, array));
    return e ? e : distWriteObject(ctx, content, array);
}

namespace {

// One level of the outline being linked: its parent, the entries it still takes, its first and
// last children and what they make visible.
struct Level {
    DistObject* parent;
    int64_t remaining;
    DistObject* first;
    DistObject* last;
    int64_t visible;  // entries visible below the parent when it is open
    bool closed;
};

// The entry's /Count as a whole number (0 when absent); typecheck for any other value.
int countOf(VmContext* ctx, DistObject* o, int64_t* out) {
    *out = 0;
    if (!vmIsType(o->value, VT_DICT)) return 0;
    const VmValue v = dictGet(ctx, vmDictOf(o->value), nameFromCString(ctx, "Count"));
    if (v == VM_EMPTY) return 0;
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
    if (level.first) {
        e = putKey(ctx, p, "First", refTo(ctx, state, level.first));
        if (!e) e = putKey(ctx, p, "Last", refTo(ctx, state, level.last));
        if (!e) e = distWriteObject(ctx, content, level.last);  // the last child has no /Next to wait for
    }
    if (e) return e;
    if (level.visible == 0) {
        if (vmIsType(p->value, VT_DICT)) dictUndef(ctx, vmDictOf(p->value), nameFromCString(ctx, "Count"));
    } else {
        const int64_t n = level.closed ? -level.visible : level.visible;
        VmValue count = 0;
        e = vmMakeInteger(ctx, n, &count);
        if (!e) e = putKey(ctx, p, "Count", count);
    }
    (void)root;
    return e;
}

}  // namespace

int distWriteOutlines(VmContext* ctx, DistContent* content) {
    DistState* state = content->job;
    if (!state->outlineList.head) return 0;
    DistObject* root = distNewObject(ctx, state);
    if (!root || !distObjectDict(ctx, root, 4)) return E_VMerror;
    int64_t total = 0;
    for (DistRecordNode* n = state->outlineList.head; n; n = n->next) ++total;
    // Levels on a stack of their own: a deep outline nests no native calls.
    Level* stack = static_cast<Level*>(memAlloc(ctx, size_t(total + 1) * sizeof(Level)));
    if (!stack) return E_VMerror;
    int64_t depth = 0;
    stack[0] = Level{root, total, nullptr, nullptr, 0, false};
    int e = 0;
    DistRecordNode* next = state->outlineList.head;
    while (!e) {
        Level& level = stack[depth];
        if (level.remaining > 0 && next) {
            DistObject* entry = next->record;
            next = next->next;
            --level.remaining;
            e = putKey(ctx, entry, "Parent", refTo(ctx, state, level.parent));
            if (!e && level.last) {
                e = putKey(ctx, level.last, "Next", refTo(ctx, state, entry));
                if (!e) e = putKey(ctx, entry, "Prev", refTo(ctx, state, level.last));
                if (!e) e = distWriteObject(ctx, content, level.last);
            }
            if (e) break;
            if (!level.first) level.first = entry;
            level.last = entry;
            ++level.visible;
            int64_t n = 0;
            e = countOf(ctx, entry, &n);
            if (e) break;
            stack[++depth] = Level{entry, n < 0 ? -n : n, nullptr, nullptr, 0, n < 0};
            continue;
        }
        // The level is complete: its parent's counts, and what it shows to the level above.
        e = closeLevel(ctx, content, level, depth == 0);
        if (e || depth == 0) break;
        const Level done = level;
        --depth;
        if (!done.closed) stack[depth].visible += done.visible;
    }
    memFree(ctx, stack);
    distFreeRecordNodes(ctx, &state->outlineList);
    if (e) return e;
    if (state->catalog) {
        VmDict* catalog = distObjectDict(ctx, state->catalog, 12);
        if (!catalog) return E_VMerror;
        e = dictPut(ctx, catalog, nameFromCString(ctx, "Outlines"), refTo(ctx, state, root));
    }
    return e ? e : distWriteObject(ctx, content, root);
}
