// Registration of the stream classes with a class factory.
#include "streamimpl.h"

namespace KPL {

void registerStreamClasses(IKPLClassFactory* factory) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kStreamPlace, __LINE__);
    registerMemoryStreamClasses(factory);
    registerFileStreamClasses(factory);
    registerFlateStreamClasses(factory);
    registerSubfileStreamClasses(factory);
    registerLz4StreamClasses(factory);
    registerFilterStreamClasses(factory);
    registerJobStreamClasses(factory);
    registerFileSpecClasses(factory);
    registerTempStoreClass(factory);
}

}  // namespace KPL
