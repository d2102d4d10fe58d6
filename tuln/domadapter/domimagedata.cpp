// The PostScript output's image-use table and image data entries. The
// entries hold their own copies of what the image arguments point at, so
// the translator can replay an image on a later page after the painting
// step that made the arguments has gone.
#include <cstring>
#include <new>

#include "colour.h"
#include "dombrush.h"
#include "domimagedata.h"
#include "domimagepaint.h"
#include "domadapter_guard.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "vmcore.h"

namespace KPL {

namespace {

// Counts how often image brush keys occur in a job and holds image entries by identifier for later
// replay. An entry is made in two steps: a call with arguments creates it, then a call with a file
// completes it with data, size and an optional digest. The fetch functions read it back and throw
// if the wanted part has not been supplied. Tables and running total sit in the adapter state, so
// domMakeImageTables has to run before entries are added. The int-returning functions wrap the
// throwing ones in domGuard for callers that expect error codes.
constexpr const char* kSource = "tuln\\domadapter\\domimage";
// More components than any colour space the interpreter holds.
constexpr int32_t kMaxComponents = 64;

DomImageDataEntries* entriesOf(DomAdapterState* s) {
    return s ? static_cast<DomImageDataEntries*>(s->imageDataEntries) : nullptr;
}

// For the throwing functions: no adapter state becomes an SDK error here, where the counting
// functions return a default instead.
DomAdapterState* stateOrThrow(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) throwKPLError(2, kSource, __LINE__);
    return s;
}

template <typename T>
T* copyBlock(VmContext* ctx, const T* from, int32_t count) {
    auto* to = static_cast<T*>(memAlloc(ctx, sizeof(T) * size_t(count)));
    if (!to) throwKPLError(6, kSource, __LINE__);
    std::memcpy(to, from, sizeof(T) * size_t(count));
    return to;
}

// The arguments with arrays, colour and outline of the entry's own.
void takeArgs(VmContext* ctx, CPSImageDataEntry* entry, const ImageRecord& in) {
    // A component count of zero or less is taken as 1. With 4 components the decode copy holds 8
    // floats, a pair for each, and the colour key arrays hold 4 values.
    const int32_t n = in.components > 0 ? in.components : 1;
    if (n > kMaxComponents) throwKPLError(2, kSource, __LINE__);
    entry->context = ctx;
    entry->args = in;
    // The struct copy above brought the caller's pointers along. They are cleared before the first
    // allocation, because a throw below destroys the entry and its destructor would free arrays it
    // does not own.
    entry->args.decode = nullptr;
    entry->args.colourKey = nullptr;
    entry->args.colourKeyRange = nullptr;
    entry->args.colour = nullptr;
    entry->args.outline = nullptr;
    entry->hasArgs = true;
    if (in.decode) entry->args.decode = copyBlock(ctx, in.decode, 2 * n);
    if (in.colourKey) entry->args.colourKey = copyBlock(ctx, in.colourKey, n);
    if (in.colourKeyRange) entry->args.colourKeyRange = copyBlock(ctx, in.colourKeyRange, n);
    if (in.colour) {
        auto* c = static_cast<ColourRecord*>(memAllocZero(ctx, sizeof(ColourRecord)));
        if (!c) throwKPLError(6, kSource, __LINE__);
        if (colourCopy(ctx, c, 0, in.colour)) {
            // The block is not yet attached to the entry, so the destructor would not find it.
            memFree(ctx, c);
            throwKPLError(2, kSource, __LINE__);
        }
        entry->args.colour = c;
    }
    if (in.outline) {
        // The outline is shared through its reference count, unlike the arrays, which are copied.
        pathRetain(in.outline);
        entry->args.outline = in.outline;
    }
}

}  // namespace

CPSImageDataEntry::~CPSImageDataEntry() {
    // Without a context no arguments were taken, and a file is accepted only after arguments, so
    // there is nothing to give back.
    if (context) {
        if (args.decode) memFree(context, const_cast<float*>(args.decode));
        if (args.colourKey) memFree(context, const_cast<int32_t*>(args.colourKey));
        if (args.colourKeyRange) memFree(context, const_cast<int32_t*>(args.colourKeyRange));
        if (args.colour) {
            // The colour's own references go before the memory that holds them.
            colourRelease(context, args.colour);
            memFree(context, args.colour);
        }
        if (args.outline) pathRelease(context, args.outline);
        if (file != VM_NULL) objRelease(context, file);
    }
}

// A repeated call keeps the tables that exist and sets just the budget. If the second table cannot
// be made, the first stays until domFreeImageTables.
int domMakeImageTables(VmContext* ctx, uint64_t budget) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    if (!s->imageUses) s->imageUses = new (std::nothrow) DomImageUses;
    if (!s->imageDataEntries) s->imageDataEntries = new (std::nothrow) DomImageDataEntries;
    if (!s->imageUses || !s->imageDataEntries) return E_VMerror;
    s->imageDataBudget = budget;
    return 0;
}

void domFreeImageTables(DomAdapterState* s) {
    if (!s) return;
    delete s->imageUses;
    s->imageUses = nullptr;
    delete entriesOf(s);
    s->imageDataEntries = nullptr;
}

int domCountImageUse(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !s->imageUses) return 2;
    // A brush without a key is counted under 0; the painting code tests for a zero key before it
    // asks about reuse.
    const uint64_t key = domGetImageBrushKey(domJobGetClassFactory(ctx), brush, 0);
    uint32_t& count = s->imageUses->counts[key];
    // The count stops at its maximum, since wrapping to 0 would make a frequent image look unused.
    if (count < UINT32_MAX) ++count;
    return 0;
}

