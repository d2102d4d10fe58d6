// The "@dist" device layer (distlayers.cpp).
#pragma once

#include "devices.h"
#include "diststate.h"

extern const DeviceDescriptor kDistLayer;
// Pushes "@dist" over the chain with its device operators (pdfmark, current/setdistillerparams,
// set/currentoverprintmode) and binds the job to it (control 0x13804).
int distPushLayer(VmContext* ctx, DistState* state);
