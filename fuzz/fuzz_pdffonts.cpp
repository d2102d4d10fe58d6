// The PDF font loader over embedded font streams: the first byte chooses
// where the rest goes (a FontFile, FontFile2 or FontFile3 program of a simple
// or a CID font, or an embedded CMap stream, alone or used by another one),
// in a PDF job with the start-up library whose page shows codes of one and
// two bytes with every rendering mode into the recording device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "devrecord.h"
#include "filters.h"
#include "fonts.h"
#include "fuzzinterp.h"
#include "testbytes.h"
#include "graphics.h"
#include "pdfread.h"
#include "vmdevicekinds.h"

namespace {

// Takes what the recording device writes and drops it; the input is exercised by the recording
// itself.
void discard(void*, const char*, size_t) {}

// The order matters: kinds before CMapAlone carry a font program, and kKinds is the divisor for
// the first byte. With 8 kinds a byte of 9 chooses TrueType; adding a kind changes which one
// existing inputs choose.
enum Kind { Type1, TrueType, Type1C, OpenType, CidTrueType, CidCff, CMapAlone, CMapUsed, kKinds };

using KPL::test::pdfStream;

// Object numbers are the same for every kind: 5 descendant, 6 descriptor, 7 encoding CMap, 8 glyph
// map, 9 font program, 10 used CMap, 11 font. Those a kind does not need are written as null, so
// fixed references always resolve.
std::string pdfAround(Kind kind, const std::string& data) {
    const std::string content =
        "BT /F 12 Tf 10 50 Td (AB\\000\\001\\377) Tj <00010041FFFF8140> Tj [(A) -250 <0042> 120 (C)] TJ "
        "2 Tc 3 Tw 80 Tz 14 TL 2 Ts (a b) ' 1 Tr (AB) Tj 2 Tr <0041> Tj 3 Tr (A) Tj 7 Tr (B) Tj ET";
    std::string font, descendant, descriptor, extra;
    const std::string cidInfo = "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>";
    switch (kind) {
    case Type1:
    case TrueType:
    case Type1C:
    case OpenType:
        // The differences start at code 65, so A shows the glyph B, B shows A, and C shows the
        // space. The widths cover only codes 32 to 34, so the letters on the page fall outside
        // them.
        font = std::string("<< /Type /Font /Subtype /") + (kind == TrueType ? "TrueType" : "Type1") +
               " /BaseFont /ABCDEF+Fuzz /FirstChar 32 /LastChar 34 /Widths [250 500 750] "
               "/Encoding << /BaseEncoding /WinAnsiEncoding /Differences [65 /B /A /space] >> /FontDescriptor 6 0 R >>";
        break;
    case CidTrueType:
    case CidCff:
        font = "<< /Type /Font /Subtype /Type0 /BaseFont /Fuzz /Encoding /Identity-H /DescendantFonts [5 0 R] >>";
        // With Identity-H the codes are CIDs: 0001 gets width 500 from the list, 0041 is 65 and
        // gets 700 from the range, and FFFF falls back to the default 900.
        descendant = std::string("<< /Type /Font /Subtype /") + (kind == CidCff ? "CIDFontType0" : "CIDFontType2") +
                     " /BaseFont /Fuzz " + cidInfo + " /FontDescriptor 6 0 R /DW 900 /W [1 [500 600] 65 66 700] " +
                     "/CIDToGIDMap " + (kind == CidTrueType ? "8 0 R" : "/Identity") + " >>";
        break;
    case CMapAlone:
    case CMapUsed:
        // Over an unembedded font of a CJK ordering: its face stands in.
        font = "<< /Type /Font /Subtype /Type0 /BaseFont /Fuzz /Encoding 7 0 R /DescendantFonts [5 0 R] >>";
        descendant = "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Fuzz /CIDSystemInfo << /Registry (Adobe) "
                     "/Ordering (Japan1) /Supplement 2 >> /FontDescriptor 6 0 R /W2 [1 [-1000 500 880]] >>";
        break;
    default:
        break;
    }
    const char* key = kind == Type1 ? "FontFile" : (kind == TrueType || kind == CidTrueType) ? "FontFile2" : "FontFile3";
    const bool program = kind < CMapAlone;
    descriptor = std::string("<< /Type /FontDescriptor /FontName /Fuzz /Flags 32 /FontBBox [0 0 1000 1000] ") +
                 (program ? std::string("/") + key + " 9 0 R" : "") + " >>";
    // For CMapUsed the top CMap is well formed and the input sits in object 10, reached through
    // UseCMap. The top one maps only 0041, to 843, so other codes depend on the input. For
    // CMapAlone the input is the encoding itself.
    std::string cmap;
    if (kind == CMapUsed)
        cmap = pdfStream("/Type /CMap /CMapName /FuzzTop /UseCMap 10 0 R /WMode 1",
                      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /FuzzTop def "
                      "/WMode 1 def 1 begincodespacerange <0000> <FFFF> endcodespacerange "
                      "1 begincidchar <0041> 843 endcidchar endcmap CMapName currentdict /CMap defineresource pop end end");
    else if (kind == CMapAlone)
        cmap = pdfStream("/Type /CMap /CMapName /Fuzz", data);
    std::string subtype = kind == Type1C ? "/Subtype /Type1C" : kind == OpenType ? "/Subtype /OpenType"
                          : kind == CidCff ? "/Subtype /CIDFontType0C" : "";
    // The whole program is declared as the clear text portion, with nothing in the encrypted or
    // trailing ones.
    if (kind == Type1) subtype = "/Length1 " + std::to_string(data.size()) + " /Length2 0 /Length3 0";

    std::map<int, std::string> objects;
    auto obj = [&](int n, const std::string& body) { objects[n] = body; };
    obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    obj(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /Font << /F 11 0 R >> >> >>");
    obj(4, pdfStream("", content));
    obj(5, descendant.empty() ? "null" : descendant);
    obj(6, descriptor);
    obj(7, cmap.empty() ? "null" : cmap);
    // The length is given because the data begin with a zero byte, where a plain C string would
    // end and leave the stream empty.
    obj(8, pdfStream("", std::string("\x00\x00\x00\x01\x00\x02\x00\x03", 8)));
    obj(9, program ? pdfStream(subtype, data) : "null");
    obj(10, kind == CMapUsed ? pdfStream("/Type /CMap /CMapName /Fuzz", data) : "null");
    obj(11, font);
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process, with the registrations made before the machine is initialised. If
    // that fails, every input returns at once.
    static bool ready = [] {
        filterInstall();
        gsRegister();
        fontsRegister();
        pdfReadInstall();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    if (!ready || size < 1) return 0;
    // Filled once and handed to every job. Failure aborts, so a missing device set can't pass for
    // a run of harmless inputs.
    static IODevice devices[kVmPdfJobDeviceCount];
    static const bool haveDevices = vmPdfJobDevices(devices, nullptr, nullptr) > 0;
    if (!haveDevices) std::abort();
    // The size test above makes this read valid. A single byte is enough and gives an empty body.
    const Kind kind = Kind(data[0] % kKinds);
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::interpreterJobOn(devices, pdfInstallSecurityHandler, [&](VmContext* ctx) {
        DevRecordOptions options{};
        options.processModel = 7;
        options.write = discard;
        devRecordInstall(ctx, &options);
        const std::string pdf = pdfAround(kind, body);
        VmString* s = vmNewStringFrom(ctx, pdf.data(), pdf.size(), 0);
        const VmValue f = s ? fileOpenString(ctx, s, 0) : 0;
        if (s) objRelease(ctx, vmVal(s));
        if (f && !vmIsCode(f) && vmPush(ctx, f) == 0) {
            // The file pushed above is the operand of PDFfile. An error inside the braces is
            // caught by stopped, and clear drops its result with whatever else is left on the
            // stack.
            const char* run = "initgraphics { PDFfile 1 PDFpage } stopped clear\n";
            vmSendInput(ctx, run, int32_t(std::strlen(run)));
        }
    });
    return 0;
}
