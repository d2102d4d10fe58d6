// End to end: every suite PDF opened by the PDF input and written through the
// XPS and OpenXPS outputs. Each package passes unzip -t and xmllint, every
// font part is an OpenType file (once de-obfuscated), mutool draw (both
// flavours) and xpstopng (XPS) at 96 dpi are within 28 dB PSNR (after a
// 4 x 4 box average) of the GPU renderer's drawing of the PDF pages, and the
// package read back through the XPS input draws within 30 dB of the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domfont.h"
#include "dompage.h"
#include "imagedecode.h"
#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstream.h"
#include "renderspec.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vulkanrender.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;
using namespace KPL;

const shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static const shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}
IKPLClassFactory* f() { return root().get(); }

// The GPU renderer's drawing of a page at 96 dpi (one page unit a pixel).
CDecodedImage drawDirectly(const shared_ptr<IDOMFixedPage>& page) {
    // Kept to the end of the process, so that the Vulkan driver outlives the leak check.
    static const shared_ptr<TulnOrvo::IVornRenderer>& renderer =
        *new shared_ptr<TulnOrvo::IVornRenderer>(TulnOrvo::IVornRenderer::create(root(), -1));
    CDecodedImage out;
    if (!renderer || !page) return out;
    const uint32_t w = uint32_t(page->getWidth() + 0.5), h = uint32_t(page->getHeight() + 0.5);
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 0xA5);
    TulnOrvo::CFrameBufferRenderSpec target;
    target.processColorSpace = IDOMColorSpaceDeviceRGB::create(f());
    target.width = w;
    target.height = h;
    target.depth = 8;
    target.antiAliasFactor = 4;
    target.sourceRect = RectTmpl<double>(0, 0, w, h);
    target.buffer = rgb.data();
    target.rowStride = int32_t(w * 3);
    renderer->render(page, target);
    out.ok = true;
    out.width = w;
    out.height = h;
    out.channels = 3;
    out.depth = 8;
    out.samples.assign(rgb.begin(), rgb.end());
    return out;
}

std::vector<std::string> entriesOf(const std::string& package) {
    std::string names;
    EXPECT_EQ(fx::run("unzip -Z1 " + package, &names), 0) << names;
    std::vector<std::string> out;
    std::istringstream in(names);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string quoted(const std::string& name) {
    std::string q;
    for (char c : name) {
        if (c == '[' || c == ']') q += '\\';
        q += c;
    }
    return "'" + q + "'";
}

bool endsWith(const std::string& s, const char* e) {
    return s.size() > strlen(e) && s.compare(s.size() - strlen(e), strlen(e), e) == 0;
}

// unzip -t, xmllint on every XML part, and every font part OpenType.
void expectValidPackage(const std::string& package) {
    std::string log;
    ASSERT_EQ(fx::run("unzip -tq " + package, &log), 0) << log;
    for (const std::string& name : entriesOf(package)) {
        bool xml = false;
        for (const char* e : {".xml", ".rels", ".fpage", ".fdoc", ".fdseq", ".struct"}) xml = xml || endsWith(name, e);
        if (xml) {
            EXPECT_EQ(fx::run("unzip -p " + package + " " + quoted(name) + " | xmllint --noout -", &log), 0)
                << name << ": " << log << " (xmllint comes with scripts/install-deps.sh)";
            continue;
        }
        const bool obfuscated = endsWith(name, ".odttf");
        if (!obfuscated && !endsWith(name, ".otf") && !endsWith(name, ".ttf")) continue;
        std::string bytes;
        ASSERT_EQ(fx::run("unzip -p " + package + " " + quoted(name), &bytes), 0) << name;
        ASSERT_GE(bytes.size(), 32u) << name;
        if (obfuscated) deobfuscateFontHeader(reinterpret_cast<uint8_t*>(bytes.data()), KPLSysString(("/" + name).c_str()));
        const std::string tag = bytes.substr(0, 4);
        EXPECT_TRUE(tag == std::string("\0\1\0\0", 4) || tag == "OTTO" || tag == "true" || tag == "ttcf")
            << name << " is no OpenType file";
    }
}

// Every file of the suite, in name order.
std::vector<std::string> suiteFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ORVO_TESTFILES "/pdf-suite"))
        if (e.path().extension() == ".pdf") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// At most this many pages of a file are compared.
constexpr uint32_t kPagesCompared = 2;

