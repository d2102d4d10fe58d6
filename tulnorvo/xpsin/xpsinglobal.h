// The XPS input module's process-wide set-up and its class registrations,
// as the root object calls them. The set-up registers a user of the interned
// XML names, pre-interns the standard vocabulary and takes a reference on the
// URI engine; finalising drops that reference. The class registrations
// (the producer filter of the XPS input) are defined with the input.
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
