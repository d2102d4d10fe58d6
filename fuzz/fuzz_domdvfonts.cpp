// The DOM device's font builders: the first byte chooses where the rest goes
// (the FontFile2 program of a simple TrueType font, of a CID TrueType font
// under Identity-H, or the ToUnicode stream of an unembedded CID font of the
// Identity ordering, which the CJK face stands in for), in a PDF input job
// whose page shows one- and two-byte codes into the "domdv" device; every
// glyph run of the page is then placed through the font library.
#include <cstdio>
#include <map>
#include <string>

#include "domglyphs.h"
#include "dompage.h"
#include "fuzzcommon.h"
#include "testbytes.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"

namespace {

using namespace KPL;

enum Kind { SimpleTrueType, CidTrueType, UnembeddedWithToUnicode, kKinds };

std::string pdfAround(Kind kind, const std::string& data) {
    using KPL::test::pdfStream;
    const std::string content =
        "BT /F 12 Tf 10 50 Td (AB\\000\\001\\377 ) Tj <00010041FFFF0000> Tj [(A) -250 <0042> 120 (C)] TJ "
        "1 Tr (AB) Tj 3 Tr <0041> Tj ET";
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Count 1 /Kids [3 0 R] >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
                 "/Resources << /Font << /F 5 0 R >> >> >>";
    objects[4] = pdfStream("", content);
    const std::string identity = "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>";
    switch (kind) {
    case SimpleTrueType:
        objects[5] = "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Fuzz /FirstChar 32 /LastChar 34 "
                     "/Widths [250 500 750] /Encoding /WinAnsiEncoding /FontDescriptor 7 0 R >>";
        break;
    case CidTrueType:
    case UnembeddedWithToUnicode:
        objects[5] = std::string("<< /Type /Font /Subtype /Type0 /BaseFont /Fuzz /Encoding /Identity-H ") +
                     "/DescendantFonts [6 0 R]" + (kind == UnembeddedWithToUnicode ? " /ToUnicode 8 0 R" : "") + " >>";
        objects[6] = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Fuzz " + identity + " /DW 900 " +
                     (kind == CidTrueType ? "/FontDescriptor 7 0 R /CIDToGIDMap 9 0 R" : "") + " >>";
        break;
    default:
        break;
    }
    if (kind != UnembeddedWithToUnicode) {
        objects[7] = "<< /Type /FontDescriptor /FontName /Fuzz /Flags 32 /FontBBox [0 0 1000 1000] /FontFile2 8 0 R >>";
        objects[9] = pdfStream("", std::string("\x00\x00\x00\x01\x00\x02\x00\x03", 8));
    }
    objects[8] = pdfStream("", data);
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    static shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
    const Kind kind = Kind(data[0] % kKinds);
    const std::string pdf = pdfAround(kind, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    fuzz::guarded([&] {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(
            IInputStream::createFromMemory(root.get(), pdf.data(), int32_t(pdf.size()), true, false));
        s.sourceId = 1;
        struct End {
            CTulnInstance& i;
            ~End() {
                try {
                    i.endJob();
                } catch (const IKPLError&) {
                }
            }
        } end{*instance};
        if (instance->beginPDFInputJob(nullptr, s) < 1) return;
        shared_ptr<IDOMFixedPage> page = instance->getPage(0);
        if (!page) return;
        DOMNodeVector runs;
        page->findChildrenOfType(eDOMGlyphsNode, runs, true);
        for (const auto& node : runs)
            if (auto run = objectCast<IDOMGlyphs>(node)) {
                DOMGlyphDataVector glyphs;
                fuzz::guarded([&] { run->getGlyphs(glyphs); });
            }
    });
    return 0;
}
