// Entry of the page-device operators and the named output devices.
#include "graphics.h"

void pageDeviceRegister() {}
