// The DOM catalog shared by the pages of one source: the names and DOM
// identifiers of the PDF objects its content refers to. Its operations and
// class come with the document sources.
#pragma once

#include "kplobject.h"

namespace KPL {

class IDOMCatalog : public virtual IKPLObject {};

}  // namespace KPL
