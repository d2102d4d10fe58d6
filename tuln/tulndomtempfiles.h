// The adapter's passthrough images bind their encoded streams in the
// instance's "%temp%" file system: the bridge hands it to the adapter state.
#pragma once

#include "vmcore.h"

namespace KPL {

// Gives the job's adapter state the "%temp%" file system of the instance;
// false without an adapter state or without a stream-backed "%temp%".
bool tulnAttachDomTempFiles(VmContext* ctx);

}  // namespace KPL
