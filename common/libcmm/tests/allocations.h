// Counts the heap allocations the current thread makes while a counter is
// alive (the test binary replaces the global operator new).
#pragma once

#include <cstdint>

namespace KPL::test {

class CAllocationCounter {
public:
    CAllocationCounter();
    ~CAllocationCounter();
    uint64_t count() const;

private:
    uint64_t m_start;
};

}  // namespace KPL::test
