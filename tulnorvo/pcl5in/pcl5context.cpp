// The emulation's record and its allocation list (see pcl5context.h).
#include "pcl5context.h"

#include <cstdlib>
#include <cstdint>

#include "kplerror.h"
#include "kplobject.h"

namespace TulnOrvo {

namespace {

// Tracks malloc blocks in a doubly linked list so that whatever is still held goes when the
// context is destroyed. Each block has a header in front of the caller's bytes; allocation links
// it at the head and a single free unlinks it. The list has no lock of its own.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvodvr";

// The alignment makes the header size a multiple of the strictest alignment, so the bytes right
// after it suit any type.
struct alignas(std::max_align_t) BlockHeader {
    BlockHeader* previous;
    BlockHeader* next;
};

BlockHeader* headerOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

}  // namespace

void* pcl5_mem_alloc(Pcl5AllocationList* list, size_t size) {
    if (!list) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // Without this the sum below could wrap and allocate too little.
    if (size > SIZE_MAX - sizeof(BlockHeader)) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    auto* b = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (!b) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    b->previous = nullptr;
    b->next = static_cast<BlockHeader*>(list->head);
    if (b->next) b->next->previous = b;
    list->head = b;
    ++list->blocks;
    return b + 1;
}

void pcl5_mem_free(Pcl5AllocationList* list, void* block) {
    if (!block) return;
    if (!list) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    BlockHeader* b = headerOf(block);
    // Only a block of this list: its head, or linked after another block.
    const bool held = b == list->head || (b->previous && b->previous->next == b);
    if (!held) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    if (b->previous)
        b->previous->next = b->next;
    else
        list->head = b->next;
    if (b->next) b->next->previous = b->previous;
    --list->blocks;
    std::free(b);
}

void pcl5_mem_free_all(Pcl5AllocationList* list) {
    if (!list) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    auto* b = static_cast<BlockHeader*>(list->head);
    while (b) {
        // Read before the free, since the link lies inside the block.
        BlockHeader* next = b->next;
        std::free(b);
        b = next;
    }
    list->head = nullptr;
    list->blocks = 0;
}

KPL::shared_ptr<PCL5Context> PCL5Context::create() { return KPL::makeObject<PCL5Context>(); }

PCL5Context::~PCL5Context() { pcl5_mem_free_all(&m_allocations); }

}  // namespace TulnOrvo
