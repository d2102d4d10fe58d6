// Shared helpers of the distiller's second half.
#pragma once

#include "distiller2.h"
#include "domadapter.h"

// Stores a PDF/A or PDF/X refusal as the job's message.
int distSetMessage(VmContext* ctx, const char* text);
