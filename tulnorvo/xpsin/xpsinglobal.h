// The XPS input module's process-wide set-up and its class registrations,
// as the root object calls them. Until the XPS input is built they are
// stand-ins: the set-up only counts the roots that made it, and nothing is
// registered.
#pragma once

namespace KPL {

class IKPLClassFactory;

// Called at the end of every root object's constructor.
void globalInitializeXPSin_v1();
// Called by every root object's destructor; warns when the module was not set up.
void globalFinalizeXPSin_v1();
void registerXPSInputClassNames(IKPLClassFactory* factory);
void registerXPSInputClasses(IKPLClassFactory* factory);
// Whether the module is set up (for the tests).
bool isXPSinInitialised();

}  // namespace KPL
