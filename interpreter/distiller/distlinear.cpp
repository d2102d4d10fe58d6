// Linearised files: stream data staged during the job, then at its end the
// objects classified into the first page, the other pages, shared and other
// sections, numbered in file order, written into three parts (the first
// part, the hint stream, the rest) with both cross-reference tables, and the
// parts assembled with the linearisation dictionary over its reserved room.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "distiller2.h"
#include "diststate.h"
#include "vmnames.h"

namespace {

enum : uint32_t {
    kSecNone = 0,
    kSecLinDict = 2,
    kSecFirstXref = 3,
    kSecDocument = 4,
    kSecHints = 5,
    kSecFirstPage = 6,
    kSecPages = 7,
    kSecShared = 8,
    kSecOther = 9,
};
enum : uint8_t { kPartFirst = 0, kPartHints = 1, kPartMain = 2 };

constexpr int kLinDictRoom = 158;
constexpr int64_t kMaxOffset = 9999999999LL;

// Per id: the page that first reached it, and where it was written.
struct LinEntry {
    int32_t firstPage = 0;
    int64_t offset = -1;
    int64_t length = 0;
    uint8_t part = kPartMain;
};

struct LinPage {
    DistObject* page = nullptr;
    DistObject* content = nullptr;
    int32_t objects = 0;  // written directly
    int64_t length = 0;
    int64_t contentLength = 0;
    std::vector<uint32_t> shared;  // ids of the first-page and shared objects it reaches, in order met
};

struct Linear {
    std::vector<DistObject*> byId;
    std::vector<LinEntry> entries;
    std::vector<LinPage> pages;
    std::vector<uint32_t> mark;  // walk epoch per id: each object is met once per walk
    // Per id: reached from the catalog's entries other than the page tree, the outlines and those
    // read when the document opens, or from the document information: such an object is no page's
    // own, whatever pages use it.
    std::vector<uint8_t> others;
    // Per id: reached from a page after the first.
    std::vector<uint8_t> pageUsed;
    uint32_t epoch = 0;
    std::vector<DistObject*> order;  // numbering order; numbers from 1
    int32_t nextNumber = 1;
    DistObject* linDict = nullptr;
    DistObject* hints = nullptr;
    DistObject* encrypt = nullptr;
    DistObject* firstXref = nullptr;  // the cross-reference streams, with object streams on
    DistObject* mainXref = nullptr;
    int32_t mainCount = 0;  // objects of the main part
    bool streams = false;   // object streams on
    DistObject* current = nullptr;        // the object stream being filled
    std::vector<DistObject*> members;     // placed, numbered once their part's direct objects are
    int32_t firstPartMembers = 0;
    // The document-level groups of the hint tables: the outline objects, the first beads of the
    // threads, the named destinations and the page labels, each in numbering order.
    DistObject* outlines = nullptr;
    bool outlinesFirst = false;  // /PageMode /UseOutlines
    std::vector<DistObject*> outlineGroup, beadGroup, destGroup, labelGroup;
    void grow(uint32_t id) {
        if (id >= entries.size()) {
            entries.resize(id + 1);
            mark.resize(id + 1, 0);
            others.resize(id + 1, 0);
            pageUsed.resize(id + 1, 0);
            byId.resize(id + 1, nullptr);
        }
    }
};

void closeFile(VmContext* ctx, VmValue* f) {
    if (vmIsType(*f, VT_FILE)) {
        fileClose(ctx, vmFileOf(*f), 0);
        objRelease(ctx, *f);
    }
    *f = 0;
}

void freeState(VmContext* ctx, DistFileState* fs) {
    delete static_cast<Linear*>(fs->linear);
    fs->linear = nullptr;
    closeFile(ctx, &fs->stage);
}

void setSection(DistObject* o, uint32_t section) {
    o->flags = (o->flags & ~(15u << DIST_OBJ_SECTION_SHIFT)) | (section << DIST_OBJ_SECTION_SHIFT);
}

bool skippedKind(const DistObject* o) {
    const uint32_t k = distObjectKind(o);
    if (o->flags & DIST_OBJ_PAGE_TREE) return true;
    return k == DIST_KIND_PAGE || k == DIST_KIND_PAGE_ROOT || k == DIST_KIND_THUMBNAIL || k == DIST_KIND_CATALOG;
}

// The records a value refers to, in the order of array elements and dictionary slots; composites
// met again within the value are not walked twice. No native recursion.
int referencesOf(VmContext* ctx, DistContent* content, VmValue value, std::vector<DistObject*>* out) {
    out->clear();
    std::vector<VmValue> stack{value};
    std::unordered_set<const void*> seen;
    while (!stack.empty()) {
        const VmValue v = stack.back();
        stack.pop_back();
        if (vmIsName(v) && (v & VM_EXECBIT)) {
            DistObject* o = nullptr;
            const char* text = nameText(vmLiteral(v));
            if (nameLength(vmLiteral(v)) >= 5 && std::memcmp(text, "/%%!/", 5) == 0) continue;
            const int e = distLookupObject(ctx, content, 0, vmLiteral(v), -1, &o);
            if (e) return e;
            if (o) out->push_back(o);
            continue;
        }
        if (!vmIsHeap(v)) continue;
        if (vmIsType(v, VT_ARRAY)) {
            VmArray* a = vmArr(v);
            if (a->h.length > 0 && !seen.insert(a->elems).second) continue;
            for (int64_t i = a->h.length - 1; i >= 0; --i) stack.push_back(objArrayGet(a, i));
        } else if (vmIsType(v, VT_DICT)) {
            VmDictStorage* st = vmDictOf(v)->storage;
            if (!seen.insert(st).second) continue;
            for (int64_t i = int64_t(st->capacity) - 1; i >= 0; --i) {
                const VmValue k = st->keys[i];
                if (k == VM_EMPTY || k == VM_NULL) continue;
                stack.push_back(st->values[i]);
            }
        }
    }
    return 0;
}

// The named entry of a record's dictionary as a record, or null.
DistObject* entryRecord(VmContext* ctx, DistContent* content, DistObject* o, const char* key) {
    if (!o || !vmIsType(o->value, VT_DICT)) return nullptr;
    const VmValue v = dictGet(ctx, vmDictOf(o->value), nameFromCString(ctx, key));
    if (!(vmIsName(v) && (v & VM_EXECBIT))) return nullptr;
    DistObject* r = nullptr;
    distLookupObject(ctx, content, 0, vmLiteral(v), -1, &r);
    return r;
}

VmValue entryValue(VmContext* ctx, DistObject* o, const char* key) {
    if (!o || !vmIsType(o->value, VT_DICT)) return VM_EMPTY;
    return dictGet(ctx, vmDictOf(o->value), nameFromCString(ctx, key));
}

// Walks what a record reaches, depth first, calling visit(record) for each record met the first
// time in this walk (kinds that belong to no page are neither visited nor walked); visit answers
// whether to walk on from it.
template <typename Visit>
int walkFrom(VmContext* ctx, DistContent* content, Linear& L, DistObject* start, bool visitStart, Visit visit) {
    ++L.epoch;
    std::vector<DistObject*> stack{start};
    std::vector<DistObject*> refs;
    bool first = true;
    while (!stack.empty()) {
        DistObject* o = stack.back();
        stack.pop_back();
        if (o->id >= L.mark.size() || L.mark[o->id] == L.epoch) continue;
        L.mark[o->id] = L.epoch;
        const bool isStart = first;
        first = false;
        if (!isStart && skippedKind(o)) continue;
        bool on = true;
        if (!isStart || visitStart) on = visit(o);
        if (!on) continue;
        if (int e = referencesOf(ctx, content, o->value, &refs)) return e;
        for (size_t i = refs.size(); i-- > 0;) stack.push_back(refs[i]);
    }
    return 0;
}

bool memberKind(Linear& L, DistState* state, DistObject* o) {
    if (!L.streams || (o->flags & DIST_OBJ_STAGED) || o->spillFile || o->dataFile) return false;
    const uint32_t k = distObjectKind(o);
    if (k == DIST_KIND_PAGE || k == DIST_KIND_CATALOG || k == DIST_KIND_OBJSTM || k == DIST_KIND_XREFSTM ||
        k == DIST_KIND_ENCRYPT)
        return false;
    // A stream counts as one object used by all its members' users: an object of the document's
    // other entries that a page uses stays out of the streams, or a stream of those of several
    // pages would read as shared by them all.
    if (o->id < L.others.size() && L.others[o->id] && L.pageUsed[o->id]) return false;
    return o != L.linDict && o != L.hints && o != L.encrypt && o != state->catalog;
}

// Numbers a record: a direct object now, an object-stream member once its part's direct objects
// and object streams are numbered (it goes into the current object stream, a new one when full).
// objects counts the direct objects and object streams of a page.
int number(VmContext* ctx, DistState* state, Linear& L, DistObject* o, int32_t* objects = nullptr) {
    if (o->number > 0 || o->container) return 0;
    if (memberKind(L, state, o)) {
        if (!L.current || L.current->objstm->count == L.current->objstm->capacity) {
            DistObject* stm = nullptr;
            if (int e = distNewObjectStream(ctx, state, &stm)) return e;
            setSection(stm, distLinSection(o));
            L.grow(stm->id);
            L.byId[stm->id] = stm;
            stm->number = L.nextNumber++;
            L.order.push_back(stm);
            if (objects) ++*objects;
            L.current = stm;
        }
        DistObjStm* c = L.current->objstm;
        o->container = L.current;
        o->index = int16_t(c->count);
        c->members[c->count] = o;
        c->numbers[c->count] = 0;
        ++c->count;
        L.members.push_back(o);
        return 0;
    }
    o->number = L.nextNumber++;
    o->generation = 0;
    L.order.push_back(o);
    if (objects) ++*objects;
    return 0;
}

void numberMembers(Linear& L) {
    for (DistObject* o : L.members) {
        o->number = L.nextNumber++;
        o->generation = 0;
        o->container->objstm->numbers[o->index] = o->number;
    }
    L.members.clear();
    L.current = nullptr;
}

// The page table: Page1, Page2, ... while each exists, as many as the page tree counts. A page
// without /Contents inside the tree is a blank page and counts, or /N would disagree with the
// tree; records beyond it are pages a pdfmark named that were never begun. Without a count in
// the tree, the first page without /Contents ends the table.
int buildPageTable(VmContext* ctx, DistContent* content, Linear& L) {
    int64_t treeCount = -1;
    if (DistObject* catalog = content->job->catalog)
        if (DistObject* root = entryRecord(ctx, content, catalog, "Pages")) {
            const VmValue v = entryValue(ctx, root, "Count");
            if (vmIsInt(v) && vmIntOf(v) > 0) treeCount = vmIntOf(v);
        }
    for (int64_t p = 1; treeCount < 0 || p <= treeCount; ++p) {
        char name[24];
        std::snprintf(name, sizeof name, "Page%" PRId64, p);
        DistObject* page = nullptr;
        const int e = distLookupObject(ctx, content, 0, nameFromCString(ctx, name), -1, &page);
        if (e) return e;
        if (!page || (treeCount < 0 && entryValue(ctx, page, "Contents") == VM_EMPTY)) break;
        LinPage entry;
        entry.page = page;
        entry.content = entryRecord(ctx, content, page, "Contents");
        L.pages.push_back(entry);
    }
    return L.pages.empty() ? E_undefined : 0;
}

int classify(VmContext* ctx, DistContent* content, Linear& L) {
    DistState* state = content->job;
    DistObject* catalog = state->catalog;
    if (L.encrypt) setSection(L.encrypt, kSecDocument);
    if (catalog) {
        setSection(catalog, kSecDocument);
        for (const char* key : {"ViewerPreferences", "PageMode", "OpenAction", "AcroForm"})
            if (DistObject* o = entryRecord(ctx, content, catalog, key))
                if (distLinSection(o) == kSecNone) setSection(o, kSecDocument);
        // The form whole: its fields, their widgets and appearances open with the document, and are
        // no page's own objects, even those a page's annotations list.
        std::vector<DistObject*> form;
        if (int e = referencesOf(ctx, content, entryValue(ctx, catalog, "AcroForm"), &form)) return e;
        if (DistObject* o = entryRecord(ctx, content, catalog, "AcroForm")) form.assign(1, o);
        for (DistObject* start : form) {
            if (skippedKind(start)) continue;
            int e = walkFrom(ctx, content, L, start, true, [&](DistObject* o) {
                if (distLinSection(o) == kSecNone) setSection(o, kSecDocument);
                return true;
            });
            if (e) return e;
        }
        // The /Threads array (an object or direct), the threads it lists and their beads: the
        // pages' /B arrays name the beads too, but they belong to the document.
        DistObject* threads = entryRecord(ctx, content, catalog, "Threads");
        if (threads) setSection(threads, kSecDocument);
        std::vector<DistObject*> refs;
        if (int e = referencesOf(ctx, content, threads ? threads->value : entryValue(ctx, catalog, "Threads"), &refs))
            return e;
        for (DistObject* thread : refs) {
            if (distLinSection(thread) != kSecNone || skippedKind(thread)) continue;
            const int e = walkFrom(ctx, content, L, thread, true, [&](DistObject* o) {
                if (distLinSection(o) != kSecNone) return false;
                setSection(o, kSecDocument);
                return true;
            });
            if (e) return e;
        }
    }
    // What the document's other entries and its information reach. A page's object that they reach
    // too is not that page's alone: it goes with the other objects (or, used by several pages,
    // with the shared ones), as readers of the hint tables count it.
    L.others.assign(L.entries.size(), 0);
    L.pageUsed.assign(L.entries.size(), 0);
    std::vector<DistObject*> roots;
    if (catalog && vmIsType(catalog->value, VT_DICT)) {
        static const char* const kNotOthers[] = {"Type", "Pages", "Outlines", "ViewerPreferences", "PageMode",
                                                 "OpenAction", "AcroForm", "Threads"};
        VmDictStorage* st = vmDictOf(catalog->value)->storage;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue k = st->keys[i];
            if (k == VM_EMPTY || k == VM_NULL || !vmIsName(k)) continue;
            const std::string_view key(nameText(vmLiteral(k)), nameLength(vmLiteral(k)));
            if (std::find(std::begin(kNotOthers), std::end(kNotOthers), key) != std::end(kNotOthers)) continue;
            std::vector<DistObject*> refs;
            if (int e = referencesOf(ctx, content, st->values[i], &refs)) return e;
            roots.insert(roots.end(), refs.begin(), refs.end());
        }
    }
    if (state->info) roots.push_back(state->info);
    for (DistObject* root : roots) {
        if (skippedKind(root)) continue;
        const int e = walkFrom(ctx, content, L, root, true, [&](DistObject* o) {
            if (o->id >= L.others.size() || L.others[o->id]) return false;
            L.others[o->id] = 1;
            return true;
        });
        if (e) return e;
    }
    // The first page and what it reaches.
    LinPage& first = L.pages[0];
    setSection(first.page, kSecFirstPage);
    int e = walkFrom(ctx, content, L, first.page, false, [&](DistObject* o) {
        if (distLinSection(o) != kSecNone) return true;
        setSection(o, kSecFirstPage);
        L.entries[o->id].firstPage = 1;
        return true;
    });
    if (e) return e;
    // With /PageMode /UseOutlines the outlines belong with the first page.
    if (L.outlines && L.outlinesFirst) {
        e = walkFrom(ctx, content, L, L.outlines, true, [&](DistObject* o) {
            if (distLinSection(o) != kSecNone) return true;
            setSection(o, kSecFirstPage);
            L.entries[o->id].firstPage = 1;
            return true;
        });
        if (e) return e;
    }
    // Every other page: its own objects, and those two or more pages share.
    for (size_t p = 1; !e && p < L.pages.size(); ++p) {
        const int32_t pageNumber = int32_t(p + 1);
        setSection(L.pages[p].page, kSecPages);
        L.entries[L.pages[p].page->id].firstPage = pageNumber;
        e = walkFrom(ctx, content, L, L.pages[p].page, false, [&](DistObject* o) {
            const uint32_t s = distLinSection(o);
            LinEntry& x = L.entries[o->id];
            L.pageUsed[o->id] = 1;
            if (s == kSecNone) {
                setSection(o, kSecPages);
                x.firstPage = pageNumber;
            } else if (s == kSecPages && x.firstPage != pageNumber) {
                setSection(o, kSecShared);
            }
            return true;
        });
    }
    if (e) return e;
    for (DistObject* o = state->newest; o; o = o->older) {
        if (distLinSection(o) == kSecNone) setSection(o, kSecOther);
        // One page's object that the document's other entries reach is one of theirs.
        if (distLinSection(o) == kSecPages && o->id < L.others.size() && L.others[o->id] &&
            distObjectKind(o) != DIST_KIND_PAGE)
            setSection(o, kSecOther);
    }
    return 0;
}

