// Balanced keyed trees written as PDF name and number trees, the page tree
// of six kids a node, and the page map.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "distprivate.h"

// Keeps sorted keys with their values, files pages by number, and maps page numbers to object
// numbers for a PDF being produced. Tree calls start at the root and go through each node's
// procedure table: a branch picks a child by its separators, a leaf holds the entries, and splits
// travel back up through parent pointers. Writing runs depth first, so a branch can refer to its
// children and merge their key limits. After a restore, distTreeDropTaken rebuilds a tree from
// what survives, using values that distTreeInsert set aside earlier. The page tree and page map
// hang off the job state and expect pages in ascending order.
struct DistTreeNode;
struct DistTreeBranch;

namespace {

// A hand-made virtual table, one instance for leaves and one for branches. Callers go through it
// without testing kind, so a new node operation needs an entry in both tables, in the same order
// as these fields.
struct NodeProcs {
    void (*destroy)(VmContext*, DistTreeNode*);
    int (*insert)(VmContext*, DistTreeNode*, VmValue, VmValue*);
    VmValue* (*lookup)(VmContext*, DistTreeNode*, VmValue);
    int (*write)(VmContext*, DistTreeNode*, DistContent*, DistObject**, VmValue*, VmValue*);
    void (*dump)(VmContext*, DistTreeNode*, int);
};

}  // namespace

// The common header of leaves and branches. It must stay the first member of both, because the
// code casts between a DistTreeNode pointer and the full node with reinterpret_cast.
struct DistTreeNode {
    const NodeProcs* procs;
    int kind;  // 0 leaf, 1 branch
    DistTreeBranch* parent;
    DistTree* tree;
    // Entries in a leaf, but separators in a branch, which has one child more than that. Loops
    // over children therefore run to i <= count.
    int count;
};

struct DistTreeLeaf {
    DistTreeNode h;
    VmValue keys[kDistTreeFanout];
    VmValue values[kDistTreeFanout];
};

// Keys under children[i] are not above separators[i], and those further right are not below it.
// The branch holds its own reference to each separator, apart from the one the leaf holds to the
// same key.
struct DistTreeBranch {
    DistTreeNode h;
    VmValue separators[kDistTreeFanout];
    DistTreeNode* children[kDistTreeFanout + 1];
};

struct DistTree {
    int keyKind;
    // Tells a full leaf to stay full when the new key lies beyond its last one, which packs the
    // leaves when keys arrive in ascending order.
    int sortedAppend;
    // When 1, the tree takes and drops references on its values. When 0 it stores them without
    // counting; keys are counted either way.
    int counted;
    int duplicates;
    DistTreeNode* root;
    // The values replacements took the place of while a save covering global VM was open, with
    // their keys (both counted): its restore brings them back. Null while there are none.
    std::vector<std::pair<VmValue, VmValue>>* replaced;
};

