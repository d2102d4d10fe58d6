// The PDF input job of the instance: opening (2300, 2301, no password in any
// error text), page count, boxes and rotation, pages run into the "domdv"
// device as DOM, the shared suite and the damaged files.
#include "domdv.h"
#include "graphics.h"
#include "vmcore.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "domdump.h"
#include "dompage.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

#ifndef ORVO_TESTFILES
#error "ORVO_TESTFILES names the folder of the test PDFs"
#endif

namespace KPL::test {
namespace {

std::string readFile(const std::string& relative) {
    std::ifstream in(std::string(ORVO_TESTFILES) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PDF of the object bodies (object n+1 is bodies[n]) with a classic table.
std::string buildPdf(const std::vector<std::string>& bodies, const std::string& trailerExtra = "") {
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R " + trailerExtra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string stream(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string deflate(const std::string& data) {
    uLongf n = compressBound(uLong(data.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 9);
    out.resize(n);
    return out;
}

std::string md5(const std::string& in) {
    unsigned char out[16];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string rc4(const std::string& key, const std::string& in) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + uint8_t(key[size_t(i) % key.size()])) & 255;
        std::swap(s[i], s[j]);
    }
    std::string out = in;
    for (size_t k = 0, i = 0, j = 0; k < in.size(); ++k) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out[k] = char(uint8_t(in[k]) ^ s[(s[i] + s[j]) & 255]);
    }
    return out;
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// A one-page file under the standard handler (revision 2, 40 bits) whose user password is given.
std::string encryptedPdf(const std::string& user) {
    static const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                           0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                           0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    const std::string pad(reinterpret_cast<const char*>(kPad), 32);
    const std::string id = "0123456789abcdef";
    const std::string o(32, 'O');
    const int32_t p = -4;
    const std::string pbytes = {char(p), char(p >> 8), char(p >> 16), char(p >> 24)};
    const std::string key = md5((user + pad).substr(0, 32) + o + pbytes + id).substr(0, 5);
    const std::string u = rc4(key, pad);
    return buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                     "<< /Filter /Standard /V 1 /R 2 /O <" + hex(o) + "> /U <" + hex(u) + "> /P -4 >>"},
                    "/Encrypt 4 0 R /ID [<" + hex(id) + "> <" + hex(id) + ">]");
}

class PdfJobTest : public BridgeTest {
protected:
    // The DOM device makes its objects through the root object.
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    int32_t open(const std::string& bytes, const std::string& password = "") {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(bytes));
        s.sourceId = 7;
        s.password = password;
        return instance->beginPDFInputJob(nullptr, s);
    }
    std::string pageDump(uint32_t index) {
        shared_ptr<IDOMFixedPage> page = instance->getPage(index);
        return page ? std::string(dumpDOMTree(page.get())) : std::string("(no page)");
    }
};

TEST_F(PdfJobTest, AFileThatIsNoPdfGives2300) {
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { open("this is not a PDF file at all\n"); }, &text), KPL_ERR_PDF_OPEN);
    EXPECT_NE(text.find("Error opening input PDF stream"), std::string::npos) << text;
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
}

TEST_F(PdfJobTest, AWrongPasswordGives2301WithoutThePassword) {
    const std::string file = encryptedPdf("secret");
    for (const char* wrong : {"", "hunter2 (with) \\spaces"}) {
        SCOPED_TRACE(wrong);
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { open(file, wrong); }, &text), KPL_ERR_PDF_ENCRYPTED);
        EXPECT_NE(text.find("No valid password provided"), std::string::npos) << text;
        if (*wrong) {
            EXPECT_EQ(text.find(wrong), std::string::npos) << text;
            EXPECT_EQ(text.find(hex(wrong)), std::string::npos) << text;
            EXPECT_EQ(instance->getMessageLog().find(hex(wrong)), std::string::npos);
        }
    }
    // The right one opens it.
    EXPECT_EQ(open(file, "secret"), 1);
    instance->endJob();
}

// The input repairs a damaged file: a startxref into nowhere still gives the pages.
TEST_F(PdfJobTest, ADamagedFileIsRepaired) {
    std::string file = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 70 50] >>"});
    file = file.substr(0, file.rfind("startxref")) + "startxref\n999999\n%%EOF\n";
    ASSERT_EQ(open(file), 2);
    TulnOrvo::PageBoxes b;
    instance->getPageBoxes(1, b);
    EXPECT_EQ(b.mediaBox.width, 70);
    instance->endJob();
}

