// What the output devices' PDF tests and benchmarks register once: the
// graphics test set-up, the colour converters, filters, forms, the page
// display list, the page device, the raster writers, the output devices and
// the PDF reader; the transparency devices of a job; a file's bytes as a
// PostScript hexadecimal string.
#pragma once

#include <string>

#include "colourc.h"
#include "devtransparency.h"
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

// The three transparency devices under their names in the job: 0 or the
// first registration's error.
inline int registerTransparencyDevices(VmContext* ctx) {
    if (int e = devRegisterDescriptor(ctx, "@transparencyfront", &kDevTransparencyFront)) return e;
    if (int e = devRegisterDescriptor(ctx, "@transparencyfront2", &kDevTransparencyFront2)) return e;
    return devRegisterDescriptor(ctx, "@transparency", &kDevTransparency);
}

inline std::string hexString(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex = "<";
    hex.reserve(bytes.size() * 2 + 2);
    for (unsigned char ch : bytes) hex += digits[ch >> 4], hex += digits[ch & 15];
    return hex + ">";
}

}  // namespace outputtest