namespace {

void treeLeafFree(VmContext* ctx, DistTreeNode* n);
int treeLeafInsert(VmContext* ctx, DistTreeNode* n, VmValue key, VmValue* value);
VmValue* treeLeafFind(VmContext* ctx, DistTreeNode* n, VmValue key);
int treeLeafWrite(VmContext* ctx, DistTreeNode* n, DistContent* content, DistObject** out, VmValue* least,
                  VmValue* greatest);
void treeLeafDump(VmContext* ctx, DistTreeNode* n, int depth);
void treeBranchFree(VmContext* ctx, DistTreeNode* n);
int treeBranchInsert(VmContext* ctx, DistTreeNode* n, VmValue key, VmValue* value);
VmValue* treeBranchFind(VmContext* ctx, DistTreeNode* n, VmValue key);
int treeBranchWrite(VmContext* ctx, DistTreeNode* n, DistContent* content, DistObject** out, VmValue* least,
                    VmValue* greatest);
void treeBranchDump(VmContext* ctx, DistTreeNode* n, int depth);

const NodeProcs kLeafProcs = {treeLeafFree, treeLeafInsert, treeLeafFind, treeLeafWrite, treeLeafDump};
const NodeProcs kBranchProcs = {treeBranchFree, treeBranchInsert, treeBranchFind, treeBranchWrite, treeBranchDump};

// The bytes of a name or string key.
bool keyBytes(VmValue k, const uint8_t** p, size_t* n) {
    if (vmIsName(k)) {
        *p = reinterpret_cast<const uint8_t*>(nameText(k));
        *n = nameLength(k);
        return true;
    }
    if (vmIsType(k, VT_STRING)) {
        *p = vmStr(k)->chars;
        *n = size_t(vmStr(k)->h.length);
        return true;
    }
    return false;
}

// Integers and reals meet as doubles, so the keys 2 and 2.0 count as equal. A value that is
// neither counts as 0.
double keyNumber(VmValue k) {
    if (vmIsInteger(k)) return double(vmIntValue(k));
    if (vmIsReal(k)) return double(vmRealOf(k)->f);
    return 0;
}

// The one ordering used for inserting, finding and merging limits. Names and strings compare as
// unsigned bytes, and a prefix sorts first: for "AB" and "ABC" the two common bytes match, then
// length 2 < 3 gives -1. A name and a string with the same bytes are equal.
int compareKeys(const DistTree* t, VmValue a, VmValue b) {
    if (t->keyKind == DIST_TREE_NUMBERS) {
        const double x = keyNumber(a), y = keyNumber(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    const uint8_t *p = nullptr, *q = nullptr;
    size_t m = 0, n = 0;
    keyBytes(a, &p, &m);
    keyBytes(b, &q, &n);
    const size_t common = m < n ? m : n;
    // With an empty key the pointer may be null, so memcmp is skipped when there are no common
    // bytes.
    const int c = common ? std::memcmp(p, q, common) : 0;
    if (c) return c < 0 ? -1 : 1;
    return m < n ? -1 : m > n ? 1 : 0;
}

VmValue copyValue(const DistTree* t, VmValue v) {
    if (t->counted) objAddRef(v);
    return v;
}
void releaseValue(VmContext* ctx, const DistTree* t, VmValue v) {
    if (t->counted) objRelease(ctx, v);
}

// The leaf is not yet linked from anywhere: the caller puts it into a branch or makes it the root,
// and frees it if that fails.
DistTreeLeaf* newLeaf(VmContext* ctx, DistTree* t, DistTreeBranch* parent) {
    auto* l = static_cast<DistTreeLeaf*>(memAllocZero(ctx, sizeof(DistTreeLeaf)));
    if (!l) return nullptr;
    l->h = DistTreeNode{&kLeafProcs, 0, parent, t, 0};
    return l;
}
DistTreeBranch* newBranch(VmContext* ctx, DistTree* t, DistTreeBranch* parent) {
    auto* b = static_cast<DistTreeBranch*>(memAllocZero(ctx, sizeof(DistTreeBranch)));
    if (!b) return nullptr;
    b->h = DistTreeNode{&kBranchProcs, 1, parent, t, 0};
    return b;
}

int childIndex(const DistTreeBranch* b, const DistTreeNode* child) {
    for (int i = 0; i <= b->h.count; ++i)
        if (b->children[i] == child) return i;
    return -1;
}

// Puts the separator and the new child right of the old child into the old child's parent, splitting upwards.
// The separator's reference moves in. 0 when memory ran out.
int addToParent(VmContext* ctx, DistTree* t, DistTreeNode* old, VmValue separator, DistTreeNode* fresh) {
    // A null parent means the old child was the root. A new root goes above both halves, which is
    // the one place where the tree gains a level, so all leaves stay at the same depth.
    DistTreeBranch* b = old->parent;
    if (!b) {
        b = newBranch(ctx, t, nullptr);
        if (!b) return 0;
        b->separators[0] = separator;
        b->children[0] = old;
        b->children[1] = fresh;
        b->h.count = 1;
        old->parent = fresh->parent = b;
        t->root = &b->h;
        return 1;
    }
    if (b->h.count == kDistTreeFanout) {
        // Separator 29 moves up; 30-59 and children 30-60 go to a new branch.
        DistTreeBranch* right = newBranch(ctx, t, b->h.parent);
        if (!right) return 0;
        const int keep = 29;
        // This separator leaves b without a release, since its reference moves up with it. Of 60
        // separators, 29 stay, one rises and 30 go right, with 30 and 31 children.
        const VmValue up = b->separators[keep];
        for (int i = keep + 1; i < kDistTreeFanout; ++i) right->separators[i - keep - 1] = b->separators[i];
        for (int i = keep + 1; i <= kDistTreeFanout; ++i) {
            right->children[i - keep - 1] = b->children[i];
            // Moved children must point at their new branch at once: the lookup of old->parent
            // below relies on it to find the right half.
            b->children[i]->parent = right;
            b->children[i] = nullptr;
        }
        right->h.count = kDistTreeFanout - keep - 1;
        b->h.count = keep;
        if (!addToParent(ctx, t, &b->h, up, &right->h)) return 0;
        b = old->parent;  // the half that now holds the old child
    }
    const int at = childIndex(b, old);
    if (at < 0) return 0;
    // Opens a gap just right of the old child. With separators a, b, c and the old child at index
    // 1, b and c move up one, the new separator lands at 1 and the new child at 2. Both loops run
    // from the top down so that nothing is overwritten before it has moved.
    for (int i = b->h.count; i > at; --i) b->separators[i] = b->separators[i - 1];
    for (int i = b->h.count + 1; i > at + 1; --i) b->children[i] = b->children[i - 1];
    b->separators[at] = separator;
    b->children[at + 1] = fresh;
    fresh->parent = b;
    b->h.count++;
    return 1;
}

// Needs a free slot and takes over the references to key and value. The search starts at the end,
// so an ascending key is placed at once, and a key equal to existing ones goes after them.
void leafPut(DistTreeLeaf* l, VmValue key, VmValue value) {
    int at = l->h.count;
    while (at > 0 && compareKeys(l->h.tree, l->keys[at - 1], key) > 0) --at;
    for (int i = l->h.count; i > at; --i) {
        l->keys[i] = l->keys[i - 1];
        l->values[i] = l->values[i - 1];
    }
    l->keys[at] = key;
    l->values[at] = value;
    l->h.count++;
}

// Adds its own reference to the key, and to the value in a counted tree, so the caller keeps the
// ones it had. References are added only once the entry is certain to go in, which leaves nothing
// to undo on failure.
int treeLeafInsert(VmContext* ctx, DistTreeNode* n, VmValue key, VmValue* value) {
    auto* l = reinterpret_cast<DistTreeLeaf*>(n);
    DistTree* t = n->tree;
    if (l->h.count < kDistTreeFanout) {
        objAddRef(key);
        leafPut(l, key, copyValue(t, *value));
        return 1;
    }
    // The comparison is strict: a key equal to the last one gets the ordinary half split.
    const bool append = t->sortedAppend && compareKeys(t, key, l->keys[kDistTreeFanout - 1]) > 0;
    // With a fanout of 60, an append keeps all 60 entries here and starts the right leaf empty,
    // while any other insert leaves 30 on each side.
    const int stay = append ? kDistTreeFanout : kDistTreeFanout / 2;
    DistTreeLeaf* right = newLeaf(ctx, t, l->h.parent);
    if (!right) return 0;
    for (int i = stay; i < kDistTreeFanout; ++i) {
        right->keys[i - stay] = l->keys[i];
        right->values[i - stay] = l->values[i];
    }
    right->h.count = kDistTreeFanout - stay;
    l->h.count = stay;
    // The greatest key that stays becomes the separator. It needs a second reference because the
    // leaf goes on holding the same key.
    const VmValue separator = l->keys[stay - 1];
    objAddRef(separator);
    if (!addToParent(ctx, t, &l->h, separator, &right->h)) {
        // Put the leaf back together.
        for (int i = 0; i < right->h.count; ++i) {
            l->keys[stay + i] = right->keys[i];
            l->values[stay + i] = right->values[i];
        }
        l->h.count = kDistTreeFanout;
        objRelease(ctx, separator);
        memFree(ctx, right);
        return 0;
    }
    // Must agree with descend, which sends a key equal to the separator left. Otherwise a later
    // lookup would search the wrong leaf.
    DistTreeLeaf* into = compareKeys(t, key, separator) > 0 ? right : l;
    objAddRef(key);
    leafPut(into, key, copyValue(t, *value));
    return 1;
}

// Takes the first child whose separator is not below the key, or the last child if there is none.
// With separators 10 and 20, key 10 goes to child 0, 15 to child 1 and 25 to child 2.
DistTreeNode* descend(const DistTreeBranch* b, VmValue key) {
    for (int i = 0; i < b->h.count; ++i)
        if (compareKeys(b->h.tree, key, b->separators[i]) <= 0) return b->children[i];
    return b->children[b->h.count];
}

int treeBranchInsert(VmContext* ctx, DistTreeNode* n, VmValue key, VmValue* value) {
    DistTreeNode* c = descend(reinterpret_cast<DistTreeBranch*>(n), key);
    return c->procs->insert(ctx, c, key, value);
}

// Returns a pointer into the leaf itself, through which distTreeInsert replaces a value in place.
// A later insert may shift entries or split the leaf, so the pointer should not be held across
// one.
VmValue* treeLeafFind(VmContext*, DistTreeNode* n, VmValue key) {
    auto* l = reinterpret_cast<DistTreeLeaf*>(n);
    for (int i = 0; i < l->h.count; ++i)
        if (compareKeys(n->tree, l->keys[i], key) == 0) return &l->values[i];
    return nullptr;
}

VmValue* treeBranchFind(VmContext* ctx, DistTreeNode* n, VmValue key) {
    DistTreeNode* c = descend(reinterpret_cast<DistTreeBranch*>(n), key);
    return c->procs->lookup(ctx, c, key);
}

void treeLeafFree(VmContext* ctx, DistTreeNode* n) {
    auto* l = reinterpret_cast<DistTreeLeaf*>(n);
    for (int i = 0; i < l->h.count; ++i) {
        objRelease(ctx, l->keys[i]);
        releaseValue(ctx, n->tree, l->values[i]);
    }
    memFree(ctx, l);
}

// Children are destroyed through their own procedures, so this recurses through branches down to
// the leaves before the branch's memory goes.
void treeBranchFree(VmContext* ctx, DistTreeNode* n) {
    auto* b = reinterpret_cast<DistTreeBranch*>(n);
    for (int i = 0; i < b->h.count; ++i) objRelease(ctx, b->separators[i]);
    for (int i = 0; i <= b->h.count; ++i)
        if (b->children[i]) b->children[i]->procs->destroy(ctx, b->children[i]);
    memFree(ctx, b);
}

// A key as PDF writes it: a name key becomes a string of its text.
VmValue pdfKey(VmContext* ctx, VmValue k) {
    if (vmIsName(k)) {
        VmString* s = vmNewStringFrom(ctx, nameText(k), nameLength(k), 8);
        return s ? vmVal(s) : VmValue(E_VMerror);
    }
    objAddRef(k);
    return k;
}

int putLimits(VmContext* ctx, VmDict* d, VmValue least, VmValue greatest) {
    VmArray* a = vmNewArray(ctx, 2, 8);
    if (!a) return E_VMerror;
    const VmValue lo = pdfKey(ctx, least), hi = pdfKey(ctx, greatest);
    // Each key that worked is stored before the failure check, so that releasing the array is the
    // only cleanup needed for it.
    if (!vmIsCode(lo)) a->elems[0] = lo;
    if (!vmIsCode(hi)) a->elems[1] = hi;
    if (vmIsCode(lo) || vmIsCode(hi)) {
        objRelease(ctx, vmVal(a));
        return E_VMerror;
    }
    return dictPut(ctx, d, nameFromCString(ctx, "Limits"), vmVal(a));
}

int treeLeafWrite(VmContext* ctx, DistTreeNode* n, DistContent* content, DistObject** out, VmValue* least,
                  VmValue* greatest) {
    auto* l = reinterpret_cast<DistTreeLeaf*>(n);
    *out = nullptr;
    // An empty leaf produces no object and no error. The parent branch sees the null result and
    // leaves it out of its kids.
    if (l->h.count == 0) return 0;
    DistObject* o = distNewObject(ctx, content->job);
    // A root gets one entry, Names or Nums. Any other node also gets Limits, which PDF requires
    // below the root and does not want in it.
    VmDict* d = o ? distObjectDict(ctx, o, n->parent ? 2 : 1) : nullptr;
    if (!d) return E_VMerror;
    VmArray* a = vmNewArray(ctx, 2 * int64_t(l->h.count), 8);
    if (!a) return E_VMerror;
    for (int i = 0; i < l->h.count; ++i) {
        const VmValue k = pdfKey(ctx, l->keys[i]);
        if (vmIsCode(k)) {
            objRelease(ctx, vmVal(a));
            return int(k);
        }
        // Keys and values alternate in one flat array: entry 2 puts its key at element 4 and its
        // value at element 5.
        a->elems[2 * i] = k;
        // The array needs its own reference whether or not the tree counts its values, as the tree
        // still holds them.
        objAddRef(l->values[i]);
        a->elems[2 * i + 1] = l->values[i];
    }
    int e = dictPut(ctx, d, nameFromCString(ctx, n->tree->keyKind == DIST_TREE_NAMES ? "Names" : "Nums"), vmVal(a));
    *least = l->keys[0];
    *greatest = l->keys[l->h.count - 1];
    // The limits are the leaf's own keys, lent to the parent without an added reference. They stay
    // valid because the tree is not changed while it is being written.
    if (!e && n->parent) e = putLimits(ctx, d, *least, *greatest);
    if (!e) e = distWriteObject(ctx, content, o);
    if (!e) *out = o;
    return e;
}

int treeBranchWrite(VmContext* ctx, DistTreeNode* n, DistContent* content, DistObject** out, VmValue* least,
                    VmValue* greatest) {
    auto* b = reinterpret_cast<DistTreeBranch*>(n);
    *out = nullptr;
    DistObject* o = distNewObject(ctx, content->job);
    VmDict* d = o ? distObjectDict(ctx, o, n->parent ? 2 : 1) : nullptr;
    if (!d) return E_VMerror;
    VmArray* kids = vmNewArray(ctx, b->h.count + 1, 8);
    if (!kids) return E_VMerror;
    int used = 0, e = 0;
    bool any = false;
    for (int i = 0; !e && i <= b->h.count; ++i) {
        DistObject* child = nullptr;
        VmValue lo = 0, hi = 0;
        // Writes the whole subtree first, which yields the child's object for the reference and
        // its key range for this node's limits.
        e = b->children[i]->procs->write(ctx, b->children[i], content, &child, &lo, &hi);
        // An error also passes through here: the loop condition tests e and ends the loop.
        if (e || !child) continue;
        const VmValue ref = distObjectRefName(ctx, content->job, child);
        if (vmIsCode(ref)) {
            e = int(ref);
            break;
        }
        kids->elems[used++] = ref;
        // The first child written sets both limits, since the outputs hold no usable key until
        // then. After that the range only widens.
        if (!any || compareKeys(n->tree, lo, *least) < 0) *least = lo;
        if (!any || compareKeys(n->tree, hi, *greatest) > 0) *greatest = hi;
        any = true;
    }
    // The array was sized for every child, so it is cut to the number that produced an object.
    kids->h.length = used;
    // The kids array is released here only if it was never handed to dictPut; after that call this
    // function no longer touches it.
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Kids"), vmVal(kids));
    else objRelease(ctx, vmVal(kids));
    if (!e && n->parent && any) e = putLimits(ctx, d, *least, *greatest);
    if (!e) e = distWriteObject(ctx, content, o);
    if (!e) *out = o;
    return e;
}

// Shows the low 32 bits of the value word in hex, not the text or number of the key.
void printKey(VmContext* ctx, VmValue k) { osMessagef(ctx, "%lx", static_cast<unsigned long>(k & 0xFFFFFFFFu)); }

void treeLeafDump(VmContext* ctx, DistTreeNode* n, int depth) {
    auto* l = reinterpret_cast<DistTreeLeaf*>(n);
    osMessagef(ctx, "[%d] leaf: ", depth);
    for (int i = 0; i < l->h.count; ++i) {
        printKey(ctx, l->keys[i]);
        osMessagef(ctx, ", ");
    }
    osMessagef(ctx, "(%.2f%%)\n", double(l->h.count) / kDistTreeFanout * 100.0);
}

void treeBranchDump(VmContext* ctx, DistTreeNode* n, int depth) {
    auto* b = reinterpret_cast<DistTreeBranch*>(n);
    osMessagef(ctx, "[%d] branch:\n", depth);
    for (int i = 0; i <= b->h.count; ++i) {
        DistTreeNode* c = b->children[i];
        // A consistency check on the parent links, which splits depend on. A mismatch is printed
        // and the dump goes on.
        if (c->parent != b)
            osMessagef(ctx, "%lx (should be %lx)\n", static_cast<unsigned long>(uintptr_t(c->parent) & 0xFFFFFFFFu),
                       static_cast<unsigned long>(uintptr_t(b) & 0xFFFFFFFFu));
        c->procs->dump(ctx, c, depth + 1);
        if (i < b->h.count) {
            osMessagef(ctx, "[%d] ", depth);
            printKey(ctx, b->separators[i]);
            osMessagef(ctx, "\n");
        }
    }
    osMessagef(ctx, "\n");
}

}  // namespace

namespace {

// A value a replacement takes the place of, kept while a save covering global VM is open and the
// value is older than it: false when there is no such save (or no memory), and the caller lets it go.
bool keepReplaced(VmContext* ctx, DistTree* t, VmValue key, VmValue previous) {
    if (!t->counted || !distGlobalSaveOpen(ctx) || distTakenByRestore(ctx, previous)) return false;
    if (!t->replaced) t->replaced = new (std::nothrow) std::vector<std::pair<VmValue, VmValue>>;
    if (!t->replaced) return false;
    try {
        // Appended before the key gains its reference, so running out of memory here leaves the
        // counts as they were.
        t->replaced->emplace_back(key, previous);
    } catch (const std::bad_alloc&) {
        return false;
    }
    objAddRef(key);
    return true;
}

// Used when the tree is freed, and after a restore that took none of its entries. Resetting the
// pointer lets a later save start a new list.
void releaseReplaced(VmContext* ctx, DistTree* t) {
    if (!t->replaced) return;
    for (const auto& [key, value] : *t->replaced) {
        objRelease(ctx, key);
        objRelease(ctx, value);
    }
    delete t->replaced;
    t->replaced = nullptr;
}

}  // namespace

// Even an empty tree has a leaf as its root, so the other functions can use root without a null
// test.
DistTree* distTreeNew(VmContext* ctx, int keyKind, int sortedAppend, int counted, int duplicates) {
    auto* t = static_cast<DistTree*>(memAllocZero(ctx, sizeof(DistTree)));
    if (!t) return nullptr;
    *t = DistTree{keyKind, sortedAppend ? 1 : 0, counted ? 1 : 0, duplicates, nullptr, nullptr};
    DistTreeLeaf* root = newLeaf(ctx, t, nullptr);
    if (!root) {
        memFree(ctx, t);
        return nullptr;
    }
    t->root = &root->h;
    return t;
}

// Returns 1 when the value was stored. Under DIST_DUPLICATES_KEEP, 0 means the key was present and
// its first value stays; otherwise 0 means memory ran out.
int distTreeInsert(VmContext* ctx, DistTree* tree, VmValue key, VmValue* value) {
    if (tree->duplicates != DIST_DUPLICATES_ALLOWED) {
        if (VmValue* old = distTreeLookup(ctx, tree, key)) {
            if (tree->duplicates == DIST_DUPLICATES_KEEP) return 0;
            // The new value gains its reference before the old one is let go, so storing the same
            // value again cannot drop it to zero in between. The key already in the tree stays,
            // and the caller's key is not adopted.
            const VmValue previous = *old;
            *old = copyValue(tree, *value);
            if (!keepReplaced(ctx, tree, key, previous)) releaseValue(ctx, tree, previous);
            return 1;
        }
    }
    return tree->root->procs->insert(ctx, tree->root, key, value);
}

VmValue* distTreeLookup(VmContext* ctx, DistTree* tree, VmValue key) {
    return tree->root->procs->lookup(ctx, tree->root, key);
}

// For an empty tree this returns 0 and sets *root to null, so callers must test the object as well
// as the code.
int distTreeWrite(VmContext* ctx, DistTree* tree, DistContent* content, DistObject** root) {
    VmValue least = 0, greatest = 0;
    return tree->root->procs->write(ctx, tree->root, content, root, &least, &greatest);
}

void distTreeFree(VmContext* ctx, DistTree* tree) {
    if (!tree) return;
    releaseReplaced(ctx, tree);
    // The nodes go before the tree record, because freeing a leaf reads tree->counted to decide
    // whether to release its values.
    tree->root->procs->destroy(ctx, tree->root);
    memFree(ctx, tree);
}

void distTreeDump(VmContext* ctx, DistTree* tree) { tree->root->procs->dump(ctx, tree->root, 0); }

namespace {

// The leaves' entries in key order.
void collectEntries(const DistTreeNode* n, std::vector<std::pair<VmValue, VmValue>>* out) {
    if (n->kind == 0) {
        const auto* l = reinterpret_cast<const DistTreeLeaf*>(n);
        for (int i = 0; i < l->h.count; ++i) out->emplace_back(l->keys[i], l->values[i]);
        return;
    }
    const auto* b = reinterpret_cast<const DistTreeBranch*>(n);
    for (int i = 0; i <= b->h.count; ++i)
        if (b->children[i]) collectEntries(b->children[i], out);
}

}  // namespace

// May replace *tree with a different tree or with null, so callers must read the pointer again
// afterwards.
void distTreeDropTaken(VmContext* ctx, DistTree** tree) {
    DistTree* t = *tree;
    if (!t) return;
    std::vector<std::pair<VmValue, VmValue>> entries;
    collectEntries(t->root, &entries);
    const auto taken = [ctx](const std::pair<VmValue, VmValue>& e) {
        return distTakenByRestore(ctx, e.first) || distTakenByRestore(ctx, e.second);
    };
    // If a single key or value was taken, the whole tree is rebuilt, as nodes have no way to
    // remove an entry.
    if (std::any_of(entries.begin(), entries.end(), taken)) {
        // Built again from the entries that stay, a key older than the save with the value it had
        // then; without the memory for it, the whole tree goes.
        DistTree* kept = distTreeNew(ctx, t->keyKind, t->sortedAppend, t->counted, t->duplicates);
        for (auto& e : entries) {
            if (!kept) break;
            VmValue value = e.second;
            if (taken(e)) {
                // An entry whose key was itself taken did not exist before the save, so it is
                // dropped without looking for an earlier value.
                if (distTakenByRestore(ctx, e.first) || !t->replaced) continue;
                // Say A was replaced by B and then by C while the save was open. A was set aside,
                // while B, being newer than the save, was not. When C turns out to be taken, the
                // search finds A and the key gets it back.
                const auto before = std::find_if(t->replaced->begin(), t->replaced->end(), [&](const auto& r) {
                    return compareKeys(t, r.first, e.first) == 0 && !distTakenByRestore(ctx, r.second);
                });
                if (before == t->replaced->end()) continue;
                value = before->second;
            }
            if (distTreeInsert(ctx, kept, e.first, &value) != 1) {
                distTreeFree(ctx, kept);
                kept = nullptr;
            }
        }
        // The old tree may go only now: the entries and set-aside values were borrowed from it
        // until the new tree took its own references.
        distTreeFree(ctx, t);
        *tree = kept;
        return;
    }
    releaseReplaced(ctx, t);
}

// --- The page tree ----------------------------------------------------------------------------

inline constexpr int kPageFanout = 6;

// In a leaf, children counts the pages listed in pageNumbers; higher up it counts the nodes in
// kids. pages is the total for the whole subtree, which becomes the Count entry.
struct DistPageNode {
    DistObject* object;
    DistPageNode* parent;
    int32_t children;
    int32_t pages;
    DistPageNode* kids[kPageFanout];  // kids[0] null: a leaf
    int32_t pageNumbers[kPageFanout];
};

int32_t distPagesInTree(const DistState* job) { return job->pageTree ? job->pageTree->pages : 0; }

int distPageTreeAdd(VmContext* ctx, DistContent* content) {
    DistState* job = content->job;
    const int32_t n = job->pageCount;
    // Pages come one at a time: the tree stays complete from the left.
    if (n < 1 || n != (job->pageTree ? job->pageTree->pages : 0) + 1) return E_rangecheck;
    if (!job->incrementalUpdate) {
        DistObject* page = nullptr;
        const int e = distPageObject(ctx, content, n, &page);
        if (e) return e;
        if (!page) return E_VMerror;
    }
    int digits[16];
    int count = 0;
    // Writes n - 1 in base 6, lowest digit first: the path from the root, read backwards. Page 20
    // gives 19 = 3 * 6 + 1, so digits are 1 and 3: kid 3 of the root, slot 1 in that leaf. The
    // count == 0 test gives page 1 its single digit 0.
    for (uint32_t v = uint32_t(n - 1); count == 0 || v; v /= kPageFanout) digits[count++] = int(v % kPageFanout);
    bool newRoot = !job->pageTree;
    // A top digit of 1 followed by zeros means that n - 1 is a power of six and the present tree
    // is full. Page 7 gives 6, or 10 in base 6, so a new root goes above the six-page leaf; page 8
    // gives 11 and needs none.
    if (count > 1 && digits[count - 1] == 1) {
        newRoot = true;
        for (int k = 0; k < count - 1; ++k) newRoot = newRoot && digits[k] == 0;
    }
    if (newRoot) {
        auto* root = static_cast<DistPageNode*>(memAllocZero(ctx, sizeof(DistPageNode)));
        if (!root) return E_VMerror;
        if (DistPageNode* old = job->pageTree) {
            root->kids[0] = old;
            root->children = 1;
            // The new root starts with the old total, as the counting loop further down adds only
            // the page being filed.
            root->pages = old->pages;
            old->parent = root;
        }
        job->pageTree = root;
    }
    // Make the path first so that a failure leaves the counts alone.
    DistPageNode* node = job->pageTree;
    // Stops before digit 0, which selects a slot in the leaf and not a node.
    for (int k = count - 1; k >= 1; --k) {
        DistPageNode*& slot = node->kids[digits[k]];
        if (!slot) {
            slot = static_cast<DistPageNode*>(memAllocZero(ctx, sizeof(DistPageNode)));
            if (!slot) return E_VMerror;
            slot->parent = node;
            node->children++;
        }
        node = slot;
    }
    // From here on nothing can fail, so the totals of all ancestors change together with the leaf.
    for (DistPageNode* p = node->parent; p; p = p->parent) p->pages++;
    node->pageNumbers[digits[0]] = n;
    node->pages++;
    node->children++;
    return 0;
}

namespace {
int putRef(VmContext* ctx, DistState* job, VmDict* d, const char* key, DistObject* o) {
    const VmValue ref = distObjectRefName(ctx, job, o);
    if (vmIsCode(ref)) return int(ref);
    return dictPut(ctx, d, nameFromCString(ctx, key), ref);
}
}  // namespace

int distPageTreeWrite(VmContext* ctx, DistContent* content, DistPageNode* node, DistObject* pages) {
    DistState* job = content->job;
    // Set before the recursion, because each child reads node->parent->object for its own Parent
    // entry.
    node->object = pages;
    VmDict* d = distObjectDict(ctx, pages, 4);
    if (!d) return E_VMerror;
    VmArray* kids = vmNewArray(ctx, node->children, 8);
    if (!kids) return E_VMerror;
    // Inner nodes fill their kids from slot 0, so an empty first slot identifies a leaf.
    const bool leaf = node->kids[0] == nullptr;
    int e = 0;
    for (int i = 0; !e && i < node->children && i < kPageFanout; ++i) {
        DistObject* o = nullptr;
        if (!leaf) {
            o = distNewObject(ctx, job);
            if (!o) {
                e = E_VMerror;
            } else {
                distSetObjectKind(o, DIST_KIND_PAGE_ROOT);
                // Child nodes are written in full before this one, while the caller supplies the
                // object for the top node.
                e = distPageTreeWrite(ctx, content, node->kids[i], o);
            }
        } else {
            e = distPageObject(ctx, content, node->pageNumbers[i], &o);
            VmDict* pd = (!e && o) ? distObjectDict(ctx, o, 8) : nullptr;
            if (!e && !pd) e = E_VMerror;
            // Only links the page to this node; the page object is written in the last loop, once
            // the Parent entry is in and the node itself has gone out.
            if (!e) e = putRef(ctx, job, pd, "Parent", pages);
        }
        if (e) break;
        const VmValue ref = distObjectRefName(ctx, job, o);
        if (vmIsCode(ref)) e = int(ref);
        else kids->elems[i] = ref;
    }
    if (e) {
        objRelease(ctx, vmVal(kids));
        return e;
    }
    if (node->parent) e = putRef(ctx, job, d, "Parent", node->parent->object);
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Type"), nameFromCString(ctx, "Pages"));
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Count"), vmInt(node->pages));
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "Kids"), vmVal(kids));
    else objRelease(ctx, vmVal(kids));
    if (!e) e = distWriteObject(ctx, content, pages);
    for (int i = 0; !e && leaf && i < node->children; ++i) {
        DistObject* o = nullptr;
        e = distPageObject(ctx, content, node->pageNumbers[i], &o);
        if (!e && o) e = distWriteObject(ctx, content, o);
    }
    return e;
}