TEST_F(PdfJobTest, BoxesRotationAndUserUnit) {
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Rotate 90 /CropBox [10 10 200 300] >>",
        // Corners swapped; the crop box inherited.
        "<< /Type /Page /Parent 2 0 R /MediaBox [300 400 0 0] /TrimBox [20 20 100 100] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] /Rotate -90 /UserUnit 2 /ArtBox [1 2 3 4] "
        "/BleedBox [0 0 50 50] /CropBox [0 0 x 1] >>",
    });
    ASSERT_EQ(open(file), 2);
    TulnOrvo::PageBoxes b;
    instance->getPageBoxes(0, b);
    auto text = [](const RectTmpl<double>& r) {
        char s[96];
        std::snprintf(s, sizeof s, "%g %g %g %g", r.x, r.y, r.width, r.height);
        return std::string(s);
    };
    EXPECT_EQ(text(b.mediaBox), "0 0 300 400");
    EXPECT_EQ(text(b.cropBox), "10 10 190 290");
    EXPECT_EQ(text(b.trimBox), "20 20 80 80");
    EXPECT_EQ(text(b.bleedBox), "0 0 -1 -1");
    EXPECT_EQ(text(b.artBox), "0 0 -1 -1");
    EXPECT_EQ(b.rotate, 90);
    EXPECT_EQ(b.userUnit, 1.0f);
    instance->getPageBoxes(1, b);
    EXPECT_EQ(text(b.mediaBox), "0 0 200 100");
    EXPECT_EQ(text(b.cropBox), "0 0 -1 -1");  // not four numbers
    EXPECT_EQ(text(b.artBox), "2 4 4 4");
    EXPECT_EQ(text(b.bleedBox), "0 0 100 100");
    EXPECT_EQ(b.rotate, 270);
    EXPECT_EQ(b.userUnit, 2.0f);
    uint32_t number = 0, generation = 9;
    EXPECT_TRUE(instance->getPageReference(1, number, generation));
    EXPECT_EQ(number, 4u);
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(errorCodeOf([&] { instance->getPageBoxes(2, b); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { instance->getPage(0x7FFFFFFF); }), KPL_ERR_UNDEFINED);
    // A page whose MediaBox has its corners swapped is still of positive size.
    shared_ptr<IDOMFixedPage> page = instance->getPage(0);
    ASSERT_TRUE(page);
    instance->endJob();
}

TEST_F(PdfJobTest, PathsAndColoursBecomeDom) {
    const std::string content =
        "1 0 0 rg 10 10 50 30 re f\n"
        "q 0 0 1 RG 4 w 2 J 0 0 m 100 100 l S Q\n"
        "0.5 g 2 0 0 2 0 0 cm 60 10 m 70 10 l 65 20 l h f\n";
    const std::string file = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 4 0 R >>",
                                       stream("/Filter /FlateDecode", deflate(content))});
    ASSERT_EQ(open(file), 1);
    std::string dump, text;
    ASSERT_EQ(errorCodeOf([&] { dump = pageDump(0); }, &text), 0) << text << instance->getMessageLog();
    // 200 x 100 points are 266.667 x 133.333 DOM units; the content group
    // maps PDF space (y up) onto them.
    EXPECT_EQ(dump,
              "FixedPage size=[266.667 133.333]\n"
              "  Group matrix=[1.33333 0 0 -1.33333 0 133.333]\n"
              "    Path fill=SolidColor(DeviceRGB) data=\"F1 M 10,10 L 60,10 60,40 10,40 Z\"\n"
              "    Path stroke=SolidColor(DeviceRGB) thickness=4 caps=1,1,1 miterstyle=1 data=\"F1 M 0,0 L 100,100\"\n"
              "    Path fill=SolidColor(DeviceGray) data=\"F1 M 120,20 L 140,20 130,40 Z\"\n");
    instance->endJob();
}

