// The file-system emulation device: files under any name kept in host
// directories whose names are short and safe. Each host directory holds a
// directory file "_edir_" listing the emulated names with their host names.
// The device record's data is a comma-separated list of host roots, its
// params a text whose first byte is the host path separator ("/" without
// one) and whose second byte, when not zero, selects lowered and escaped host
// names instead of short ones. Host operations go to the configuration's
// host file-system table. Device records of any context with the same root
// text share one tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vmcontext.h"

extern const IODeviceProcs kEmuFsProcs;

struct EmuName {
    std::string name;  // emulated
    std::string host;
};

// The host name of an emulated name among a directory's entries; false when
// none can be made (no number left for a generated name).
bool emuHostName(std::string_view name, const std::vector<EmuName>& directory, bool escaped, char separator,
                 std::string* out);
// The directory file of a directory: the header naming the root, the
// separator and the file's own path within the root, then one line per entry.
std::string emuDirFileText(std::string_view root, std::string_view directory, char separator,
                           const std::vector<EmuName>& entries);
// Reads the entries of a directory file: 0, or ioerror for a host name that
// is not a string. Anything but a name or a string where a name is due ends
// the list.
int emuParseDirFile(const uint8_t* data, size_t size, std::vector<EmuName>* out);
