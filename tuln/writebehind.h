#pragma once

#include "kplstream.h"

namespace KPL {

// A stream that writes into the target on a thread of its own, in blocks of
// 1 MiB and in the order written: the compression of a render's raster runs
// beside the render. Open opens the target; close waits for every block and
// closes it. A failure below is answered by the next write (-1), flush or
// close (error 11, or the target's own error).
shared_ptr<IOutputStream> createWriteBehind(const shared_ptr<IOutputStream>& target);

}  // namespace KPL
