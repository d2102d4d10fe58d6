// The PDF content executor: the input is the content stream of a page whose
// resources hold a form, an image, a shading, a pattern, graphics states and
// optional content; the page runs into the recording device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "devrecord.h"
#include "filters.h"
#include "graphics.h"
#include "pdfread.h"
#include "fuzzinterp.h"
#include "testbytes.h"

namespace {
void discard(void*, const char*, size_t) {}

std::string pdfAround(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    std::map<int, std::string> objects;
    auto obj = [&](int n, const std::string& body) { objects[n] = body; };
    obj(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [8 0 R] /D << /OFF [8 0 R] >> >> >>");
    obj(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources << "
           "/XObject << /Fm 5 0 R /Im 6 0 R /PSm 20 0 R >> /Shading << /Sh << /ShadingType 2 /ColorSpace /DeviceRGB "
           "/Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] /N 1 >> >> >> "
           "/Pattern << /P 7 0 R >> /ExtGState << /G << /LW 2 /OP true /D [[1 1] 0] >> >> "
           "/Properties << /Off 8 0 R >> /Font << /F << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
           "/ColorSpace << /CS [/Indexed /DeviceRGB 1 <ff00000000ff>] >> >> >>");
    obj(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    obj(5, "<< /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /Fm 5 0 R >> >> /Length 13 >>\nstream\n0 0 5 5 re f\n\nendstream");
    obj(6, "<< /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 4 >>\nstream\n\x01\x02\x03\x04\nendstream");
    obj(7, "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 /Resources << >> /Length 12 >>\nstream\n0 0 2 2 re f\nendstream");
    obj(8, "<< /Type /OCG /Name (off) >>");
    // A PostScript XObject whose meshes have array sources.
    const std::string ps =
        "<< /ShadingType 4 /ColorSpace /DeviceRGB /DataSource [0 10 10 1 0 0 0 90 10 0 1 0 0 50 90 0 0 1] >> shfill "
        "<< /ShadingType 6 /ColorSpace /DeviceGray /DataSource [0 0 0 0 3 0 6 0 9 3 9 6 9 9 9 9 6 9 3 9 0 6 0 3 0 "
        "0 0.3 0.6 1] >> shfill";
    obj(20, "<< /Type /XObject /Subtype /PS /Length " + std::to_string(ps.size()) + " >>\nstream\n" + ps +
                "\nendstream");
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        filterInstall();
        gsRegister();
        pdfReadInstall();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready) return 0;
    fuzz::interpreterJob(pdfInstallSecurityHandler, [&](VmContext* ctx) {
        DevRecordOptions options{};
        options.processModel = 7;
        options.write = discard;
        devRecordInstall(ctx, &options);
        const std::string pdf = pdfAround(data, size);
        VmString* s = vmNewStringFrom(ctx, pdf.data(), pdf.size(), 0);
        const VmValue f = s ? fileOpenString(ctx, s, 0) : 0;
        if (s) objRelease(ctx, vmVal(s));
        if (f && !vmIsCode(f) && vmPush(ctx, f) == 0) {
            // A bounded run: the interpreter's own limits end runaway content.
            // With repair on, as the PDF input runs: damaged data end a stream instead of the page.
            const char* run = "<< /RepairBrokenPDF true >> setuserparams { PDFfile 1 PDFpage } stopped clear\n";
            vmSendInput(ctx, run, int32_t(std::strlen(run)));
        }
    });
    return 0;
}