// Soft-mask groups: the default chain keeps them and the markup refuses their
// brushes (99); the preset "Preserve" converts them at 150 dpi.
bool needsPreserve(const std::string& name) {
    return name == "poster-icc-cmyk-smask-rtl.pdf" || name == "smask-group-shading.pdf";
}
// The bitmap glyphs of these files' Type 3 fonts become images painted
// through opacity masks, which xpstopng fills as whole rectangles (mutool and
// the read-back draw them within 35 dB).
double xpstopngFloor(const std::string& name) {
    return name == "poster-icc-cmyk-smask-rtl.pdf" || name == "smask-group-shading.pdf" ? 20.0 : 28.0;
}

// One file written in one flavour and compared page by page.
void checkSuiteFile(const std::string& name, bool openXps) {
    const std::string folder = ORVO_TESTFILES "/pdf-suite/";
    SCOPED_TRACE(name + (openXps ? " as OpenXPS" : " as XPS"));
    shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(folder + name));
    ASSERT_TRUE(assembly);
    fx::TempDir dir;
    const std::string package = dir.path() + (openXps ? "/suite.oxps" : "/suite.xps");
    shared_ptr<TulnOrvo::IOutput> output =
        TulnOrvo::IOutput::create(root(), openXps ? TulnOrvo::eFormatOpenXPS : TulnOrvo::eFormatXPS, nullptr);
    std::string error;
    if (needsPreserve(name)) {
        try {
            output->writeAssemblyToFile(assembly, std::string_view(package));
        } catch (const IKPLError& e) {
            error = std::to_string(e.getErrorCode());
        }
        EXPECT_EQ(error, "99") << "the default chain keeps soft masks";
        error.clear();
        output->setPreset("Preserve");
    }
    try {
        output->writeAssemblyToFile(assembly, std::string_view(package));
    } catch (const IKPLError& e) {
        error = "error " + std::to_string(e.getErrorCode()) + " at " + std::string(e.getPlace()) + " " +
                std::to_string(e.getLine());
    }
    ASSERT_EQ(error, "");
    expectValidPackage(package);
    shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(0);
    const uint32_t count = std::min<uint32_t>(document->getNumPages(), kPagesCompared);
    std::string log;
    ASSERT_EQ(fx::run("mutool draw -q -r 96 -o " + dir.path() + "/mu-%d.png " + package + " 1-" +
                          std::to_string(count),
                      &log),
              0)
        << log << " (mupdf-tools come with scripts/install-deps.sh)";
    if (!openXps) {
        ASSERT_EQ(fx::run("xpstopng -r 96 -l " + std::to_string(count) + " " + package + " " + dir.path() +
                              "/gx",
                          &log),
                  0)
            << log << " (libgxps-utils come with scripts/install-deps.sh)";
    }
    shared_ptr<TulnOrvo::IDocumentAssembly> back =
        TulnOrvo::IInput::create(root(), openXps ? TulnOrvo::eFormatOpenXPS : TulnOrvo::eFormatXPS, nullptr)
            ->open(std::string_view(package));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->getDocument(0)->getNumPages(), document->getNumPages());
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const CDecodedImage pdf = drawDirectly(document->getPage(i)->getContent());
        const CDecodedImage mu = decodePNG(dir.path() + "/mu-" + std::to_string(i + 1) + ".png");
        const CDecodedImage ours = drawDirectly(back->getDocument(0)->getPage(i)->getContent());
        ASSERT_TRUE(pdf.ok && mu.ok && ours.ok);
        const double muDb = boxPSNR(pdf, mu), oursDb = boxPSNR(pdf, ours);
        EXPECT_GE(muDb, 28.0) << "mutool against the PDF page";
        EXPECT_GE(oursDb, 30.0) << "read back through the XPS input";
        double gxDb = 0;
        if (!openXps) {
            // xpstopng pads the page number to the width of the page count.
            std::string number = std::to_string(i + 1);
            const size_t width = std::to_string(document->getNumPages()).size();
            if (number.size() < width) number.insert(0, width - number.size(), '0');
            const CDecodedImage gx = decodePNG(dir.path() + "/gx-" + number + ".png");
            ASSERT_TRUE(gx.ok);
            gxDb = boxPSNR(pdf, gx);
            EXPECT_GE(gxDb, xpstopngFloor(name)) << "xpstopng against the PDF page";
        }
        if (std::getenv("ORVO_E2E_PRINT"))
            std::printf("%s %s p%u: mutool %.1f, xpstopng %.1f, read back %.1f dB\n", name.c_str(),
                        openXps ? "oxps" : "xps", i + 1, muDb, gxDb, oursDb);
    }
}