int orderObjects(VmContext* ctx, DistContent* content, Linear& L) {
    DistState* state = content->job;
    for (DistObject* o = state->newest; o; o = o->older) {
        o->number = 0;
        o->container = nullptr;
    }
    int e = 0, failed = 0;
    const auto put = [&](DistObject* o, int32_t* objects = nullptr) {
        if (!failed) failed = number(ctx, state, L, o, objects);
    };
    // Main part: each other page's own objects, the page object first; no object stream mixes pages.
    for (size_t p = 1; !e && p < L.pages.size(); ++p) {
        const int32_t pageNumber = int32_t(p + 1);
        LinPage& page = L.pages[p];
        e = walkFrom(ctx, content, L, page.page, true, [&](DistObject* o) {
            const uint32_t s = distLinSection(o);
            if (s == kSecPages && L.entries[o->id].firstPage == pageNumber) put(o, &page.objects);
            else if (s == kSecFirstPage || s == kSecShared) page.shared.push_back(o->id);
            return true;
        });
        distShrinkObjectStream(ctx, L.current);
        L.current = nullptr;
    }
    // Then the shared objects, in the order the pages reach them.
    for (size_t p = 1; !e && p < L.pages.size(); ++p) {
        e = walkFrom(ctx, content, L, L.pages[p].page, false, [&](DistObject* o) {
            if (distLinSection(o) == kSecShared) put(o);
            return true;
        });
    }
    distShrinkObjectStream(ctx, L.current);
    L.current = nullptr;
    if (e || failed) return e ? e : failed;
    // The document-level groups, each walked from its root, each in object streams of its own: a
    // stream is one object of the hint tables, counted in one group only.
    const auto group = [&](DistObject* root, std::vector<DistObject*>* members) {
        if (!root || e || failed) return;
        distShrinkObjectStream(ctx, L.current);
        L.current = nullptr;
        e = walkFrom(ctx, content, L, root, true, [&](DistObject* o) {
            if (distLinSection(o) == kSecOther && o->number <= 0 && !o->container) {
                put(o);
                members->push_back(o);
            }
            return true;
        });
    };
    if (L.outlines && !L.outlinesFirst) group(L.outlines, &L.outlineGroup);
    DistObject* catalog = state->catalog;
    {
        DistObject* threads = entryRecord(ctx, content, catalog, "Threads");
        std::vector<DistObject*> list;
        if (!e && catalog)
            e = referencesOf(ctx, content, threads ? threads->value : entryValue(ctx, catalog, "Threads"), &list);
        // The beads are numbered with the document's objects; the group only names them.
        for (DistObject* thread : list)
            if (DistObject* bead = entryRecord(ctx, content, thread, "F")) {
                if (distLinSection(bead) == kSecOther && bead->number <= 0 && !bead->container) put(bead);
                if (distLinSection(bead) == kSecOther || distLinSection(bead) == kSecDocument)
                    L.beadGroup.push_back(bead);
            }
        if (list.empty()) L.beadGroup.clear();
    }
    DistObject* dests = entryRecord(ctx, content, entryRecord(ctx, content, catalog, "Names"), "Dests");
    if (!dests && catalog && vmIsType(entryValue(ctx, catalog, "Names"), VT_DICT)) {
        const VmValue v = dictGet(ctx, vmDictOf(entryValue(ctx, catalog, "Names")), nameFromCString(ctx, "Dests"));
        if (vmIsName(v) && (v & VM_EXECBIT)) distLookupObject(ctx, content, 0, vmLiteral(v), -1, &dests);
    }
    if (!dests) dests = entryRecord(ctx, content, catalog, "Dests");
    group(dests, &L.destGroup);
    if (state->info && distLinSection(state->info) == kSecOther) {
        distShrinkObjectStream(ctx, L.current);
        L.current = nullptr;
        put(state->info);
    }
    group(entryRecord(ctx, content, catalog, "PageLabels"), &L.labelGroup);
    distShrinkObjectStream(ctx, L.current);
    L.current = nullptr;
    if (e || failed) return e ? e : failed;
    std::vector<DistObject*> oldestFirst;
    for (DistObject* o = state->newest; o; o = o->older) oldestFirst.push_back(o);
    for (size_t i = oldestFirst.size(); i-- > 0;)
        if (distLinSection(oldestFirst[i]) == kSecOther && distObjectKind(oldestFirst[i]) != DIST_KIND_OBJSTM)
            put(oldestFirst[i]);
    if (L.mainXref) put(L.mainXref);
    if (failed) return failed;
    numberMembers(L);
    L.mainCount = L.nextNumber - 1;
    // First part: the linearisation dictionary, the catalog, the document objects, the first page.
    put(L.linDict);
    if (L.firstXref) put(L.firstXref);
    if (state->catalog) put(state->catalog);
    for (size_t i = oldestFirst.size(); i-- > 0;)
        if (distLinSection(oldestFirst[i]) == kSecDocument) put(oldestFirst[i]);
    distShrinkObjectStream(ctx, L.current);
    L.current = nullptr;
    LinPage& first = L.pages[0];
    e = walkFrom(ctx, content, L, first.page, true, [&](DistObject* o) {
        if (distLinSection(o) == kSecFirstPage) put(o, &first.objects);
        return true;
    });
    if (!e && L.outlines && L.outlinesFirst) {
        // The outlines in object streams of their own, apart from the page's.
        distShrinkObjectStream(ctx, L.current);
        L.current = nullptr;
    }
    if (!e && L.outlines && L.outlinesFirst)
        e = walkFrom(ctx, content, L, L.outlines, true, [&](DistObject* o) {
            if (distLinSection(o) == kSecFirstPage && o->number <= 0 && !o->container) {
                put(o, &first.objects);
                L.outlineGroup.push_back(o);
            }
            return true;
        });
    distShrinkObjectStream(ctx, L.current);
    L.current = nullptr;
    put(L.hints);
    if (e || failed) return e ? e : failed;
    L.firstPartMembers = int32_t(L.members.size());
    numberMembers(L);
    return 0;
}

