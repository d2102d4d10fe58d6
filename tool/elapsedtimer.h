// Elapsed times on the monotonic clock and the timing lines the image modes print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

class CElapsedTimer {
public:
    // Keeps at most 127 bytes of the name.
    explicit CElapsedTimer(std::string_view name);

    void start();
    // Elapsed seconds since start, covering count items.
    void stop(int32_t count = 1);

    double getElapsed() const { return m_elapsed; }
    int32_t getCount() const { return m_count; }
    const char* getName() const { return m_name; }

    // "ElapsedTime::<name> <seconds>"
    void printLine(FILE* out) const;
    // The average per item and the items per second, then the total line.
    void printTotals(FILE* out) const;

private:
    uint64_t m_start = 0;
    double m_elapsed = 0.0;
    char m_name[128];
    int32_t m_count = 1;
};