TEST_F(PdfJobTest, EverySuiteFileHasItsPagesBoxesAndRotation) {
    struct Case {
        const char* file;
        int pages;
        const char* box;  // page 1's media box, in hundredths of a point
    } cases[] = {
        {"cff-text-dvips.pdf", 3, "0 0 59500 84200"},
        {"cjk-chinese-cid-truetype.pdf", 18, "0 0 59528 84189"},
        {"cjk-japanese-cid-cff-spot.pdf", 6, "0 0 59528 84189"},
        {"cmyk-image-richmedia.pdf", 1, "0 0 59528 84189"},
        {"flate-rgb-smask.pdf", 3, "0 0 61200 79200"},
        {"icc-indexed-image.pdf", 1, "0 0 9000 11400"},
        {"incremental-linearized.pdf", 5, "0 0 59528 84189"},
        {"incremental-quartz.pdf", 10, "0 0 59500 84200"},
        {"jpeg-linearized-unembedded-tt.pdf", 1, "0 0 59532 84192"},
        {"jpeg-two-images.pdf", 1, "0 0 51024 6189"},
        {"poster-icc-cmyk-smask-rtl.pdf", 1, "0 0 428031 270709"},
        {"radial-shading.pdf", 1, "0 0 61200 79200"},
        {"shading-type4-function.pdf", 5, "0 0 42520 34016"},
        {"smask-group-shading.pdf", 1, "0 0 42520 9921"},
        {"std14-helvetica-symbol.pdf", 1, "0 0 33000 33200"},
        {"std14-times-unembedded.pdf", 1, "0 0 61200 79200"},
        {"truetype-text-cairo.pdf", 1, "0 0 59500 84100"},
        {"truetype-text-libreoffice.pdf", 3, "0 0 84169 59545"},
        {"truetype-vector-figure.pdf", 1, "0 0 33600 33600"},
        {"type1-text-objstm.pdf", 3, "0 0 61200 79200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = readFile(std::string("pdf-suite/") + c.file);
        ASSERT_FALSE(bytes.empty()) << "missing test file";
        ASSERT_EQ(open(bytes), c.pages);
        for (int p = 0; p < c.pages; ++p) {
            TulnOrvo::PageBoxes b;
            instance->getPageBoxes(uint32_t(p), b);
            EXPECT_EQ(b.rotate, 0);
            EXPECT_GT(b.mediaBox.width, 0);
            if (p == 0) {
                char s[96];
                std::snprintf(s, sizeof s, "%ld %ld %ld %ld", std::lround(b.mediaBox.x * 100),
                              std::lround(b.mediaBox.y * 100), std::lround(b.mediaBox.width * 100),
                              std::lround(b.mediaBox.height * 100));
                EXPECT_EQ(std::string(s), c.box);
            }
        }
        instance->endJob();
    }
}

TEST_F(PdfJobTest, EveryPageOfTheSuiteBecomesAFixedPage) {
    const char* files[] = {"cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
                           "cmyk-image-richmedia.pdf", "flate-rgb-smask.pdf", "icc-indexed-image.pdf",
                           "incremental-linearized.pdf", "incremental-quartz.pdf",
                           "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf",
                           "radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf",
                           "std14-helvetica-symbol.pdf", "std14-times-unembedded.pdf", "truetype-text-cairo.pdf",
                           "truetype-text-libreoffice.pdf", "truetype-vector-figure.pdf", "type1-text-objstm.pdf"};
    // Pages the interpreter cannot run yet: the spot colour spaces of the
    // CJK sample and the type 4 shading's function with the colour work.
    // They end with an error.
    const std::set<std::string> unsupported = {"cjk-japanese-cid-cff-spot.pdf", "shading-type4-function.pdf"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        const int32_t pages = open(readFile(std::string("pdf-suite/") + f));
        int failed = 0;
        for (int32_t p = 0; p < pages; ++p) {
            SCOPED_TRACE(p);
            std::string text;
            shared_ptr<IDOMFixedPage> page;
            const int code = errorCodeOf([&] { page = instance->getPage(uint32_t(p)); }, &text);
            if (unsupported.count(f)) {
                failed += code != 0;
                continue;
            }
            EXPECT_EQ(code, 0) << text;
            EXPECT_TRUE(page);
        }
        // Once they run, they leave this list.
        if (unsupported.count(f)) EXPECT_GT(failed, 0);
        instance->endJob();
    }
}

TEST_F(PdfJobTest, DamagedFilesGiveAnErrorOrPages) {
    for (const char* f : {"bad-startxref--truetype-text-cairo.pdf", "content-flip--type1-text-objstm.pdf",
                          "truncated-half--cff-text-dvips.pdf"}) {
        SCOPED_TRACE(f);
        const std::string bytes = readFile(std::string("pdf-damaged/") + f);
        ASSERT_FALSE(bytes.empty());
        int32_t pages = 0;
        const int code = errorCodeOf([&] { pages = open(bytes); });
        if (code == 0) {
            for (int32_t p = 0; p < pages; ++p) {
                shared_ptr<IDOMFixedPage> page;
                if (errorCodeOf([&] { page = instance->getPage(uint32_t(p)); }) == 0) {
                    EXPECT_TRUE(page);
                }
                if (instance->getJobState() != CTulnInstance::ePDFInput) break;
            }
        } else {
            EXPECT_TRUE(code == KPL_ERR_PDF_OPEN || code == KPL_ERR_INTERNAL_RIP) << code;
        }
        if (instance->getJobState() != CTulnInstance::eIdle) instance->endJob();
    }
}

}  // namespace
}  // namespace KPL::test
