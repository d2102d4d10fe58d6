// The test page device's core (no test framework): a base raster device that
// paints every fill and stroke it receives into band buffers through their
// procedures, with the paint flags and level table a page device would set.
#pragma once

#include "band.h"

// Replaces the chain by the device for a page of width x height pixels at dpi;
// the bands (made by the caller, freed by it after the job) outlive the job.
// With overprintPreview a raster layer list is installed over every band
// (bandPageFlush paints what it holds at the end of the band).
int bandPageInstall(VmContext* ctx, BandBuffer* const* bands, int count, int32_t width, int32_t height, float dpi,
                    bool overprintPreview = false);
// The end of the band: the layer lists paint what they hold; 0 or the first error.
int bandPageFlush(VmContext* ctx, BandBuffer* const* bands, int count);
