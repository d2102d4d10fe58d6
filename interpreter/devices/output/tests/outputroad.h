// What the output devices' PDF tests and benchmarks register once: the
// graphics test set-up, the colour converters, filters, forms, the page
// display list, the page device, the raster writers, the output devices and
// the PDF reader.
#pragma once

#include "colourc.h"
#include "disclist.h"
#include "fileoutput.h"
#include "filters.h"
#include "forms.h"
#include "gfxtest.h"
#include "pageraster.h"
#include "pdfread.h"
#include "rasterout.h"

namespace outputtest {

inline void registerPdfRoad() {
    static const bool done = [] {
        gfxtest::registerOnce();
        colourConverterRegister();
        filterInstall();
        formsRegister();
        disclistRegister();
        pageRasterRegister();
        rasterOutRegister();
        fileOutputRegister();
        pdfReadInstall();
        return true;
    }();
    (void)done;
}

}  // namespace outputtest
