// A host file system in memory for the devices the embedding implements:
// named byte strings, with counters of the calls the adapter makes.
#pragma once

#include <map>
#include <string>

#include "vmcore.h"
#include "vmdevicekinds.h"

namespace vmtest {

struct FakeHost {
    std::map<std::string, std::string> files;
    bool canSeek = true;
    int opens = 0;
    int closes = 0;
    int writes = 0;
    int renames = 0;
    // The host file's available: absent, or its answer (negative: a failure; else the bytes left).
    bool offerAvailable = false;
    int64_t availableFailure = 0;
    HostFs record{};
    FakeHost();
};

}  // namespace vmtest