int writeText(VmContext* ctx, VmValue file, const char* text) { return fileWriteString(ctx, file, text); }

int placeholders(VmContext* ctx, VmValue file, int32_t count) {
    static const char kRow[] = "0000000000 00000 n \n";
    int e = 0;
    for (int32_t i = 0; !e && i < count; ++i) e = fileWriteBytes(ctx, file, reinterpret_cast<const uint8_t*>(kRow), 20);
    return e;
}

// Writes the records of a section in numbering order at the part's current position.
int writeSection(VmContext* ctx, DistContent* content, Linear& L, uint32_t section, VmValue file, uint8_t part) {
    DistState* state = content->job;
    for (DistObject* o : L.order) {
        if (distLinSection(o) != section || o == L.hints || o == L.linDict || o == L.firstXref || o == L.mainXref)
            continue;
        if (DistObjStm* c = o->objstm) {
            // The members' bodies, then the index and bodies as the stream's data.
            VmValue body = 0;
            int e = distObjectStreamBody(ctx, state, o, &body);
            for (uint8_t i = 0; !e && i < c->count; ++i) {
                e = fileFlushChain(ctx, vmFileOf(body));
                c->offsets[i] = fileTell(vmFileOf(body));
                if (!e) e = distWriteObjectBody(ctx, content, body, c->members[i], 1, 1);
            }
            if (!e) e = distFinishObjectStream(ctx, content, o);
            if (e) return e;
        }
        LinEntry& x = L.entries[o->id];
        x.offset = fileTell(vmFileOf(file));
        x.part = part;
        int e = distWriteObjectBody(ctx, content, file, o, 0, 1);
        if (e) return e;
        x.length = fileTell(vmFileOf(file)) - x.offset;
    }
    return 0;
}

