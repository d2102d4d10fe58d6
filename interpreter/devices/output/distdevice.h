// The "dist" output device: makes the distiller's job record from its option
// string, puts "@dist" on a page device and hands the record down the chain.
// While the SDK paints DOM pages the page device is "@distpage", which paints
// nothing and answers the page-device requests from the job record; otherwise
// it is "@page" with this device's close, page-record and set-up procedures.
#pragma once

#include <cstdint>

#include "devices.h"
#include "diststate.h"
#include "pageraster.h"

// "@distpage".
extern const DeviceDescriptor kDistPageDevice;

// Gives "dist" its constructor (before jobs run).
void distDeviceRegister();

// The constructor: a page device dictionary, 0 when the options are refused,
// or an error code.
VmValue distDeviceOpen(VmContext* ctx, const char* options);

// A page device dictionary for the job's page (288 dpi), or an error code.
VmValue distMakePageRecord(VmContext* ctx, DistState* job);
// The set-up of a page-device request: the copy of its device keys, the
// resolution, the user unit of a page above 14400 points and the thumbnail
// formats. dict may be null.
int distPageSetup(VmContext* ctx, DistState* job, PageDeviceRecord* record, VmDict* dict);
// Frees what the job holds (the record itself stays its owner's).
void distCloseJob(VmContext* ctx, DistState* job);
// The raster formats of a page thumbnail for a page of `area` device pixels
// under the budget: written into out (room for three), their count.
int distThumbnailFormats(VmContext* ctx, int64_t area, int64_t limit, bool mono, PageRasterFormat out[3]);
