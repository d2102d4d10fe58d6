// Entry of the page-device operators and the named output devices.
#include "graphics.h"
#include "pagedevice.h"
#include "vmcore.h"

void pageDeviceRegister() {
    vmRegisterOperator(SN_currentpagedevice, opCurrentpagedevice);
    vmRegisterOperator(SN_erasepage, opErasepage);
    vmRegisterOperator(SN_nulldevice, opNulldevice);
    vmRegisterOperator(SN_setpagedevice, opSetpagedevice);
    vmRegisterOperator(SN_showpage, opShowpage);
    vmRegisterOperator(SN_copypage, opShowpage);
    vmSubsystems().destroy[VT_OUTDEVICE] = pageRecordDestroy;
}