int idArray(VmContext* ctx, DistState* state, VmValue file) {
    if (!vmIsType(state->fileId, VT_STRING)) return 0;
    int e = writeText(ctx, file, "/ID[");
    if (!e) e = distWriteHexString(ctx, file, vmStr(state->fileId));
    if (!e) e = distWriteHexString(ctx, file, vmStr(state->fileId));
    return e ? e : writeText(ctx, file, "]\n");
}

int bitLength(uint64_t v) {
    int n = 0;
    while (v) ++n, v >>= 1;
    return n;
}

// Bits most significant first; each table item starts on a byte.
struct Bits {
    std::vector<uint8_t> bytes;
    int used = 8;
    void put(uint64_t value, int width) {
        for (int b = width - 1; b >= 0; --b) {
            if (used == 8) bytes.push_back(0), used = 0;
            if ((value >> b) & 1) bytes.back() |= uint8_t(0x80 >> used);
            ++used;
        }
    }
    void align() { used = 8; }
};

// With object streams: the cross-reference table holds every number; the main stream goes at the
// end of the main part, the first-page stream over its room in the first part.
template <typename Absolute>
int streamTables(VmContext* ctx, DistContent* content, Linear& L, VmValue preh, VmValue posth, int64_t firstXref,
                 int64_t firstRoom, int64_t mainXref, int64_t shift, Absolute absolute) {
    DistState* state = content->job;
    const int32_t lin = L.linDict->number, last = L.nextNumber - 1;
    if (state->xrefCapacity == 0 && distReserveObjectNumber(ctx, state) < 0) return E_VMerror;
    while (state->xrefLast < last)
        if (distReserveObjectNumber(ctx, state) < 0) return E_VMerror;
    L.entries[L.firstXref->id].offset = firstXref;
    L.entries[L.firstXref->id].part = kPartFirst;
    L.entries[L.mainXref->id].offset = mainXref;
    L.entries[L.mainXref->id].part = kPartMain;
    for (int32_t n = 0; n <= state->xrefLast; ++n) *distXrefEntry(state, n) = DistXrefEntry{n == 0 ? 0 : -1, 0};
    for (DistObject* o = state->newest; o; o = o->older) {
        if (o->number <= 0 || o->number > last) continue;
        DistXrefEntry* x = distXrefEntry(state, o->number);
        if (o->container) *x = DistXrefEntry{o->index, int64_t(o->container->id)};
        else *x = DistXrefEntry{absolute(o), 0};
        if (!o->container && (x->offset < 0 || x->offset > kMaxOffset)) return E_limitcheck;
    }
    VmDict* md = distObjectDict(ctx, L.mainXref, 5);
    int e = md ? distFillXrefStream(ctx, content, L.mainXref, md, 0, lin - 1) : E_VMerror;
    if (!e) e = distWriteObjectBody(ctx, content, posth, L.mainXref, 0, 1);
    char line[64];
    std::snprintf(line, sizeof line, "startxref\n%" PRId64 "\n%%%%EOF\n", firstXref);
    if (!e) e = fileWriteString(ctx, posth, line);
    if (e) return e;
    // The first-page stream names the main one and the document's records.
    VmDict* fd = distObjectDict(ctx, L.firstXref, 8);
    if (!fd) return E_VMerror;
    VmValue prev = 0;
    e = vmMakeInteger(ctx, mainXref + shift, &prev);
    if (!e) e = dictPutSysName(ctx, fd, SN_Prev, prev);
    if (!e && state->catalog) e = dictPutSysName(ctx, fd, SN_Root, distObjectRefName(ctx, state, state->catalog));
    if (!e && L.encrypt) e = dictPutSysName(ctx, fd, SN_Encrypt, distObjectRefName(ctx, state, L.encrypt));
    if (!e && state->info) e = dictPutSysName(ctx, fd, SN_Info, distObjectRefName(ctx, state, state->info));
    if (!e) e = distFillXrefStream(ctx, content, L.firstXref, fd, lin, last);
    if (e) return e;
    VmValue text = distCreateTempFile(ctx, state, "fx");
    if (vmIsCode(text)) return int(text);
    e = distWriteObjectBody(ctx, content, text, L.firstXref, 0, 1);
    if (!e) e = fileFlushChain(ctx, vmFileOf(text));
    const int64_t length = fileTell(vmFileOf(text));
    if (!e && length > firstRoom) e = E_limitcheck;  // never over the bytes after the room
    if (!e) e = fileSeek(ctx, vmFileOf(text), 0);
    if (!e) e = fileFlushChain(ctx, vmFileOf(preh));
    if (!e) e = fileSeek(ctx, vmFileOf(preh), firstXref);
    uint8_t buffer[4096];
    for (int64_t left = length; !e && left > 0;) {
        const int32_t k = int32_t(left < int64_t(sizeof buffer) ? left : int64_t(sizeof buffer));
        e = fileReadBytes(ctx, text, buffer, k);
        if (!e) e = fileWriteBytes(ctx, preh, buffer, k);
        left -= k;
    }
    if (!e) e = fileFlushChain(ctx, vmFileOf(preh));
    closeFile(ctx, &text);
    return e;
}

}  // namespace

