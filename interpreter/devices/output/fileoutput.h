// The file output devices over "@page": filepage (the whole page in one
// raster, written at output), fileband (the page recorded by "@disclist" and
// played back band by band, each band written as it is rendered),
// filebanddirect (bands copied into a buffer the embedding registered) and
// newfiledn (one file per separation of the page).
#pragma once

#include <cstdint>

#include "pageraster.h"

// Gives filepage, fileband and filebanddirect their constructors. "@page"
// (pageRasterRegister) and "@disclist" (disclistRegister) must be in the
// device table, and the raster writers registered (rasterOutRegister).
void fileOutputRegister();

// Thread mode 1 with the pool started: pages of filebanddirect, fileband,
// antialiased, filebandseparation and filebandseparationaa are played band
// by band on the pool's contexts, the page's band rows shared among the
// players. How many play (0: every pool thread), and the bands the players
// wrote on the last page.
void fileOutputSetBandWorkers(int32_t workers);
int32_t fileOutputWorkerBands();
// Anti-aliased output rows reduced by work items of the context's worker
// slots since the process started.
int64_t fileOutputPooledRows();
// Writer pages begun on one context since the process started (one a plane
// of each copy of each page).
int64_t fileOutputWriterPages();
// Tests: the band holding this device row fails with ioerror on its player, and
// on one context the rows written from it fail (-1: none).
void fileOutputFailBandForTests(int32_t row);

// The format word a composite file device declares for a depth.
uint32_t fileFormatWord(int32_t bits, bool paletteSixteen);

// What a banded device's display list is made from: the spill path, the
// band arena, and (total, band) or, without a total, (band, list buffer).
struct DevListConfig {
    const char* spillPath;  // the options' temp text
    void* arena;
    uint64_t first, second;
    bool bufferForm;  // (band, list buffer) is meant
};
// Reserves the band memory a banded device's options ask for: 1 with the
// configuration filled and the band size settled, 0 when no reservation
// succeeds (the string is refused). A configured default display-list size
// is taken times defaultScale.
int devReserveBandMemory(VmContext* ctx, DevOptions* options, DevListConfig* out, double defaultScale = 1.0);

// The constructors (option strings of the named output devices).
VmValue filePageCtor(VmContext* ctx, const char* options);
VmValue fileBandCtor(VmContext* ctx, const char* options);
VmValue fileBandDirectCtor(VmContext* ctx, const char* options);
// newfiledn: one plane per separation of the page, through the six-colour device "@newfdn"
// (refused while no "@newfdn" is in the device table).
VmValue newFileDnCtor(VmContext* ctx, const char* options);
// filepageseparation (the whole page, one file per plane) and
// filebandseparation (banded; ";palette" above 8 bits interleaves colour,
// ";eds" diffuses every plane into drops).
VmValue filePageSeparationCtor(VmContext* ctx, const char* options);
VmValue fileBandSeparationCtor(VmContext* ctx, const char* options);
// antialiased: the page rendered at ";supersample=" times ";dpi=" and reduced
// band by band (box or triangle filter, rows on the worker slots).
VmValue antialiasedCtor(VmContext* ctx, const char* options);
// dither: one-bit pages; sampled images are painted in 8-bit gray and diffused
// into the one-bit plane by "@dither".
VmValue ditherCtor(VmContext* ctx, const char* options);
// filebandseparationaa: filebandseparation rendered at ";aafactor=" times the
// resolution, every plane reduced by f x f blocks (8 or 16 bits).
VmValue fileBandSeparationAaCtor(VmContext* ctx, const char* options);
// Its blend-step control from Q_AA_LPICONTROL's value (none: unset): sets the
// record's blend reference resolution and step divisor for output at dpi
// rendered f times finer, or clears them.
void fileAaBlendControl(PageDeviceRecord* record, const char* value, double dpi, int32_t f);