void distPageTreeFree(VmContext* ctx, DistPageNode* node) {
    if (!node) return;
    for (DistPageNode* k : node->kids) distPageTreeFree(ctx, k);
    memFree(ctx, node);
}

// --- The page map -----------------------------------------------------------------------------

int distPageMapSet(VmContext* ctx, DistContent* content, const DistPageMapEntry* entry) {
    DistState* job = content->job;
    for (DistPageMapBlock* b = job->pageMapFirst; b; b = b->next) {
        if (entry->page < b->firstPage || entry->page > b->lastPage) continue;
        for (int i = 0; i < b->count; ++i)
            if (b->entries[i].page == entry->page) {
                b->entries[i] = *entry;
                return 0;
            }
    }
    DistPageMapBlock* last = job->pageMapLast;
    if (last && entry->page <= last->lastPage) return E_limitcheck;
    // Blocks have a fixed size and do not move once allocated, so pointers returned by
    // distPageMapFind survive later appends.
    if (!last || last->count == kDistPageMapBlock) {
        auto* b = static_cast<DistPageMapBlock*>(memAllocZero(ctx, sizeof(DistPageMapBlock)));
        if (!b) return E_VMerror;
        b->firstPage = entry->page;
        if (last) last->next = b;
        else job->pageMapFirst = b;
        job->pageMapLast = last = b;
    }
    last->entries[last->count++] = *entry;
    // Must follow each append, since the searches skip a block by its first and last page.
    last->lastPage = entry->page;
    return 0;
}

