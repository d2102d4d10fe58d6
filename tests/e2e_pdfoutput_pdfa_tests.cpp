// PDF/A files written by the PDF output and read back by mutool: what the
// page preparation changes in the annotations' appearances shows in the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstring.h"
#include "pdfbuilder.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

// Writes the file under the preset; the error text when it fails.
std::string writeUnderPreset(const std::string& in, const std::string& out, const std::string& preset) {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(in));
        if (!assembly) return "no assembly";
        KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPDF, nullptr);
        output->setPreset(preset);
        output->writeAssemblyToFile(assembly, std::string_view(out));
        // ORVO_E2E_KEEP names a folder that keeps a copy of each file written, for a look.
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep) {
            std::string name = preset;
            for (char& ch : name)
                if (ch == '/') ch = '-';
            fx::writeFile(std::string(keep) + "/annotation-" + name + ".pdf", fx::readFile(out));
        }
        return "";
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    }
}

// A page whose square annotation draws its appearance in DeviceCMYK, which
// the default RGB intent does not cover: from PDF/A-2 on the appearance is
// written in an ICC-based space; under PDF/A-1b the chain turns it into RGB.
// No file keeps the CMYK operator.
TEST(EndToEndPdfOutputPdfA, AnnotationAppearancesLeaveUncoveredDeviceSpaces) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [5 0 R] /Contents 4 0 R >>");
    b.stream(4, "", "0 0 1 rg 100 100 50 50 re f\n");
    b.object(5, "<< /Type /Annot /Subtype /Square /F 4 /Rect [10 10 50 50] /AP << /N 6 0 R >> >>");
    b.stream(6, "/Type /XObject /Subtype /Form /BBox [0 0 40 40]", "0 1 0 0 k 0 0 40 40 re f\n");
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    const std::string in = dir.file("in.pdf");
    fx::writeFile(in, b.build());
    struct Case {
        const char* preset;
        const char* operators;  // what the appearance's stream paints with
        bool iccBased;          // its resources name an ICCBased space
    } cases[] = {{"PDF/A-2b", " scn\n", true}, {"PDF/A-3b", " scn\n", true}, {"PDF/A-1b", " rg\n", false}};
    // mutool's paths count from 1: the page's first annotation, its normal appearance.
    const std::string appearance = " trailer/Root/Pages/Kids/1/Annots/1/AP/N";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(writeUnderPreset(in, out, c.preset), "");
        std::string stream, spaces;
        ASSERT_EQ(fx::run("mutool show " + out + appearance, &stream), 0) << stream;
        ASSERT_EQ(fx::run("mutool show " + out + appearance + "/Resources/ColorSpace", &spaces), 0) << spaces;
        EXPECT_NE(stream.find("endstream"), std::string::npos) << stream;
        EXPECT_EQ(stream.find(" k\n"), std::string::npos) << stream;
        EXPECT_NE(stream.find(c.operators), std::string::npos) << stream;
        // Each space the resources name by reference, resolved.
        std::string resolved;
        const std::regex reference("(\\d+) 0 R");
        for (auto it = std::sregex_iterator(spaces.begin(), spaces.end(), reference); it != std::sregex_iterator(); ++it) {
            std::string object;
            EXPECT_EQ(fx::run("mutool show " + out + " " + (*it)[1].str(), &object), 0) << object;
            resolved += object;
        }
        EXPECT_EQ(resolved.find("/ICCBased") != std::string::npos, c.iccBased) << spaces << resolved;
        std::string check;
        EXPECT_EQ(fx::run("qpdf --check " + out, &check), 0) << check;
    }
}

}  // namespace
}  // namespace TulnOrvo::e2e