uint32_t domImageUseCount(VmContext* ctx, uint64_t key) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !s->imageUses) return 0;
    const auto it = s->imageUses->counts.find(key);
    return it == s->imageUses->counts.end() ? 0 : it->second;
}

// Without a use table there are no counts to judge by, so reuse is allowed for any key.
bool domImageKeyMayBeReused(VmContext* ctx, uint64_t key) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !s->imageUses) return true;
    return domImageUseCount(ctx, key) >= 2;
}

bool domDropImageDataOverBudget(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    // A total equal to the budget is still within it.
    if (!s || s->imageDataTotal <= s->imageDataBudget) return false;
    if (DomImageDataEntries* t = entriesOf(s)) t->clear();
    // With the counts gone, domImageKeyMayBeReused answers false for a key until it has been
    // counted twice more.
    if (s->imageUses) s->imageUses->counts.clear();
    domForgetImageResources(s);
    s->imageDataTotal = 0;
    return true;
}

// Arguments and file exclude each other in one call: the first creates the entry, the second needs
// an entry that already has arguments.
void domAddImageDataEntry(VmContext* ctx, uint32_t id, const ImageRecord* args, const uint8_t* digest, VmValue file,
                          uint64_t size) {
    if (!ctx || id == 0) throwKPLError(16, kSource, __LINE__);
    if (!orvoPrivateOf(ctx)) throwKPLError(2, kSource, __LINE__);
    DomAdapterState* s = stateOrThrow(ctx);
    DomImageDataEntries* table = entriesOf(s);
    if (!table) throwKPLError(2, kSource, __LINE__);
    if (args) {
        if (file != VM_NULL) throwKPLError(2, kSource, __LINE__);
        shared_ptr<CPSImageDataEntry> entry(new (std::nothrow) CRCObjectSingle<CPSImageDataEntry>());
        if (!entry) throwKPLError(6, kSource, __LINE__);
        // Filled before it enters the table, so a throw leaves an earlier entry of this identifier
        // in place.
        takeArgs(ctx, entry.get(), *args);
        (*table)[id] = entry;
        return;
    }
    if (!vmIsType(file, VT_FILE)) throwKPLError(2, kSource, __LINE__);
    shared_ptr<CPSImageDataEntry> entry = domFindImageDataEntry(table, id);
    if (!entry->hasArgs) throwKPLError(16, kSource, __LINE__);
    // The new reference is taken before the old one is released; registering the same file again
    // could otherwise drop its last reference.
    objAddRef(file);
    if (entry->file != VM_NULL) objRelease(ctx, entry->file);
    entry->file = file;
    s->imageDataTotal += size;
    if (digest) {
        std::memcpy(entry->digest, digest, sizeof entry->digest);
        entry->hasDigest = true;
    }
    (*table)[id] = entry;
}

// Throws for a missing table or identifier, so callers can use the result without a null test.
shared_ptr<CPSImageDataEntry> domFindImageDataEntry(const DomImageDataEntries* table, uint32_t id) {
    if (!table) throwKPLError(16, kSource, __LINE__);
    const auto it = table->find(id);
    if (it == table->end() || !it->second) throwKPLError(2, kSource, __LINE__);
    return it->second;
}

namespace {

shared_ptr<CPSImageDataEntry> entryFor(VmContext* ctx, uint32_t id, const void* out) {
    if (!ctx || !out || id == 0) throwKPLError(16, kSource, __LINE__);
    return domFindImageDataEntry(entriesOf(stateOrThrow(ctx)), id);
}

}  // namespace

void domFetchImageDataEntryArgs(VmContext* ctx, uint32_t id, ImageRecord* out) {
    shared_ptr<CPSImageDataEntry> e = entryFor(ctx, id, out);
    if (!e->hasArgs) throwKPLError(2, kSource, __LINE__);
    *out = e->args;
}

void domFetchImageDataEntryFile(VmContext* ctx, uint32_t id, VmValue* out) {
    shared_ptr<CPSImageDataEntry> e = entryFor(ctx, id, out);
    if (e->file == VM_NULL) throwKPLError(2, kSource, __LINE__);
    *out = e->file;
}

void domFetchImageDataEntryDigest(VmContext* ctx, uint32_t id, uint8_t out[16]) {
    shared_ptr<CPSImageDataEntry> e = entryFor(ctx, id, out);
    if (!e->hasDigest) throwKPLError(2, kSource, __LINE__);
    std::memcpy(out, e->digest, 16);
}

int domRegisterImageDataEntry(VmContext* ctx, uint32_t id, const ImageRecord* args, const uint8_t* digest,
                              VmValue file, uint64_t size) {
    return domGuard(ctx, E_ioerror, [&] {
        domAddImageDataEntry(ctx, id, args, digest, file, size);
        return 0;
    });
}

int domGetImageDataEntryArgs(VmContext* ctx, uint32_t id, ImageRecord* out) {
    return domGuard(ctx, E_ioerror, [&] {
        domFetchImageDataEntryArgs(ctx, id, out);
        return 0;
    });
}

int domGetImageDataEntryFile(VmContext* ctx, uint32_t id, VmValue* out) {
    return domGuard(ctx, E_ioerror, [&] {
        domFetchImageDataEntryFile(ctx, id, out);
        return 0;
    });
}

int domGetImageDataEntryDigest(VmContext* ctx, uint32_t id, uint8_t out[16]) {
    return domGuard(ctx, E_ioerror, [&] {
        domFetchImageDataEntryDigest(ctx, id, out);
        return 0;
    });
}

}  // namespace KPL
