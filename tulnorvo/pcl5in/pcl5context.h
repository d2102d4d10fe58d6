// The emulation's record of one parser, PCL5Context: made when the parser
// starts and dropped when it ends; it holds the allocation list, the tracked
// blocks of memory that emulation code takes and that all go when the
// context goes. The rest of the emulation's state lives in the parser
// (pcl5interp.h), which emulation code reaches through the calling thread
// (pcl5registry.h).
//
// Errors: 6 an allocation that fails, 16 a null list, 2 a block freed that
// the list does not hold ("tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvodvr").
#pragma once

#include <cstddef>

#include "kplrcobject.h"

namespace TulnOrvo {

// The head of a list of tracked blocks; each block carries the previous and
// the next block in front of the caller's bytes and is linked at the head.
struct Pcl5AllocationList {
    void* head = nullptr;
    size_t blocks = 0;
};

// size usable bytes, aligned for any type; never null.
void* pcl5_mem_alloc(Pcl5AllocationList* list, size_t size);
// Unlinks and frees one block; a null pointer does nothing.
void pcl5_mem_free(Pcl5AllocationList* list, void* block);
void pcl5_mem_free_all(Pcl5AllocationList* list);

class PCL5Context : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<PCL5Context> create();
    ~PCL5Context() override;
    Pcl5AllocationList& allocations() { return m_allocations; }

protected:
    PCL5Context() = default;

private:
    Pcl5AllocationList m_allocations;
};

}  // namespace TulnOrvo
