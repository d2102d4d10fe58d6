// The PostScript output's per-job image records: the image-use table the
// bridge's pre-pass counts, and the image data entries in which the
// translator keeps an image's arguments and encoded data for reuse.
#pragma once

#include <cstdint>
#include <map>

#include "devices.h"
#include "domadapter.h"
#include "kplrcobject.h"

namespace KPL {

class IDOMBrush;

class CPSImageDataEntry : public virtual IRCObject {
public:
    ~CPSImageDataEntry() override;

    // The context whose allocator holds the copies (null until arguments are taken).
    VmContext* context = nullptr;
    // The image arguments, their arrays and colour the entry's own copies.
    ImageRecord args{};
    bool hasArgs = false;
    VmValue file = VM_NULL;  // a file object with one reference, or null
    bool hasDigest = false;
    uint8_t digest[16]{};
};

using DomImageDataEntries = std::map<uint32_t, shared_ptr<CPSImageDataEntry>>;

struct DomImageUses {
    std::map<uint64_t, uint32_t> counts;
};

// The PostScript output's tables, made for the job; the budget in bytes.
int domMakeImageTables(VmContext* ctx, uint64_t budget);
// The bridge's pre-pass: one more use of the brush's key (seed 0). 0, or 2
// outside a DOM-painting job or before the tables are made; raises SDK errors.
int domCountImageUse(VmContext* ctx, const shared_ptr<IDOMBrush>& brush);
// The use count of a key (0 when it has none or there is no table).
uint32_t domImageUseCount(VmContext* ctx, uint64_t key);
// Whether a key may be reused: no table, or a key counted at least twice.
bool domImageKeyMayBeReused(VmContext* ctx, uint64_t key);
// After a page: past the budget the entries, the image resource map and the
// use table are emptied and the total restarts; whether that happened.
bool domDropImageDataOverBudget(VmContext* ctx);
// Frees the tables (the state's end).
void domFreeImageTables(DomAdapterState* s);

// Creates an entry from image arguments (replacing the identifier's), or
// completes one with its data file, size and optional digest. Raises SDK errors.
void domAddImageDataEntry(VmContext* ctx, uint32_t id, const ImageRecord* args, const uint8_t* digest, VmValue file,
                          uint64_t size);
shared_ptr<CPSImageDataEntry> domFindImageDataEntry(const DomImageDataEntries* table, uint32_t id);
// The entry's arguments: their arrays stay the entry's.
void domFetchImageDataEntryArgs(VmContext* ctx, uint32_t id, ImageRecord* out);
// The entry's file, without a reference.
void domFetchImageDataEntryFile(VmContext* ctx, uint32_t id, VmValue* out);
void domFetchImageDataEntryDigest(VmContext* ctx, uint32_t id, uint8_t out[16]);

// The translator's entry points: 0, or 114 after an SDK error.
int domRegisterImageDataEntry(VmContext* ctx, uint32_t id, const ImageRecord* args, const uint8_t* digest,
                              VmValue file, uint64_t size);
int domGetImageDataEntryArgs(VmContext* ctx, uint32_t id, ImageRecord* out);
int domGetImageDataEntryFile(VmContext* ctx, uint32_t id, VmValue* out);
int domGetImageDataEntryDigest(VmContext* ctx, uint32_t id, uint8_t out[16]);

}  // namespace KPL