// Being inside a block's range does not prove that a page is present, as numbers may have gaps, so
// the entries are still compared. Null means no entry.
DistPageMapEntry* distPageMapFind(DistContent* content, int32_t page) {
    for (DistPageMapBlock* b = content->job->pageMapFirst; b; b = b->next) {
        if (page < b->firstPage || page > b->lastPage) continue;
        for (int i = 0; i < b->count; ++i)
            if (b->entries[i].page == page) return &b->entries[i];
    }
    return nullptr;
}

// The reverse lookup. Blocks are ordered by page and not by object number, so none can be skipped.
// 0 means that no entry matches both number and generation.
int32_t distPageMapPageOf(DistContent* content, int32_t number, int32_t generation) {
    for (DistPageMapBlock* b = content->job->pageMapFirst; b; b = b->next)
        for (int i = 0; i < b->count; ++i)
            if (b->entries[i].number == number && b->entries[i].generation == generation) return b->entries[i].page;
    return 0;
}

void distPageMapFree(VmContext* ctx, DistState* state) {
    for (DistPageMapBlock* b = state->pageMapFirst; b;) {
        // The link is read before the block that holds it is freed.
        DistPageMapBlock* next = b->next;
        memFree(ctx, b);
        b = next;
    }
    // Both ends are cleared, so the map is empty and distPageMapSet can start it afresh.
    state->pageMapFirst = state->pageMapLast = nullptr;
}
