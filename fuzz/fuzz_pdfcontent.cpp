// The PDF content executor: the input is the content stream of a page whose
// resources hold a form, images (one under a soft mask with /Matte, one with
// optional content and alternates), a shading, patterns, graphics states,
// optional content and calibrated spaces nested in special spaces; the page
// runs into the recording device, with pass-through fakes of the transparency devices.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "colourops.h"
#include "devices.h"
#include "devrecord.h"
#include "filters.h"
#include "graphics.h"
#include "pdfread.h"
#include "fuzzinterp.h"
#include "testbytes.h"

namespace {
void discard(void*, const char*, size_t) {}

// Fakes of the transparency devices: they pass everything on and carry
// the flags the page phases look for.
DeviceDescriptor passThroughFake(const char* name, uint32_t flags) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = flags;
    return d;
}
const DeviceDescriptor kTransparencyFakes[] = {passThroughFake("@transparencyfront", 0x4000000), passThroughFake("@transparency", 0x2000000),
                                      passThroughFake("@transparencyfront2", 0x8000000)};

std::string pdfAround(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    std::map<int, std::string> objects;
    auto obj = [&](int n, const std::string& body) { objects[n] = body; };
    obj(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [8 0 R] /D << /OFF [8 0 R] >> >> >>");
    obj(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources << "
           "/Shading << /Sh << /ShadingType 2 /ColorSpace /DeviceRGB "
           "/Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] /N 1 >> >> >> "
           "/Pattern << /P 7 0 R >> /ExtGState << /G << /LW 2 /OP true /D [[1 1] 0] >> >> "
           "/Properties << /Off 8 0 R >> /Font << /F << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
           "/ColorSpace << /CS [/Indexed /DeviceRGB 1 <ff00000000ff>] "
           // Calibrated spaces at every depth a space can stand.
           "/CalG [/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>] "
           "/CalI [/Indexed [/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>] 1 <ff000000ff00>] "
           "/LabS [/Separation /Spot [/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-128 127 -128 127] >>] "
           "<< /FunctionType 2 /Domain [0 1] /C0 [100 0 0] /C1 [50 60 -40] /N 1 >>] "
           "/CalN [/DeviceN [/A] [/CalRGB << /WhitePoint [1 1 1] /Matrix [1 0 0 0 1 0 0 0 1] >>] "
           "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 0 1] /N 1 >> "
           "<< /Colorants << /A [/Separation /A [/CalGray << /WhitePoint [1 1 1] >>] "
           "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>] >> >>] "
           "/CalP [/Pattern [/Lab << /WhitePoint [0.9642 1 0.8249] >>]] >> "
           "/XObject << /Fm 5 0 R /Im 6 0 R /ImM 10 0 R /ImA 12 0 R /PSm 20 0 R >> "
           "/Pattern << /P 7 0 R /PU 9 0 R >> >> >>");
    obj(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    obj(5, "<< /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /Fm 5 0 R >> >> /Length 13 >>\nstream\n0 0 5 5 re f\n\nendstream");
    obj(6, "<< /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 4 >>\nstream\n\x01\x02\x03\x04\nendstream");
    obj(7, "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 /Resources << >> /Length 12 >>\nstream\n0 0 2 2 re f\nendstream");
    obj(8, "<< /Type /OCG /Name (off) >>");
    obj(9, "<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 /Resources << >> /Length 12 >>\nstream\n0 0 2 2 re f\nendstream");
    // An image under a soft mask with /Matte, and one with optional content and alternates.
    obj(10, "<< /Subtype /Image /Width 2 /Height 1 /ColorSpace [/CalRGB << /WhitePoint [0.9505 1 1.089] >>] "
            "/BitsPerComponent 8 /SMask 11 0 R /Length 6 >>\nstream\n\x00\x01\x02\xfd\xfe\xff\nendstream");
    obj(11, "<< /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Matte [0.5 0.5 0.5] /Length 2 >>\nstream\n\x40\xc0\nendstream");
    obj(12, "<< /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /OC 8 0 R "
            "/Alternates [<< /Image 6 0 R >> << /Image 6 0 R /OC 8 0 R /DefaultForPrinting true >>] /Length 1 >>\nstream\n\x80\nendstream");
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
        // As transparency devices would: the reader paints soft masks, and a second pass is wanted.
        options.control = [](VmContext*, int code, void* block, size_t size, void*) -> int {
            if (code == 0x1400B) return VM_NOTHANDLED;
            if (code == 0x1401F && size == sizeof(int32_t)) *static_cast<int32_t*>(block) = 1;
            return 0;
        };
        devRecordInstall(ctx, &options);
        for (const DeviceDescriptor& d : kTransparencyFakes) devRegisterDescriptor(ctx, d.name, &d);
        // The image converters as the DOM road has them: CIE-based and Indexed rows pass as they come.
        for (const char* n : {"@frontcie2base", "@cie2base", "@csd2base", "@ind2base", "@frontind2base"})
            devRegisterDescriptor(ctx, n, &kDevDomPassThrough2Base);
        const std::string pdf = pdfAround(data, size);
        VmString* s = vmNewStringFrom(ctx, pdf.data(), pdf.size(), 0);
        const VmValue f = s ? fileOpenString(ctx, s, 0) : 0;
        if (s) objRelease(ctx, vmVal(s));
        if (f && !vmIsCode(f) && vmPush(ctx, f) == 0) {
            // A bounded run: the interpreter's own limits end runaway content.
            // With repair on, as the PDF input runs: damaged data end a stream instead of the page.
            // CIE-based colours render through a colour rendering, as the start-up library gives one.
            const char* run =
                "<< /RepairBrokenPDF true >> setuserparams << /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] "
                "/TransformPQR [{} {} {}] >> setcolorrendering { PDFfile 1 PDFpage } stopped clear\n";
            vmSendInput(ctx, run, int32_t(std::strlen(run)));
        }
    });
    return 0;
}
