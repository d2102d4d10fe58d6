// Passthrough images of the PDF output: whether an image can pass unchanged.
#pragma once

#include <cstdint>

#include "domadapter.h"
#include "kplrcobject.h"

namespace KPL {

class IDOMBrush;

// 0 when the brush's encoded data can go to the PDF output unchanged, 10 to
// paint it decoded. Never fails: doubt gives 10.
int domImageBrushCanBePassedThrough(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool nested);

}  // namespace KPL
