#include "xpsinglobal.h"

#include <atomic>

#include "kplerror.h"
#include "kpluri.h"
#include "kplxmlnames.h"

namespace KPL {

namespace {
// One count per root object that set the module up.
std::atomic<int> g_users{0};
}  // namespace

void globalInitializeXPSin_v1() {
    // The name tables' user is never dropped: records live while any root may parse.
    CKplNameTable::registerUser();
    internStandardXmlNames();
    initUri();
    g_users.fetch_add(1);
}

void globalFinalizeXPSin_v1() {
    int users = g_users.load();
    while (users > 0 && !g_users.compare_exchange_weak(users, users - 1)) {
    }
    if (users <= 0) {
        reportWarningMessage("KPL::globalFinalizeXPSin_v1", "Finalizing FinalizeXPSin_v1 when not initialised. Ignoring.");
        return;
    }
    finishUri();
}

bool isXPSinInitialised() { return g_users.load() > 0; }

}  // namespace KPL
