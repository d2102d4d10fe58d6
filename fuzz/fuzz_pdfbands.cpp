// PDF pages with transparency into small bands: the input is the content
// stream of a page whose resources hold graphics states with constant alpha,
// blend modes and a luminosity soft mask, a transparency group form, an image
// under a soft mask and a shading; the reader runs it with the transparency
// devices installed over the test page device's bands. An input whose first
// byte is 0x01 has the rest run banded instead: the page recorded by
// "@disclist" (taking the page's images, "@transparency" below it) and
// played in 8-row bands into three 8-bit planes of an output device.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "band.h"
#include "bandpagedevice.h"
#include "devices.h"
#include "devtransparency.h"
#include "disclist.h"
#include "fileoutput.h"
#include "filters.h"
#include "forms.h"
#include "fuzzinterp.h"
#include "graphics.h"
#include "pageraster.h"
#include "pdfread.h"
#include "rasterout.h"
#include "testbytes.h"

namespace {

constexpr int32_t kW = 37, kH = 29;  // small, odd: rows end inside a word
constexpr int kBands = 3;
BandBuffer* gBands[kBands];

int installPage(VmContext* ctx) {
    const uint32_t keys[kBands] = {bandKey(8, BR_ONE) | 2, bandKey(24, BR_THREE) | 1, bandKey(16, BR_FOUR) | 4};
    const VmValue r = shapeRect(ctx, 0, 0, kW, kH);
    if (vmIsCode(r)) return int(r);
    for (int i = 0; i < kBands; ++i) {
        BandRequest req{keys[i] | BR_ALLOCATE, 0, nullptr, 0, 0};
        gBands[i] = bandCreate(ctx, &req, shapeOf(r));
        if (bandIsError(gBands[i])) gBands[i] = nullptr;
    }
    shapeReleaseRef(ctx, shapeOf(r));
    for (BandBuffer* b : gBands)
        if (!b) return E_VMerror;
    return bandPageInstall(ctx, gBands, kBands, kW, kH, 36);
}

void freeBands(VmContext* ctx) {
    if (gBands[kBands - 1]) bandPageFlush(ctx, gBands, kBands);
    renderFreeScratch(ctx);
    for (BandBuffer*& b : gBands) {
        bandFree(ctx, b);
        b = nullptr;
    }
}

std::string pdfAround(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    std::map<int, std::string> objects;
    auto obj = [&](int n, const std::string& body) { objects[n] = body; };
    obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    obj(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 56] /Contents 4 0 R "
           "/Group << /S /Transparency /CS /DeviceRGB /I true >> /Resources << "
           "/ExtGState << /A << /ca 0.5 /CA 0.25 >> /M << /BM /Multiply /ca 0.75 >> "
           "/K << /TK true /BM /Luminosity >> /S << /SMask << /S /Luminosity /G 5 0 R >> >> "
           "/N << /SMask /None /ca 1 /CA 1 /BM /Normal >> >> "
           "/Shading << /Sh << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 72 0] "
           "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> "
           "/Font << /F << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
           "/XObject << /Fm 5 0 R /Im 6 0 R >> >> >>");
    obj(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    obj(5, "<< /Subtype /Form /BBox [0 0 40 40] /Group << /S /Transparency /K true /I true /CS /DeviceGray >> "
           "/Length 26 >>\nstream\n0.5 g 0 0 30 30 re f 1 g\nendstream");
    obj(6, "<< /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 /SMask 7 0 R "
           "/Length 12 >>\nstream\n\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\nendstream");
    obj(7, "<< /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 4 >>\n"
           "stream\n\x00\x55\xaa\xff\nendstream");
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

// The page's three planes, 8-row bands of them.
uint8_t gPlanes[3][kW * kH];

std::string bandedSetup() {
    std::string buffers, strides;
    for (auto& plane : gPlanes) {
        char address[40];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(plane));
        buffers += (buffers.empty() ? "" : ",") + std::string(address);
        strides += (strides.empty() ? "" : ",") + std::to_string(kW);
    }
    const std::string options = "filebandseparation;parallel;bits=8;format=mem;buffers=" + buffers + ";strides=" +
                                strides + ";inverts=0,0,0;dpi=36;width=" + std::to_string(kW) + "p;height=" +
                                std::to_string(kH) + "p;bandsize=" + std::to_string(8 * 3 * ((kW + 7) / 8 * 8));
    return "<< /EnableDownsampling false >> setuserparams << /OutputDevice (" + options +
           ") /SeparationColorNames [ ] /SeparationOrder [ /Red /Green /Blue ] /ProcessColorModel /DeviceRGB "
           "/Separations true /EndPage {exch pop 2 ne} bind >> setpagedevice\n";
}

// Opens the PDF bytes as a file on the operand stack and runs `program` over it.
void runPdf(VmContext* ctx, const std::string& pdf, const char* program) {
    VmString* s = vmNewStringFrom(ctx, pdf.data(), pdf.size(), 0);
    const VmValue f = s ? fileOpenString(ctx, s, 0) : 0;
    if (s) objRelease(ctx, vmVal(s));
    if (f && !vmIsCode(f) && vmPush(ctx, f) == 0) vmSendInput(ctx, program, int32_t(std::strlen(program)));
}

void runBanded(VmContext* ctx, const std::string& pdf) {
    for (auto& plane : gPlanes)
        if (!rasterOutRegisterBuffer(ctx, plane, sizeof plane)) return;
    const std::string setup = bandedSetup();
    vmSendInput(ctx, setup.data(), int32_t(setup.size()));
    runPdf(ctx, pdf, "<< /RepairBrokenPDF true >> setuserparams { PDFfile 1 PDFpage showpage } stopped clear\n");
    rasterOutUnregisterAll(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        filterInstall();
        gsRegister();
        formsRegister();
        disclistRegister();
        pageRasterRegister();
        rasterOutRegister();
        fileOutputRegister();
        pdfReadInstall();
        transparencyDevicesRegister();
        disclistSetImageSink(true);
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready) return 0;
    if (size > 0 && data[0] == 0x01) {
        fuzz::interpreterJob(pdfInstallSecurityHandler,
                             [&](VmContext* ctx) { runBanded(ctx, pdfAround(data + 1, size - 1)); });
        return 0;
    }
    fuzz::interpreterJob(pdfInstallSecurityHandler, [&](VmContext* ctx) {
        if (installPage(ctx) == 0) {
            runPdf(ctx, pdfAround(data, size),
                   "<< /RepairBrokenPDF true >> setuserparams { PDFfile 1 PDFpage } stopped clear\n");
        }
        freeBands(ctx);
    });
    return 0;
}
