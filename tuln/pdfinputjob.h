// The PDF input job of the document API (TulnOrvo::IPDFInputJob) over an
// interpreter instance of its own: the root object's class factory makes it
// under IPDFInputJob::classID.
#pragma once

#include "kplobject.h"

namespace KPL {

// The creator to register under TulnOrvo::IPDFInputJob::classID; the factory
// must be a session (the root object is).
shared_ptr<IKPLObject> createPDFInputJob(const CClassParams* record, IKPLClassFactory* factory);

}  // namespace KPL