int distLinearised(DistState* state) {
    return (distParams(state)->switches & DIST_SW_OPTIMIZE) && !(state->jobFlags & DIST_JOB_SDK_NUMBERING) ? 1 : 0;
}

int distLinStage(VmContext* ctx, DistContent* content, DistObject* object) {
    DistState* state = content->job;
    DistFileState* fs = state->file;
    if (!fs) return E_undefined;
    if (vmIsType(object->spillFile, VT_FILE)) {
        int e = distCloseStreamData(ctx, object);
        if (e) return e;
        if (!fs->stage) {
            const VmValue f = distCreateTempFile(ctx, state, "stage");
            if (vmIsCode(f)) return int(f);
            fs->stage = f;
            fs->freeLinear = freeState;
        }
        VmFile* spill = vmFileOf(object->spillFile);
        VmFile* stage = vmFileOf(fs->stage);
        const int64_t length = fileTell(spill);
        e = fileFlushChain(ctx, stage);
        const int64_t at = fileTell(stage);
        if (!e) e = fileSeek(ctx, spill, 0);
        uint8_t buffer[16384];
        for (int64_t left = length; !e && left > 0;) {
            const int32_t n = int32_t(left < int64_t(sizeof buffer) ? left : int64_t(sizeof buffer));
            e = fileReadBytes(ctx, object->spillFile, buffer, n);
            if (!e) e = fileWriteBytes(ctx, fs->stage, buffer, n);
            left -= n;
        }
        if (e) return e;
        object->stageOffset = at;
        object->stageLength = length;
        object->flags |= DIST_OBJ_STAGED;
        closeFile(ctx, &object->spillFile);
    }
    object->flags |= DIST_OBJ_WRITTEN;
    return 0;
}

namespace {
int writeLinearized(VmContext* ctx, DistContent* content);
}  // namespace

