// Directory files of the file-system emulation device: arbitrary bytes read
// as a directory file; what was read, written again, reads back the same.
#include <cstdlib>

#include "fuzzcommon.h"
#include "vmemufs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<EmuName> entries;
    if (emuParseDirFile(data, size, &entries) != 0) return 0;
    const std::string text = emuDirFileText("/root", "sub/", '/', entries);
    std::vector<EmuName> back;
    if (emuParseDirFile(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &back) != 0) std::abort();
    if (back.size() != entries.size()) std::abort();
    for (size_t i = 0; i < back.size(); ++i)
        if (back[i].name != entries[i].name || back[i].host != entries[i].host) std::abort();
    return 0;
}