// A suite file and the flavour it is written as: one case each, so that
// CTest spreads them.
struct SuiteCase {
    std::string file;
    bool openXps;
};
std::vector<SuiteCase> suiteCases() {
    std::vector<SuiteCase> cases;
    for (const std::string& name : suiteFiles())
        for (bool openXps : {false, true}) cases.push_back({name, openXps});
    return cases;
}
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.file << (c.openXps ? " as OpenXPS" : " as XPS"); }
std::string suiteCaseName(const ::testing::TestParamInfo<SuiteCase>& info) {
    std::string n = info.param.file.substr(0, info.param.file.size() - 4) + (info.param.openXps ? "_OpenXPS" : "_XPS");
    for (char& ch : n)
        if (!std::isalnum(uint8_t(ch))) ch = '_';
    return n;
}

class EndToEndXpsOutputSuite : public ::testing::TestWithParam<SuiteCase> {};

}  // namespace

TEST(EndToEndXpsOutput, TheSuiteHasItsFilesUnderBothFlavours) {
    ASSERT_GE(suiteFiles().size(), 20u);
    EXPECT_EQ(suiteCases().size(), suiteFiles().size() * 2);
}

TEST_P(EndToEndXpsOutputSuite, SuiteFilesWrittenAsBothFlavoursDrawAlike) {
    checkSuiteFile(GetParam().file, GetParam().openXps);
}

INSTANTIATE_TEST_SUITE_P(Each, EndToEndXpsOutputSuite, ::testing::ValuesIn(suiteCases()), suiteCaseName);

// The outline becomes a DocumentStructure part whose entries' titles and
// levels are the outline's as qpdf reports it.
TEST(EndToEndXpsOutput, OutlineBecomesTheDocumentStructure) {
    const std::string file = ORVO_TESTFILES "/pdf-suite/cjk-chinese-cid-truetype.pdf";
    fx::TempDir dir;
    std::ofstream(dir.path() + "/qpdf.py") << "import json, sys\n"
                                              "def walk(entries, level):\n"
                                              "    for e in entries:\n"
                                              "        print('%d\\t%s' % (level, e['title']))\n"
                                              "        walk(e['kids'], level + 1)\n"
                                              "walk(json.load(sys.stdin)['outlines'], 1)\n";
    std::ofstream(dir.path() + "/struct.py") << "import sys, xml.etree.ElementTree as ET\n"
                                                "for e in ET.parse(sys.stdin).getroot().iter():\n"
                                                "    if e.tag.endswith('}OutlineEntry'):\n"
                                                "        print('%s\\t%s' % (e.get('OutlineLevel', '1'), "
                                                "e.get('Description')))\n";
    std::string expected, log;
    ASSERT_EQ(fx::run("qpdf --json --json-key=outlines " + file + " | python3 " + dir.path() + "/qpdf.py", &expected),
              0)
        << expected;
    ASSERT_GT(expected.size(), 10u);
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        const std::string package = dir.path() + (openXps ? "/outline.oxps" : "/outline.xps");
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root(), TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(file));
        TulnOrvo::IOutput::create(root(), openXps ? TulnOrvo::eFormatOpenXPS : TulnOrvo::eFormatXPS, nullptr)
            ->writeAssemblyToFile(assembly, std::string_view(package));
        std::string structure;
        for (const std::string& name : entriesOf(package))
            if (endsWith(name, ".struct")) structure = name;
        ASSERT_EQ(structure.rfind("Structure/", 0), 0u) << structure;
        const std::string rels = "Documents/1/_rels/FixedDocument.fdoc.rels";
        ASSERT_EQ(fx::run("unzip -p " + package + " " + rels, &log), 0) << log;
        EXPECT_NE(log.find("documentstructure"), std::string::npos) << log;
        std::string written;
        ASSERT_EQ(fx::run("unzip -p " + package + " " + structure + " | python3 " + dir.path() + "/struct.py",
                          &written),
                  0)
            << written;
        EXPECT_EQ(written, expected);
    }
}

}  // namespace tooltest
