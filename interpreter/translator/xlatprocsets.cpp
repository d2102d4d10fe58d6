// Writing the prolog procsets.
#include "xlatprocsets.h"

// Copies one entry of the procset table to the file, refusing an id outside the table before it
// indexes it and stopping at the first failed write. Without comments the loop starts at entry 1.
int xlatWriteProcset(XlatDevice* dev, VmValue file, int id) {
    if (id < 0 || id >= XLAT_PROCSET_COUNT) return E_rangecheck;
    const bool comments = (dev->job->options & XLAT_OPT_COMMENTS) != 0;
    const char* const* lines = kXlatProcsets[id].lines;
    int err = 0;
    for (int k = comments ? 0 : 1; lines[k] && err == 0; ++k) {
        err = xlatWriteText(dev->ctx, file, lines[k], &dev->job->column);
        if (err == 0) err = xlatWriteText(dev->ctx, file, "\n", &dev->job->column);
    }
    if (err == 0 && comments) err = xlatWriteText(dev->ctx, file, "%%EndResource\n", &dev->job->column);
    return err;
}
