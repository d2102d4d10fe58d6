// The read-only devices a job's device table starts with: "%lib%", "%font%",
// "%resource%", "%ttfont%" and "%tounicode%" (ROM 0 to 4). Until the
// interpreter carries its packed ROM file systems these are stand-ins: small
// read-only devices over texts held here, "%lib%" with an empty "init.ps" so
// that a job's start-up runs.
#pragma once

#include "vmcontext.h"

namespace KPL {

inline constexpr int kTulnRomCount = 5;
// The device name of ROM i ("%lib%", ...), null outside 0 to 4.
const char* tulnRomName(int index);
// The device entry of ROM i, or an entry with a null name outside 0 to 4.
IODevice tulnRomDevice(int index);

}  // namespace KPL
