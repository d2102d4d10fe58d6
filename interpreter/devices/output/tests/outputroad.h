// What the output devices' PDF tests and benchmarks register once: the
// graphics test set-up, the colour converters, filters, forms, the page
// display list, the page device, the raster writers, the output devices and
// the PDF reader; the transparency devices of a job; a file's bytes as a
// PostScript hexadecimal string; a one-page PDF file from its objects, and a
// page with transparency of every kind.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// The page lists of a test take the page's images ("@transparency" below
// the list) until the test ends, then the default again.
struct ImageSinkOn {
    ImageSinkOn() { disclistSetImageSink(true); }
    ~ImageSinkOn() { disclistSetImageSink(false); }
    ImageSinkOn(const ImageSinkOn&) = delete;
    ImageSinkOn& operator=(const ImageSinkOn&) = delete;
};

inline std::string hexString(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex = "<";
    hex.reserve(bytes.size() * 2 + 2);
    for (unsigned char ch : bytes) hex += digits[ch >> 4], hex += digits[ch & 15];
    return hex + ">";
}

// A one-page PDF file from its objects' bodies (object 1 the catalogue), with
// its cross-reference table, of the version given.
inline std::string pdfFile(const std::vector<std::string>& bodies, const char* version = "1.4") {
    std::string out = std::string("%PDF-") + version + "\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t o : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A 200 x 100 point page of every kind of mark the banded compositor takes:
// constant alpha, a Multiply fill, a stroke at alpha, a luminosity soft mask,
// a knockout group form, knockout text showing `word`, an image at alpha
// (interpolated when asked) and an image under its /SMask.
inline std::string transparencyPage(const std::string& word, bool interpolate) {
    const std::string content =
        "0.9 0.6 0.1 rg 10 10 180 80 re f "
        "q /A gs 0.1 0.3 0.9 rg 40 20 100 70 re f Q "
        "q /M gs 0.8 0.1 0.5 rg 120 5 70 60 re f Q "
        "q /A gs 0 0.5 0 RG 4 w 5 95 m 195 5 l S Q "
        "q /SM gs 0.2 0.7 0.7 rg 0 0 200 100 re f Q "
        "q /Fm0 Do Q "
        "q /K gs BT /F1 28 Tf 12 40 Td 0.7 0 0 rg (" + word + ") Tj ET Q "
        "q /A gs 30 0 0 60 150 20 cm /Im0 Do Q q 40 0 0 40 20 50 cm /Im1 Do Q";
    std::string rows;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) rows += char(x * 32), rows += char(y * 32), rows += char(128);
    std::string maskRows;
    for (int x = 0; x < 8; ++x) maskRows += char(255 - x * 30);
    const std::string group = "/B gs 0.9 0.9 0 rg 60 30 80 40 re f 0 0.8 0.8 rg 100 50 80 40 re f";
    const std::string maskGroup = "0.3 g 0 0 100 100 re f 1 g 100 0 100 100 re f";
    return pdfFile({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /ExtGState << /A "
        "<< /ca 0.5 /CA 0.5 >> /M << /ca 0.7 /BM /Multiply >> /K << /ca 0.6 /TK true >> /SM << /SMask << "
        "/Type /Mask /S /Luminosity /G 6 0 R >> >> >> /XObject << /Fm0 5 0 R /Im0 7 0 R /Im1 8 0 R >> /Font << "
        "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Group << /S /Transparency /CS "
        "/DeviceRGB >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /K true >> /Resources "
        "<< /ExtGState << /B << /ca 0.6 /BM /Difference >> >> >> /Length " +
            std::to_string(group.size()) + " >>\nstream\n" + group + "\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /CS /DeviceGray >> "
        "/Length " + std::to_string(maskGroup.size()) + " >>\nstream\n" + maskGroup + "\nendstream",
        std::string("<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace "
                    "/DeviceRGB ") +
            (interpolate ? "/Interpolate true " : "") + "/Length 192 >>\nstream\n" + rows + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
        "/SMask 9 0 R /Length 192 >>\nstream\n" + rows + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 8 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray "
        "/Length 8 >>\nstream\n" + maskRows + "\nendstream",
    });
}

}  // namespace outputtest
