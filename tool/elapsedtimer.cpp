/*
 * Measures an interval as the difference of two performance counter readings, turned into seconds
 * by a factor computed once per process. start has to come before stop, which stores the seconds
 * and the item count that the print methods then format.
 */
#include "elapsedtimer.h"

#include <algorithm>
#include <cstring>

#include "kplnumbers.h"
#include "kplplatform.h"
#include "toolconsole.h"

namespace {

double secondsPerTick() {
    static const double seconds = [] {
        // A frequency of zero gives a factor of zero, so times read 0 instead of dividing by zero.
        const uint64_t frequency = kplGetPerformanceFrequency();
        return frequency ? 1.0 / double(frequency) : 0.0;
    }();
    return seconds;
}

// Formatted in the "C" locale whatever the process locale says.
void printTiming(FILE* out, const char* format, const char* name, double value) {
    char line[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    kplSnprintf(line, sizeof(line), format, name, value);
#pragma GCC diagnostic pop
    writeText(out, line);
}

}  // namespace

CElapsedTimer::CElapsedTimer(std::string_view name) {
    const size_t n = std::min(name.size(), sizeof(m_name) - 1);
    std::memcpy(m_name, name.data(), n);
    m_name[n] = 0;
    // Sets up the static factor now, so that its first computation falls outside the interval
    // being measured.
    secondsPerTick();
}

void CElapsedTimer::start() { m_start = kplGetPerformanceCounter(); }

void CElapsedTimer::stop(int32_t count) {
    m_elapsed = double(kplGetPerformanceCounter() - m_start) * secondsPerTick();
    m_count = count;
}

void CElapsedTimer::printLine(FILE* out) const { printTiming(out, "ElapsedTime::%s %f\n", m_name, m_elapsed); }

void CElapsedTimer::printTotals(FILE* out) const {
    // With no items the average divides by zero and prints as inf or nan.
    const double average = m_elapsed / double(m_count);
    printTiming(out, "ElapsedTime::%s::AVG  %f\n", m_name, average);
    printTiming(out, "ElapsedTime::%s::TPUT %f\n", m_name, 1.0 / average);
    printTiming(out, "ElapsedTime::%s %f\n", m_name, m_elapsed);
}