int distWriteLinearizedFile(VmContext* ctx, DistContent* content) {
    // The tables grow with the job's records: memory running out is VMerror, not an exception.
    try {
        return writeLinearized(ctx, content);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

namespace {

int writeLinearized(VmContext* ctx, DistContent* content) {
    DistState* state = content->job;
    DistFileState* fs = state->file;
    if (!fs) return E_undefined;
    Linear* made = new (std::nothrow) Linear;
    if (!made) return E_VMerror;
    if (fs->linear) freeState(ctx, fs);
    fs->linear = made;
    fs->freeLinear = freeState;
    Linear& L = *made;
    int e = buildPageTable(ctx, content, L);
    if (e) return e;
    if (!vmIsType(state->outputFile, VT_FILE)) {
        e = distOpenOutput(ctx, state, 0);
        if (e) return e;
    }
    if (distHasSecurity(ctx, state)) {
        e = distWriteEncryptDict(ctx, content, &L.encrypt);
        if (e) return e;
        if (!L.encrypt) return E_undefinedresult;
    }
    VmDict* d = nullptr;
    e = distNewObjectWithDict(ctx, state, &L.linDict, 7, &d);
    if (e) return e;
    L.linDict->flags |= DIST_OBJ_NO_ENCRYPT | DIST_OBJ_WRITTEN;
    setSection(L.linDict, kSecLinDict);
    L.hints = distNewObject(ctx, state);
    if (!L.hints) return E_VMerror;
    L.hints->flags |= DIST_OBJ_COMPRESS;
    setSection(L.hints, kSecHints);
    // Everything else is classified afresh.
    for (DistObject* o = state->newest; o; o = o->older)
        if (o != L.linDict && o != L.hints) setSection(o, kSecNone);
    const DistParams* params = distParams(state);
    L.streams = params->compatLevel > 14 && params->compressObjects == 2;
    if (L.streams) {
        for (DistObject** x : {&L.firstXref, &L.mainXref}) {
            e = distNewXrefStreamObject(ctx, state, x);
            if (e) return e;
        }
        setSection(L.firstXref, kSecFirstXref);
        setSection(L.mainXref, 11);
    }
    // The page tree belongs to no page (its root may not carry its kind): every node of it, found
    // through /Kids from the root, stays out of the page sections.
    for (DistObject* o = state->newest; o; o = o->older) o->flags &= ~DIST_OBJ_PAGE_TREE;
    {
        std::vector<DistObject*> nodes;
        if (state->pageRoot) nodes.push_back(state->pageRoot);
        if (state->catalog)
            if (DistObject* root = entryRecord(ctx, content, state->catalog, "Pages")) nodes.push_back(root);
        std::vector<DistObject*> kids;
        while (!nodes.empty()) {
            DistObject* node = nodes.back();
            nodes.pop_back();
            if (node->flags & DIST_OBJ_PAGE_TREE) continue;
            node->flags |= DIST_OBJ_PAGE_TREE;
            e = referencesOf(ctx, content, entryValue(ctx, node, "Kids"), &kids);
            if (e) return e;
            for (DistObject* kid : kids)
                if (distObjectKind(kid) != DIST_KIND_PAGE && !(kid->flags & DIST_OBJ_PAGE_TREE)) nodes.push_back(kid);
        }
    }
    L.byId.assign(state->nextId, nullptr);
    L.entries.assign(state->nextId, LinEntry{});
    L.mark.assign(state->nextId, 0);
    for (DistObject* o = state->newest; o; o = o->older)
        if (o->id < state->nextId) L.byId[o->id] = o;
    L.outlines = entryRecord(ctx, content, state->catalog, "Outlines");
    {
        const VmValue mode = entryValue(ctx, state->catalog, "PageMode");
        L.outlinesFirst = vmIsName(mode) && nameLength(vmLiteral(mode)) == 11 &&
                          std::memcmp(nameText(vmLiteral(mode)), "UseOutlines", 11) == 0;
    }
    e = classify(ctx, content, L);
    if (!e) e = orderObjects(ctx, content, L);
    if (e) return e;
    const bool firstPageFirst = (state->outputSwitches & DIST_OUT_FIRST_PAGE_FIRST) != 0;
    const int32_t linNumber = L.linDict->number, hintNumber = L.hints->number;

    // The first part: header, room for the linearisation dictionary, the first-page table and
    // trailer, the document objects (and with the switch the first page).
    VmValue preh = distCreateTempFile(ctx, state, "preh");
    if (vmIsCode(preh)) return int(preh);
    VmValue posth = 0, hints = 0;
    const auto finish = [&](int code) {
        closeFile(ctx, &preh);
        closeFile(ctx, &posth);
        closeFile(ctx, &hints);
        return code;
    };
    char line[512];
    e = distWriteHeader(ctx, state, preh);
    VmFile* first = vmFileOf(preh);
    const int64_t linOffset = fileTell(first);
    for (int i = 0; !e && i < kLinDictRoom - 1; ++i) e = writeText(ctx, preh, " ");
    if (!e) e = writeText(ctx, preh, "\n");
    const int64_t firstXref = fileTell(first);
    const int32_t lastNumber = L.nextNumber - 1;
    int64_t firstRows = 0, prevAt = 0, firstRoom = 0;
    if (L.streams) {
        // Room for the first-page cross-reference stream.
        firstRoom = int64_t(lastNumber - linNumber + 1) * 6 + 270;
        for (int64_t i = 0; !e && i < firstRoom; ++i) e = writeText(ctx, preh, " ");
        if (!e) e = writeText(ctx, preh, "\n");
    } else {
        std::snprintf(line, sizeof line, "xref\n%d %d\n", linNumber, hintNumber - linNumber + 1);
        if (!e) e = writeText(ctx, preh, line);
        firstRows = fileTell(first);
        if (!e) e = placeholders(ctx, preh, hintNumber - linNumber + 1);
        std::snprintf(line, sizeof line, "trailer\n<<\n/Size %d\n", hintNumber + 1);
        if (!e) e = writeText(ctx, preh, line);
        if (!e && state->catalog) {
            std::snprintf(line, sizeof line, "/Root %d 0 R\n", state->catalog->number);
            e = writeText(ctx, preh, line);
        }
        if (!e && L.encrypt) {
            std::snprintf(line, sizeof line, "/Encrypt %d 0 R\n", L.encrypt->number);
            e = writeText(ctx, preh, line);
        }
        if (!e && state->info && state->info->number > 0) {
            std::snprintf(line, sizeof line, "/Info %d 0 R\n", state->info->number);
            e = writeText(ctx, preh, line);
        }
        if (!e) e = fileFlushChain(ctx, first);
        prevAt = fileTell(first);
        if (!e) e = writeText(ctx, preh, "/Prev           \n");
        if (!e) e = idArray(ctx, state, preh);
        std::snprintf(line, sizeof line, ">>\nstartxref\n%" PRId64 "\n%%%%EOF\n", firstXref);
        if (!e) e = writeText(ctx, preh, line);
    }
    if (!e) e = writeSection(ctx, content, L, kSecDocument, preh, kPartFirst);
    if (!e && firstPageFirst) e = writeSection(ctx, content, L, kSecFirstPage, preh, kPartFirst);
    if (!e) e = fileFlushChain(ctx, first);
    const int64_t prehLength = fileTell(first);
    if (e) return finish(e);

    // The main part: the pages, shared and other objects, the main table and trailer.
    posth = distCreateTempFile(ctx, state, "posth");
    if (vmIsCode(posth)) return finish(int(posth));
    VmFile* main = vmFileOf(posth);
    if (!firstPageFirst) e = writeSection(ctx, content, L, kSecFirstPage, posth, kPartMain);
    for (uint32_t s : {kSecPages, kSecShared, kSecOther})
        if (!e) e = writeSection(ctx, content, L, s, posth, kPartMain);
    const int64_t mainXref = fileTell(main);
    int64_t mainRows = 0;
    if (!L.streams) {
        std::snprintf(line, sizeof line, "xref\n0 %d\n0000000000 65535 f \n", linNumber);
        if (!e) e = writeText(ctx, posth, line);
        mainRows = fileTell(main);
        if (!e) e = placeholders(ctx, posth, linNumber - 1);
        std::snprintf(line, sizeof line, "trailer\n<<\n/Size %d\n", linNumber);
        if (!e) e = writeText(ctx, posth, line);
        if (!e) e = idArray(ctx, state, posth);
        std::snprintf(line, sizeof line, ">>\nstartxref\n%" PRId64 "\n%%%%EOF\n", firstXref);
        if (!e) e = writeText(ctx, posth, line);
    }
    if (!e) e = fileFlushChain(ctx, main);
    int64_t posthLength = fileTell(main);
    if (e) return finish(e);

    // Hint values. Locations leave the hint stream out; a member stands for its object stream.
    for (LinPage& page : L.pages) {
        std::vector<uint32_t> mapped;
        ++L.epoch;
        for (uint32_t id : page.shared) {
            DistObject* o = L.byId[id];
            if (o->container) o = o->container;
            L.grow(o->id);
            if (L.mark[o->id] == L.epoch) continue;
            L.mark[o->id] = L.epoch;
            mapped.push_back(o->id);
        }
        page.shared.swap(mapped);
    }
    const auto location = [&](DistObject* o) {
        const LinEntry& x = L.entries[o->id];
        return x.part == kPartFirst ? x.offset : x.offset + prehLength;
    };
    std::vector<DistObject*> sharedObjects;  // sections 6 and 8 in file order
    for (DistObject* o : L.order)
        if (distLinSection(o) == kSecFirstPage && o != L.pages[0].page) sharedObjects.push_back(o);
    sharedObjects.insert(sharedObjects.begin(), L.pages[0].page);
    const size_t firstPageShared = sharedObjects.size();
    DistObject* firstShared = nullptr;
    for (DistObject* o : L.order)
        if (distLinSection(o) == kSecShared) {
            if (!firstShared) firstShared = o;
            sharedObjects.push_back(o);
        }
    // Each page's objects follow its page object: its length runs to the end of the last of them.
    std::vector<DistObject*> byNumber(size_t(L.nextNumber) + 1, nullptr);
    for (DistObject* o : L.order) byNumber[size_t(o->number)] = o;
    for (LinPage& page : L.pages) {
        const LinEntry& x = L.entries[page.page->id];
        const int32_t last = page.page->number + page.objects - 1;
        DistObject* end = last > 0 && last < L.nextNumber ? byNumber[size_t(last)] : nullptr;
        page.length = end ? L.entries[end->id].offset + L.entries[end->id].length - x.offset : x.length;
        page.contentLength = page.content ? L.entries[page.content->id].length : 0;
    }
    int64_t leastObjects = INT64_MAX, mostObjects = 0, leastLength = INT64_MAX, mostLength = 0;
    int64_t mostContent = 0;
    uint64_t mostShared = 0;
    for (const LinPage& page : L.pages) {
        leastObjects = std::min<int64_t>(leastObjects, page.objects);
        mostObjects = std::max<int64_t>(mostObjects, page.objects);
        leastLength = std::min(leastLength, page.length);
        mostLength = std::max(mostLength, page.length);
        mostContent = std::max(mostContent, page.contentLength);
        mostShared = std::max<uint64_t>(mostShared, page.shared.size());
    }
    const int objectBits = bitLength(uint64_t(mostObjects - leastObjects));
    const int lengthBits = std::max(bitLength(uint64_t(mostLength - leastLength)), bitLength(uint64_t(mostContent)));
    const int sharedCountBits = bitLength(mostShared);
    const int identifierBits = bitLength(sharedObjects.size() - 1);
    int64_t leastGroup = INT64_MAX, mostGroup = 0;
    for (DistObject* o : sharedObjects) {
        leastGroup = std::min(leastGroup, L.entries[o->id].length);
        mostGroup = std::max(mostGroup, L.entries[o->id].length);
    }
    const int groupBits = bitLength(uint64_t(mostGroup - leastGroup));
    Bits b;
    b.put(uint64_t(leastObjects), 32);
    b.put(uint64_t(location(L.pages[0].page)), 32);
    b.put(uint64_t(objectBits), 16);
    b.put(uint64_t(leastLength), 32);
    b.put(uint64_t(lengthBits), 16);
    b.put(0, 32);
    b.put(0, 16);
    b.put(0, 32);
    b.put(uint64_t(lengthBits), 16);
    b.put(uint64_t(sharedCountBits), 16);
    b.put(uint64_t(identifierBits), 16);
    b.put(1, 16);
    b.put(1, 16);
    for (const LinPage& page : L.pages) b.put(uint64_t(page.objects - leastObjects), objectBits);
    b.align();
    for (const LinPage& page : L.pages) b.put(uint64_t(page.length - leastLength), lengthBits);
    b.align();
    for (const LinPage& page : L.pages) b.put(page.shared.size(), sharedCountBits);
    b.align();
    const int32_t firstPageNumber = L.pages[0].page->number;
    for (const LinPage& page : L.pages)
        for (uint32_t id : page.shared) {
            DistObject* o = L.byId[id];
            const int64_t index = distLinSection(o) == kSecFirstPage
                                      ? int64_t(o->number - firstPageNumber)
                                      : int64_t(o->number - firstShared->number) + int64_t(firstPageShared);
            b.put(uint64_t(index), identifierBits);
        }
    b.align();
    for (const LinPage& page : L.pages)
        for (size_t i = 0; i < page.shared.size(); ++i) b.put(0, 1);
    b.align();
    for (const LinPage& page : L.pages) b.put(uint64_t(page.contentLength), lengthBits);
    b.align();
    const size_t sharedTable = b.bytes.size();
    b.put(firstShared ? uint64_t(firstShared->number) : 0, 32);
    b.put(firstShared ? uint64_t(location(firstShared)) : 0, 32);
    b.put(firstPageShared, 32);
    b.put(sharedObjects.size(), 32);
    b.put(0, 16);
    b.put(uint64_t(leastGroup), 32);
    b.put(uint64_t(groupBits), 16);
    for (DistObject* o : sharedObjects) b.put(uint64_t(L.entries[o->id].length - leastGroup), groupBits);
    b.align();
    for (size_t i = 0; i < sharedObjects.size(); ++i) b.put(0, 1);
    b.align();
    // Generic groups: first object, location, objects from the first to the last, their length.
    const auto holder = [](DistObject* o) { return o->container ? o->container : o; };
    std::vector<std::pair<const char*, size_t>> generic;
    const auto genericGroup = [&](const char* key, const std::vector<DistObject*>& members) {
        if (members.empty()) return;
        DistObject* firstOne = holder(members.front());
        DistObject* lastOne = firstOne;
        for (DistObject* o : members)
            if (holder(o)->number > lastOne->number) lastOne = holder(o);
        generic.push_back({key, b.bytes.size()});
        b.put(uint64_t(firstOne->number), 32);
        b.put(uint64_t(location(firstOne)), 32);
        b.put(uint64_t(lastOne->number - firstOne->number + 1), 32);
        b.put(uint64_t(location(lastOne) + L.entries[lastOne->id].length - location(firstOne)), 32);
        b.align();
    };
    genericGroup("O", L.outlineGroup);
    if (L.beadGroup.size() > 1) {
        std::vector<DistObject*> firstAndLast{L.beadGroup.front(), L.beadGroup.back()};
        genericGroup("A", firstAndLast);
    } else {
        genericGroup("A", L.beadGroup);
    }
    genericGroup("E", L.destGroup);
    size_t infoTable = 0;
    DistObject* infoHolder = state->info && state->info->container ? state->info->container : state->info;
    if (infoHolder && infoHolder->number > 0 && L.entries[infoHolder->id].offset >= 0) {
        infoTable = b.bytes.size();
        b.put(uint64_t(infoHolder->number), 32);
        b.put(uint64_t(location(infoHolder)), 32);
        b.put(1, 32);
        b.put(uint64_t(L.entries[infoHolder->id].length), 32);
        generic.push_back({"I", infoTable});
    }
    genericGroup("L", L.labelGroup);
    VmDict* hd = distObjectDict(ctx, L.hints, 10);
    if (!hd) return finish(E_VMerror);
    e = distBeginStream(ctx, state, L.hints);
    if (!e) e = dictPutSysName(ctx, hd, SN_S, vmInt(int32_t(sharedTable)));
    for (const auto& [key, at] : generic)
        if (!e) e = dictPut(ctx, hd, nameFromCString(ctx, key), vmInt(int32_t(at)));
    if (!e && !b.bytes.empty()) e = fileWriteBytes(ctx, L.hints->dataFile, b.bytes.data(), int32_t(b.bytes.size()));
    if (e) return finish(e);
    hints = distCreateTempFile(ctx, state, "hints");
    if (vmIsCode(hints)) return finish(int(hints));
    L.entries[L.hints->id].offset = 0;
    L.entries[L.hints->id].part = kPartHints;
    e = distWriteObjectBody(ctx, content, hints, L.hints, 0, 1);
    if (!e) e = fileFlushChain(ctx, vmFileOf(hints));
    const int64_t hintsLength = fileTell(vmFileOf(hints));
    if (e) return finish(e);

    // Assembly: every offset is known; the tables, /Prev and the dictionary go over their room.
    const int64_t shift = prehLength + hintsLength;
    const auto absolute = [&](DistObject* o) {
        const LinEntry& x = L.entries[o->id];
        return x.part == kPartFirst ? x.offset : x.part == kPartHints ? prehLength : x.offset + shift;
    };
    L.entries[L.linDict->id] = LinEntry{0, linOffset, kLinDictRoom, kPartFirst};
    if (L.streams) {
        e = streamTables(ctx, content, L, preh, posth, firstXref, firstRoom, mainXref, shift, absolute);
        if (!e) e = fileFlushChain(ctx, main);
        posthLength = fileTell(main);
        if (e) return finish(e);
    } else {
        for (DistObject* o : L.order) {
            const int64_t at = absolute(o);
            if (at < 0 || at > kMaxOffset) return finish(E_limitcheck);
            std::snprintf(line, sizeof line, "%010" PRId64 " %05d n \n", at, 0);
            VmValue file = o->number < linNumber ? posth : preh;
            const int64_t row = o->number < linNumber ? mainRows + int64_t(o->number - 1) * 20
                                                      : firstRows + int64_t(o->number - linNumber) * 20;
            e = fileSeek(ctx, vmFileOf(file), row);
            if (!e) e = fileWriteBytes(ctx, file, reinterpret_cast<const uint8_t*>(line), 20);
            if (!e) e = fileFlushChain(ctx, vmFileOf(file));
            if (e) return finish(e);
        }
        if (mainXref + shift > kMaxOffset) return finish(E_limitcheck);
        std::snprintf(line, sizeof line, "/Prev %10" PRId64 "\n", mainXref + shift);
        e = fileSeek(ctx, first, prevAt);
        if (!e) e = fileWriteString(ctx, preh, line);
    }
    const int64_t total = prehLength + hintsLength + posthLength;
    const int64_t end = firstPageFirst ? prehLength : (L.mainCount > 0 ? absolute(L.order[0]) : mainXref + shift);
    const int n = std::snprintf(line, sizeof line,
                                "%d 0 obj\n<<\n/Linearized 1\n/L %" PRId64 "\n/H [ %" PRId64 " %" PRId64
                                " ]\n/O %d\n/E %" PRId64 "\n/N %d\n/T %" PRId64 "\n>>\nendobj\n",
                                linNumber, total, prehLength, hintsLength, firstPageNumber, end,
                                int32_t(L.pages.size()), L.streams ? mainXref + shift : mainRows + shift - 21);
    if (n < 0 || n > kLinDictRoom - 1) return finish(E_limitcheck);  // never over the bytes after the room
    e = fileSeek(ctx, first, linOffset);
    if (!e) e = fileWriteString(ctx, preh, line);
    if (!e) e = fileFlushChain(ctx, first);
    // The three parts, each from its start.
    const struct {
        VmValue file;
        int64_t length;
    } parts[] = {{preh, prehLength}, {hints, hintsLength}, {posth, posthLength}};
    uint8_t buffer[16384];
    for (const auto& part : parts) {
        if (!e) e = fileSeek(ctx, vmFileOf(part.file), 0);
        for (int64_t left = part.length; !e && left > 0;) {
            const int32_t k = int32_t(left < int64_t(sizeof buffer) ? left : int64_t(sizeof buffer));
            e = fileReadBytes(ctx, part.file, buffer, k);
            if (!e) e = fileWriteBytes(ctx, state->outputFile, buffer, k);
            left -= k;
        }
    }
    return finish(e);
}

}  // namespace
