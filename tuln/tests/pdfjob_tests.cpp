// The PDF input job of the instance: opening (2300, 2301, no password in any
// error text), page count, boxes and rotation, pages run into the "domdv"
// device as DOM, the shared suite and the damaged files.
#include "domdv.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base35fonts.h"
#include "pdfbase35.h"
#include "domdump.h"
#include "dompage.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "pdfinputjob.h"
#include "tulnpdfjob.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulnorvoimpl.h"
#include "pdfin.h"
#include "suitefiles.h"
#include "tulntest.h"

#ifndef ORVO_TESTFILES
#error "ORVO_TESTFILES names the folder of the test PDFs"
#endif

namespace KPL::test {
namespace {

std::string readFile(const std::string& relative) { return readFileBytes(std::string(ORVO_TESTFILES) + "/" + relative); }

// A PDF of the object bodies (object n+1 is bodies[n]) with a classic table.
std::string buildPdf(const std::vector<std::string>& bodies, const std::string& trailerExtra = "") {
    // bodies[0] becomes object 1, and the trailer names object 1 as the root, so the first body
    // has to be the catalog. Extra trailer entries such as /Info or /Encrypt go in through
    // trailerExtra.
    return KPL::test::pdfWithTable(KPL::test::numberedFromOne(bodies), "/Root 1 0 R " + trailerExtra);
}

std::string stream(const std::string& entries, const std::string& data) { return KPL::test::pdfStream(entries, data); }

std::string deflate(const std::string& data) { return zlibCompress(data, 9); }

// Gives the raw 16 bytes of the digest, not their hexadecimal text, because the key below is cut
// from these bytes.
std::string md5(const std::string& in) {
    unsigned char out[16];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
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
    // The permissions enter the hash as four bytes, lowest first: -4 gives FC FF FF FF. The /P
    // entry written into the file below has to hold the same number, or the reader computes
    // another key.
    const std::string pbytes = {char(p), char(p >> 8), char(p >> 16), char(p >> 24)};
    // The password is filled up to 32 bytes: "secret" brings 6 and the padding the first 26 of its
    // own. With the 32 bytes of O, 4 of P and 16 of the file identifier the digest covers 84
    // bytes, and its first 5 are the 40-bit key.
    const std::string key = md5((user + pad).substr(0, 32) + o + pbytes + id).substr(0, 5);
    // In revision 2 the U entry is the padding encrypted with the key. A reader checks a password
    // by computing the same value, so a wrong password shows up before any object is decrypted.
    const std::string u = rc4(key, pad);
    // The page has no content and the file no other strings or streams that would need encrypting.
    // O, U and the identifier are written in hexadecimal because they are arbitrary bytes.
    return buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                     "<< /Filter /Standard /V 1 /R 2 /O <" + hexOf(o) + "> /U <" + hexOf(u) + "> /P -4 >>"},
                    "/Encrypt 4 0 R /ID [<" + hexOf(id) + "> <" + hexOf(id) + ">]");
}

class PdfJobTest : public BridgeTest {
protected:
    // The DOM device makes its objects through the root object.
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    // Shares the root object as its session. The order of the two members matters, since the
    // instance is built from the root.
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    // Starts an input job over the bytes and returns its page count. A failed open leaves the
    // instance idle, so the tests may call it again at once; after a successful one they end the
    // job first.
    int32_t open(const std::string& bytes, const std::string& password = "") {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(bytes));
        s.sourceId = 7;
        s.password = password;
        return instance->beginPDFInputJob(nullptr, s);
    }
    // A null page becomes a text of its own, so a comparison fails with a readable message and
    // nothing dereferences the null.
    std::string pageDump(uint32_t index) {
        shared_ptr<IDOMFixedPage> page = instance->getPage(index);
        return page ? std::string(dumpDOMTree(page.get())) : std::string("(no page)");
    }
};

TEST_F(PdfJobTest, AFileThatIsNoPdfGives2300) {
    std::string text;
    // The code and the text are checked, and then the state: after the failure the instance must
    // be idle again, or the next job could not begin.
    EXPECT_EQ(errorCodeOf([&] { open("this is not a PDF file at all\n"); }, &text), KPL_ERR_PDF_OPEN);
    EXPECT_NE(text.find("Error opening input PDF stream"), std::string::npos) << text;
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
}

TEST_F(PdfJobTest, AWrongPasswordGives2301WithoutThePassword) {
    const std::string file = encryptedPdf("secret");
    // The empty password is the case of none given. The other holds spaces, parentheses and a
    // backslash, characters that are special in a PostScript string, so a careless way of passing
    // it on would show.
    for (const char* wrong : {"", "hunter2 (with) \\spaces"}) {
        SCOPED_TRACE(wrong);
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { open(file, wrong); }, &text), KPL_ERR_PDF_ENCRYPTED);
        EXPECT_NE(text.find("No valid password provided"), std::string::npos) << text;
        // find() with an empty text succeeds at position 0, so the search makes sense only for a
        // password that is not empty. It covers the error text in both plain and hexadecimal form
        // and the message log in hexadecimal.
        if (*wrong) {
            EXPECT_EQ(text.find(wrong), std::string::npos) << text;
            EXPECT_EQ(text.find(hexOf(wrong)), std::string::npos) << text;
            EXPECT_EQ(instance->getMessageLog().find(hexOf(wrong)), std::string::npos);
        }
    }
    // The right one opens it.
    EXPECT_EQ(open(file, "secret"), 1);
    instance->endJob();
}

// The input repairs a damaged file: a startxref into nowhere still gives the pages.
TEST_F(PdfJobTest, ADamagedFileIsRepaired) {
    // The pages differ in width, 100 and 70, so that the box read below tells which page was
    // found.
    std::string file = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 70 50] >>"});
    // Cuts the file at its last startxref and writes an offset far past the end. The object table
    // itself is still there but nothing leads to it.
    file = file.substr(0, file.rfind("startxref")) + "startxref\n999999\n%%EOF\n";
    ASSERT_EQ(open(file), 2);
    TulnOrvo::PageBoxes b;
    instance->getPageBoxes(1, b);
    // Width 70 for index 1 shows that both pages were found again and in the order of Kids.
    EXPECT_EQ(b.mediaBox.width, 70);
    instance->endJob();
}

// The fixed page has the page's own size, not one rounded to whole points,
// and content keeps its place from the top: a page of 200.5 x 100.25 pt.
TEST_F(PdfJobTest, AFixedPageKeepsAFractionalPageSize) {
    const std::string content = "0 0 1 rg 10 10 5 5 re f";
    const std::string file = buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200.5 100.25] /Contents 4 0 R >>",
         stream("/Length " + std::to_string(content.size()), content)});
    ASSERT_EQ(open(file), 1);
    shared_ptr<IDOMFixedPage> page;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { page = instance->getPage(0); }, &text), 0) << text;
    // DOM units are 1/96 inch and PDF points 1/72, so 200.5 points become 267.333 units and 100.25
    // become 133.667. Sizes rounded to whole points would miss the tolerance by far.
    EXPECT_NEAR(page->getWidth(), 200.5 * 96 / 72, 1e-3);
    EXPECT_NEAR(page->getHeight(), 100.25 * 96 / 72, 1e-3);
    // The square's bottom edge, 10 pt above the page's bottom edge.
    const auto dump = dumpDOMTree(page.get());
    // The matrix turns the y axis over: a point at height y lands at 133.667 - 1.33333 y. The
    // square's bottom edge at y = 10 comes to 120.333, which is 13.333 units above the page's
    // bottom. An offset taken from a height of 100 would be 133.333 and shift everything.
    EXPECT_NE(dump.find("matrix=[1.33333 0 0 -1.33333 0 133.667]"), std::string::npos) << dump;
    instance->endJob();
}

TEST_F(PdfJobTest, BoxesRotationAndUserUnit) {
    // The page tree node gives Rotate and CropBox to pages without their own. Page 0 takes both,
    // page 1 overrides both, and page 2 overrides Rotate only.
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Rotate 90 /CropBox [10 10 200 300] >>",
        // Corners swapped; the crop box inherited.
        "<< /Type /Page /Parent 2 0 R /MediaBox [300 400 0 0] /TrimBox [20 20 100 100] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] /Rotate -90 /UserUnit 2 /ArtBox [1 2 3 4] "
        "/BleedBox [0 0 50 50] /CropBox [0 0 x 1] >>",
        // No MediaBox, a real Rotate that is no multiple of 90: the caller applies the defaults.
        "<< /Type /Page /Parent 2 0 R /Rotate 100.7 >>",
    });
    ASSERT_EQ(open(file), 3);
    TulnOrvo::PageBoxes b;
    instance->getPageBoxes(0, b);
    // Writes x, y, width and height, not the two corners that the file holds.
    auto text = [](const RectTmpl<double>& r) {
        char s[96];
        std::snprintf(s, sizeof s, "%g %g %g %g", r.x, r.y, r.width, r.height);
        return std::string(s);
    };
    // The swapped corners 300 400 and 0 0 come out in order, as an origin and a positive size.
    EXPECT_EQ(text(b.mediaBox), "0 0 300 400");
    // Inherited from the page tree: the corners 10 10 and 200 300 make a size of 190 by 290.
    EXPECT_EQ(text(b.cropBox), "10 10 190 290");
    EXPECT_EQ(text(b.trimBox), "20 20 80 80");
    // A width and height of -1 mark a box the page does not have. No default is filled in here;
    // that is left to the caller.
    EXPECT_EQ(text(b.bleedBox), "0 0 -1 -1");
    EXPECT_EQ(text(b.artBox), "0 0 -1 -1");
    EXPECT_EQ(b.rotate, 90);
    EXPECT_EQ(b.userUnit, 1.0f);
    instance->getPageBoxes(1, b);
    // UserUnit 2 doubles every box of the page. The media box of 100 by 50 becomes 200 by 100, and
    // the art box with corners 1 2 and 3 4 becomes origin 2 4 and size 4 4.
    EXPECT_EQ(text(b.mediaBox), "0 0 200 100");
    EXPECT_EQ(text(b.cropBox), "0 0 -1 -1");  // not four numbers
    EXPECT_EQ(text(b.artBox), "2 4 4 4");
    EXPECT_EQ(text(b.bleedBox), "0 0 100 100");
    // A negative rotation is passed on as it stands, not turned into 270.
    EXPECT_EQ(b.rotate, -90);
    EXPECT_EQ(b.userUnit, 2.0f);
    instance->getPageBoxes(2, b);
    EXPECT_EQ(text(b.mediaBox), "0 0 -1 -1");
    // The fraction of 100.7 is cut off, not rounded, and the result is not forced to a multiple of
    // 90.
    EXPECT_EQ(b.rotate, 100);
    // The generation starts at 9 so that the 0 expected below proves that the call has written it.
    uint32_t number = 0, generation = 9;
    EXPECT_TRUE(instance->getPageReference(1, number, generation));
    EXPECT_EQ(number, 4u);
    EXPECT_EQ(generation, 0u);
    // Index 3 is one past the last page; the next line tries a huge index. Both must be refused
    // and not read past the page table.
    EXPECT_EQ(errorCodeOf([&] { instance->getPageBoxes(3, b); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { instance->getPage(0x7FFFFFFF); }), KPL_ERR_UNDEFINED);
    // A page whose MediaBox has its corners swapped is still of positive size.
    shared_ptr<IDOMFixedPage> page = instance->getPage(0);
    // Page 0 is the one with the swapped corners, so this shows that they do not lead to a page of
    // negative size.
    ASSERT_TRUE(page);
    instance->endJob();
}

TEST_F(PdfJobTest, PathsAndColoursBecomeDom) {
    // The triangle is drawn after Q, so neither the blue stroke nor its width reaches it, and its
    // fill is the gray set by g. Its cm doubles the coordinates: 60,10 70,10 65,20 are expected as
    // 120,20 140,20 130,40, in the path data itself and not in a group of its own.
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
              "    Path fill=SolidColor(DeviceRGB) data=\"F1 M 10,10 L 60,10 60,40 10,40 Z\" {RenderingIntent=1}\n"
              "    Path stroke=SolidColor(DeviceRGB) thickness=4 caps=1,1,1 miterstyle=1 data=\"F1 M 0,0 L 100,100\" {RenderingIntent=1}\n"
              "    Path fill=SolidColor(DeviceGray) data=\"F1 M 120,20 L 140,20 130,40 Z\" {RenderingIntent=1}\n");
    instance->endJob();
}

TEST_F(PdfJobTest, APageWithoutResourcesRenders) {
    // Neither the page nor its parent has a Resources entry, unlike the empty dictionary of the
    // test above. Content that needs no resource must still be painted.
    const std::string file = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
                                       stream("", "0 0 1 rg 10 10 50 30 re f")});
    ASSERT_EQ(open(file), 1);
    std::string dump, text;
    ASSERT_EQ(errorCodeOf([&] { dump = pageDump(0); }, &text), 0) << text;
    // Looks for the one path and not for the whole dump: only its presence and its colour space
    // matter here.
    EXPECT_NE(dump.find("Path fill=SolidColor(DeviceRGB) data=\"F1 M 10,10 L 60,10 60,40 10,40 Z\""), std::string::npos)
        << dump;
    instance->endJob();
}

// Producers that write a doubled "QQ" get their page: the operator does nothing.
TEST_F(PdfJobTest, TheMalformedQQOperatorDoesNothing) {
    // The operator stands between q and the painting. If it were read as a restore or as an
    // unknown operator, the square would be missing or the page would fail.
    const std::string file = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
                                       stream("", "q QQ 0 0 1 rg 0 0 100 100 re f Q")});
    ASSERT_EQ(open(file), 1);
    std::string dump, text;
    ASSERT_EQ(errorCodeOf([&] { dump = pageDump(0); }, &text), 0) << text << instance->getMessageLog();
    EXPECT_NE(dump.find("Path fill=SolidColor(DeviceRGB) data=\"F1 M 0,0 L 100,0 100,100 0,100 Z\""), std::string::npos)
        << dump;
    // It must not be reported in the message log either.
    EXPECT_EQ(instance->getMessageLog().find("QQ"), std::string::npos) << instance->getMessageLog();
    instance->endJob();
}

TEST_F(PdfJobTest, PagesAfterAFailedPageStartClean) {
    // Each failing page fails in its own way: inside a text object and q
    // levels, inside a form, and in a stream that is no content at all.
    const std::string good = "0 0 1 rg 10 10 50 30 re f";
    // The page contents are objects 8, 9, 10, 12 and 9. Pages 1 and 4 share the good content, so
    // their dumps have to be equal; the contents of page 3 is the number 42.
    const std::string file = buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R] /Count 5 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 8 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 9 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /XObject << /X 11 0 R >> >> "
         "/Contents 10 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 12 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 9 0 R >>",
         stream("", "q q 2 Tr BT 1 0 0 1 5 5 Tm 3 Tc q 1 2 foo"), stream("", good), stream("", "q /X Do Q"),
         stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "q 0 0 m 1 2 bar"), "42"});
    ASSERT_EQ(open(file), 5);
    VmContext* ctx = instance->getInterpreterContext();
    // The operand count, dictionary depth and save level are noted once, before any page runs, and
    // are the measure for every page after it.
    const int64_t operands = vmStackCount(ctx);
    const uint32_t dicts = ctx->ddepth;
    const int32_t saves = ctx->saveLevel;
    std::string first, text;
    // The good page is run once before a page has failed; its dump is what the later runs are
    // compared with.
    ASSERT_EQ(errorCodeOf([&] { first = pageDump(1); }, &text), 0) << text;
    for (uint32_t p = 0; p < 5; ++p) {
        SCOPED_TRACE(p);
        std::string dump;
        const int code = errorCodeOf([&] { dump = pageDump(p); }, &text);
        // Pages 0, 2 and 3 are the failing ones and must fail with the same code. Page 0, for
        // example, stops at "foo" with three levels of q, an open text object and two operands
        // left over.
        if (p == 0 || p == 2 || p == 3) {
            EXPECT_EQ(code, KPL_ERR_INTERNAL_RIP) << text;
        } else {
            EXPECT_EQ(code, 0) << text;
            EXPECT_EQ(dump, first);
        }
        // Checked after failed and good pages alike: whatever a page left on the stacks must have
        // been taken away, or the next page would start in another state.
        EXPECT_EQ(vmStackCount(ctx), operands);
        EXPECT_EQ(ctx->ddepth, dicts);
        EXPECT_EQ(ctx->saveLevel, saves);
    }
    instance->endJob();
}

// The job of the document API over a suite file.
class PdfInputJobQueries : public PdfJobTest {
protected:
    // Makes a job through the class factory of the root object, separate from the fixture's own
    // instance, and begins it over a suite file. The caller ends it.
    shared_ptr<TulnOrvo::IPDFInputJob> begin(const std::string& file) {
        auto* factory = dynamic_cast<IKPLClassFactory*>(root.get());
        shared_ptr<TulnOrvo::IPDFInputJob> job = dynamicCast<TulnOrvo::IPDFInputJob>(createPDFInputJob(nullptr, factory));
        TulnOrvo::IPDFInputJob::Settings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(readFile("pdf-suite/" + file)));
        s.sourceId = 9;
        job->begin(s);
        return job;
    }
    static shared_ptr<TulnOrvo::IPDFReference> ref(int32_t n, int32_t g = 0) {
        return TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{n, g});
    }
    // Gives "?" for null or for an object that is no name, so a string with the same characters
    // does not pass for a name.
    static std::string name(const shared_ptr<TulnOrvo::IPDFObject>& o) {
        KPLSysString s;
        return o && o->getType() == TulnOrvo::ePDFName && o->getString(s) ? std::string(s.data(), s.size()) : "?";
    }
};

TEST_F(PdfInputJobQueries, ObjectsAndTheTrailerComeThroughTheAccessor) {
    // A classic table with an update, and one of object streams and a cross-reference stream.
    for (const char* file : {"incremental-quartz.pdf", "type1-text-objstm.pdf"}) {
        SCOPED_TRACE(file);
        shared_ptr<TulnOrvo::IPDFInputJob> job = begin(file);
        auto trailer = dynamicCast<TulnOrvo::IPDFDictionary>(job->getTrailer());
        ASSERT_TRUE(trailer);
        // Asking again must give the same object, so the trailer is converted once and kept.
        EXPECT_EQ(job->getTrailer().get(), trailer.get());
        int32_t size = 0;
        ASSERT_TRUE(trailer->get("Size") && trailer->get("Size")->getInt(size));
        auto root = dynamicCast<TulnOrvo::IPDFReference>(trailer->get("Root"));
        ASSERT_TRUE(root);
        // The catalog by its reference and for a null one; through it the page tree.
        auto catalog = dynamicCast<TulnOrvo::IPDFDictionary>(job->getObject(root, false));
        ASSERT_TRUE(catalog);
        EXPECT_EQ(name(catalog->get("Type")), "Catalog");
        // A null reference stands for the catalog here, while objectExists below refuses null as a
        // bad argument.
        auto again = dynamicCast<TulnOrvo::IPDFDictionary>(job->getObject(nullptr, false));
        ASSERT_TRUE(again);
        EXPECT_EQ(name(again->get("Type")), "Catalog");
        auto pagesRef = dynamicCast<TulnOrvo::IPDFReference>(catalog->get("Pages"));
        ASSERT_TRUE(pagesRef);
        auto pages = dynamicCast<TulnOrvo::IPDFDictionary>(job->getObject(pagesRef, false));
        ASSERT_TRUE(pages);
        int32_t count = 0;
        ASSERT_TRUE(pages->get("Count") && pages->get("Count")->getInt(count));
        // Reaches the count through the page tree's own objects and compares it with the job's
        // answer, which ties the accessor to the job.
        EXPECT_EQ(count, job->getPageCount());
        EXPECT_TRUE(job->objectExists(root));
        EXPECT_TRUE(job->objectExists(pagesRef));
        // Beyond the table, object 0, a negative number: none of them is there.
        for (const auto& missing : {ref(size + 5), ref(0), ref(-3)}) {
            // Size is one more than the highest object number, so Size + 5 lies past the table.
            // Missing objects are an ordinary answer, false or null, and no error.
            EXPECT_FALSE(job->objectExists(missing));
            EXPECT_FALSE(job->getObject(missing, true));
        }
        // The table names no object of another generation (the reader still resolves it by number).
        EXPECT_FALSE(job->objectExists(ref(pagesRef->getObjectNumber(), 7)));
        EXPECT_EQ(errorCodeOf([&] { job->objectExists(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
        job->end();
    }
}

// Key paths finish in the interpreter from a reference; the cross-reference
// size is the trailer's Size.
TEST_F(PdfInputJobQueries, KeyPathsAndTheCrossReferenceSize) {
    for (const char* file : {"incremental-quartz.pdf", "type1-text-objstm.pdf"}) {
        SCOPED_TRACE(file);
        shared_ptr<TulnOrvo::IPDFInputJob> job = begin(file);
        auto trailer = dynamicCast<TulnOrvo::IPDFDictionary>(job->getTrailer());
        ASSERT_TRUE(trailer);
        int32_t size = 0;
        ASSERT_TRUE(trailer->get("Size") && trailer->get("Size")->getInt(size));
        // Compared with the trailer entry, read here on a separate way through the accessor.
        EXPECT_EQ(job->getXRefSize(), size);
        auto root = dynamicCast<TulnOrvo::IPDFReference>(trailer->get("Root"));
        ASSERT_TRUE(root);
        // A key path is an array of names that ends with a null pointer. Each key is looked up in
        // what the one before led to, and references on the way are followed.
        const char* const count[] = {"Pages", "Count", nullptr};
        int32_t n = 0;
        shared_ptr<TulnOrvo::IPDFObject> found = job->getObjectAtPath(root, count);
        ASSERT_TRUE(found && found->getInt(n));
        EXPECT_EQ(n, job->getPageCount());
        // A path without keys leads to the object of the starting reference itself, already
        // resolved.
        const char* const none[] = {nullptr};
        EXPECT_EQ(name(dynamicCast<TulnOrvo::IPDFDictionary>(job->getObjectAtPath(root, none))->get("Type")),
                  "Catalog");
        // Count is a number and has no keys, so going on from it gives null. A key that is
        // missing, as in the next path, gives the same.
        const char* const pastNumber[] = {"Pages", "Count", "Kids", nullptr};
        EXPECT_FALSE(job->getObjectAtPath(root, pastNumber));
        const char* const missing[] = {"NoSuchKey", nullptr};
        EXPECT_FALSE(job->getObjectAtPath(root, missing));
        job->end();
    }
}

// The source asks the job after each page: the answer is the instance's
// count of fonts defined against the limit.
TEST_F(PdfInputJobQueries, TheJobReportsTheResourceLimitPassed) {
    for (const char* limit : {"1", "100000"}) {
        SCOPED_TRACE(limit);
        // Set before the job begins and restored at the end of the loop body, so the two limits do
        // not mix.
        ScopedEnv env("Q_PDF_RESOURCE_LIMIT", limit);
        shared_ptr<TulnOrvo::IPDFInputJob> job = begin("std14-times-unembedded.pdf");
        // The page has to be run first, because the count grows as its fonts are defined. With
        // limit 1 the page is enough to pass it; 100000 stays far away.
        ASSERT_TRUE(job->getFixedPage(0));
        EXPECT_EQ(job->passedResourceLimit(), std::string(limit) == "1");
        job->end();
    }
}

// Dictionaries come through the instance's cache: a hit is the object handed
// out before; the limit is ORVO_PDF_DICTCACHE_COUNT when it is a whole number
// of at least 1, else 100, and the least recently used goes first.
TEST_F(PdfInputJobQueries, DictionariesComeThroughACacheOfTheSetSize) {
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>", "42",
                                       stream("/Kind /S", "data")};
    // These dictionaries are objects 6 to 265, which gives enough of them for the largest limit of
    // 250. N is the index, so an entry can be told from its neighbours.
    for (int i = 0; i < 260; ++i) bodies.push_back("<< /N " + std::to_string(i) + " >>");
    const std::string file = buildPdf(bodies);
    auto* factory = dynamic_cast<IKPLClassFactory*>(root.get());
    struct Case {
        const char* value;  // null: not set
        // 100 is the default for values that are not accepted. A leading blank makes " 250"
        // invalid, while a plus sign is taken: "+2" gives 2.
        int limit;
    } cases[] = {{nullptr, 100}, {"0", 100}, {"-3", 100}, {"12x", 100}, {"", 100}, {" 250", 100},
                 {"250", 250}, {"+2", 2}, {"2", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Holds the variable only for cases that set one and puts the old value back when the case
        // ends.
        std::optional<ScopedEnv> env;
        if (c.value) env.emplace("ORVO_PDF_DICTCACHE_COUNT", c.value);
        shared_ptr<TulnOrvo::IPDFInputJob> job = dynamicCast<TulnOrvo::IPDFInputJob>(createPDFInputJob(nullptr, factory));
        TulnOrvo::IPDFInputJob::Settings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(file));
        s.sourceId = 9;
        job->begin(s);
        EXPECT_EQ(errorCodeOf([&] { job->getDictionary(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
        // An integer object gives null; a stream comes as its dictionary.
        EXPECT_FALSE(job->getDictionary(ref(4)));
        auto st = job->getDictionary(ref(5));
        ASSERT_TRUE(st);
        EXPECT_EQ(name(st->get("Kind")), "S");
        // Keeps every dictionary of the run alive, as st does with the stream's. A new object can
        // therefore not get the address of an evicted one, and comparing pointers tells a hit from
        // a new conversion.
        std::vector<shared_ptr<TulnOrvo::IPDFDictionary>> first;
        const int base = 6;
        // Traced with a limit of 2: the stream's entry is there first, then 6 comes in, and 7
        // drives out the stream's. Asking for 6 is a hit and makes it the newest. Asking for the
        // stream's object 5 converts it anew and drives out 7, so 7 is a new object too.
        for (int i = 0; i < c.limit; ++i) first.push_back(job->getDictionary(ref(base + i)));
        ASSERT_TRUE(first[0]);
        int32_t n = -1;
        ASSERT_TRUE(first[1]->get("N") && first[1]->get("N")->getInt(n));
        EXPECT_EQ(n, 1);
        // The stream's, the oldest, went for the last of the run; the first of the run is
        // still there and becomes the newest.
        EXPECT_EQ(job->getDictionary(ref(base)).get(), first[0].get());
        EXPECT_NE(job->getDictionary(ref(5)).get(), st.get());
        // Bringing the stream's back evicted the least recently used: the second of the run.
        EXPECT_NE(job->getDictionary(ref(base + 1)).get(), first[1].get());
        // Left out for a limit of 2, where the last of the run is also its second and has just
        // been evicted. With larger limits it must still be the object handed out before.
        if (c.limit > 2) EXPECT_EQ(job->getDictionary(ref(base + c.limit - 1)).get(), first[c.limit - 1].get());
        job->end();
        // After the end there is no open file, and the lookup must fail even for an entry that was
        // cached.
        EXPECT_EQ(errorCodeOf([&] { job->getDictionary(ref(base)); }), KPL_ERR_GENERAL);
    }
}

TEST_F(PdfInputJobQueries, TheDocumentInformationIsInCategoryOne) {
    // Where the tool looks for the suite's name.
    const std::string file = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                                       "<< /Title (Olvand PDF Output Test Suite) >>"},
                                      "/Info 3 0 R");
    auto* factory = dynamic_cast<IKPLClassFactory*>(root.get());
    shared_ptr<TulnOrvo::IPDFInputJob> job = dynamicCast<TulnOrvo::IPDFInputJob>(createPDFInputJob(nullptr, factory));
    TulnOrvo::IPDFInputJob::Settings settings;
    settings.stream = dynamicCast<IRAInputStream>(memoryStream(file));
    settings.sourceId = 4;
    job->begin(settings);
    shared_ptr<IDOMMetadata> md = job->getDocumentMetadata();
    ASSERT_TRUE(md);
    PValue title;
    // The entry has to be in category 1 and, as the check below shows, not in category 0 as well.
    // The file has no pages at all, so this also works without running one.
    ASSERT_TRUE(md->getProperty(1, "Title", title));
    EXPECT_EQ(title.getString(), u"Olvand PDF Output Test Suite");
    EXPECT_FALSE(md->getProperty(0, "Title", title));
    job->end();
}

TEST_F(PdfInputJobQueries, StreamsComeDecodedWhenAsked) {
    shared_ptr<TulnOrvo::IPDFInputJob> job = begin("truetype-vector-figure.pdf");
    TulnOrvo::PDFReferenceId page{};
    // Goes from the page index to the page's reference, then to its dictionary and on to the
    // reference of its content stream.
    ASSERT_TRUE(job->getPageReference(0, page));
    auto dict = dynamicCast<TulnOrvo::IPDFDictionary>(job->getObject(ref(page.objectNumber, page.generation), false));
    ASSERT_TRUE(dict);
    auto contents = dynamicCast<TulnOrvo::IPDFReference>(dict->get("Contents"));
    ASSERT_TRUE(contents);
    // The flag chooses between the bytes as they stand in the file and the data after the filters.
    // Both calls name the same object, so an answer kept from the first must not be given for the
    // second.
    auto raw = dynamicCast<TulnOrvo::IPDFStream>(job->getObject(contents, false));
    auto decoded = dynamicCast<TulnOrvo::IPDFStream>(job->getObject(contents, true));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(decoded);
    const std::string r = readAll(raw->getStream()), d = readAll(decoded->getStream());
    EXPECT_NE(r, d);
    // Content: operators in plain text, the bytes the raw data inflates to.
    EXPECT_NE(d.find(" cm\n"), std::string::npos) << d.substr(0, 200);
    // uncompress takes the room in n and puts the real length there. The 16 spare bytes let
    // slightly longer data show up as a difference in the comparison and not as a lack of room.
    std::string inflated(d.size() + 16, '\0');
    uLongf n = uLongf(inflated.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &n, reinterpret_cast<const Bytef*>(r.data()),
                         uLong(r.size())),
              Z_OK);
    EXPECT_EQ(inflated.substr(0, n), d);
    job->end();
}

TEST_F(PdfInputJobQueries, RevisionOffsetsNeedNoJob) {
    auto* factory = dynamic_cast<IKPLClassFactory*>(root.get());
    shared_ptr<TulnOrvo::IPDFInputJob> job = dynamicCast<TulnOrvo::IPDFInputJob>(createPDFInputJob(nullptr, factory));
    const std::string bytes = readFile("pdf-suite/incremental-quartz.pdf");
    CKPLVector<uint64_t, 1> offsets;
    // begin() has not been called: the offsets are read from the stream passed in.
    job->getIncrementalOffsets(dynamicCast<IRAInputStream>(memoryStream(bytes)), offsets);
    // The original of the suite file ends at 161626, its update at the file's end;
    // the reader lists them oldest first, the job newest first.
    ASSERT_GE(offsets.size(), 2u);
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), uint64_t(161626)), offsets.end());
    // Strictly falling offsets mean newest first and no offset given twice.
    for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GT(offsets[i - 1], offsets[i]);
    EXPECT_LE(offsets.front(), bytes.size());
    // Bytes before the header: the reader's array is empty, and so are the offsets.
    offsets.push_back(7);
    // The vector was given an element just before, so finding it empty proves that the call clears
    // old content. The four bytes in front of the file shift every position in it.
    job->getIncrementalOffsets(dynamicCast<IRAInputStream>(memoryStream("junk" + bytes)), offsets);
    EXPECT_TRUE(offsets.empty());
    // The same job can open the file afterwards; a stream that is no PDF is an error.
    EXPECT_NE(errorCodeOf([&] { job->getIncrementalOffsets(dynamicCast<IRAInputStream>(memoryStream("no pdf")), offsets); }), 0);
    EXPECT_EQ(errorCodeOf([&] { job->getIncrementalOffsets(nullptr, offsets); }), KPL_ERR_BAD_ARGUMENTS);
}

std::string pagesOf(const CKPLVector<uint32_t>& pages) {
    // Joins the page indices with commas. They count from zero.
    std::string s;
    for (uint32_t p : pages) s += (s.empty() ? "" : ",") + std::to_string(p);
    return s;
}

// With the DOM-font flag every font the pages use gets the DOM font the
// interpreter-to-DOM device makes for it: a Type 3 font without resources of
// its own is run with the first page that uses it, its glyph captured into a
// Type 3 DOM font; without the flag the records stay as scanned.
TEST_F(PdfJobTest, TheDOMFontFlagGivesEveryScannedFontItsDOMFont) {
    // Object 6 uses this text as it is, and object 8 adds an empty Resources dictionary. Both
    // share the glyph procedure in object 7, so the two differ only in having resources of their
    // own.
    const std::string type3 = "/Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                              "/CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
                              "/FirstChar 97 /LastChar 97 /Widths [1000]";
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /Font << /F 5 0 R /R 8 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /Font << /T 6 0 R >> >> >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< " + type3 + " >>",
        stream("", "1000 0 0 0 800 800 d1 0 0 500 500 re f"),
        "<< " + type3 + " /Resources << >> >>",
    });
    ASSERT_EQ(open(file), 2);
    CKPLVector<TulnOrvo::CPdfFontInfo, 1> fonts = instance->getFonts(false, nullptr);
    ASSERT_EQ(fonts.size(), 3u);
    // Without the flag the scan gives the same three records but no DOM font in any of them.
    for (const auto& f : fonts) EXPECT_FALSE(f.domFont) << f.subtype.c_str();
    fonts = instance->getFonts(true, nullptr);
    ASSERT_EQ(fonts.size(), 3u) << instance->getMessageLog();
    std::string got;
    for (const auto& f : fonts) {
        got += std::string(f.subtype.c_str()) + " " + std::to_string(f.objectNumber) + " @" + pagesOf(f.pages);
        // For a Type 3 font it is not enough that the DOM font exists: the glyph "a" must be found
        // in it, which shows that its procedure was run and captured.
        if (auto* t3 = dynamic_cast<IDOMType3Font*>(f.domFont.get()))
            got += t3->findGlyphByName(KPLSysString("a")) ? " Type 3 DOM font with a" : " Type 3 DOM font";
        else if (dynamic_cast<IDOMFontOpenType*>(f.domFont.get()))
            got += " OpenType DOM font";
        else
            got += f.domFont ? " other DOM font" : " no DOM font";
        got += "\n";
    }
    EXPECT_EQ(got,
              "Type1 5 @0 OpenType DOM font\n"
              "Type3 6 @1 Type 3 DOM font with a\n"
              "Type3 8 @0 Type 3 DOM font with a\n");
    // The pages still come out after the runs.
    EXPECT_TRUE(instance->getPage(1));
    instance->endJob();
    // With the job over there is no file to scan, and the call must fail and not return the fonts
    // found before.
    EXPECT_EQ(errorCodeOf([&] { instance->getFonts(true, nullptr); }), KPL_ERR_UNDEFINED);
}

// A Type 3 font whose Resources entry is null has no resources of its own
// either: it is run with the first page that uses it.
TEST_F(PdfJobTest, AType3FontWithNullResourcesRunsWithItsPage) {
    // The font is the same as in the test above but for the entry /Resources null. In PDF an entry
    // whose value is null counts as absent.
    const std::string type3 = "/Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                              "/CharProcs << /a 5 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
                              "/FirstChar 97 /LastChar 97 /Widths [1000] /Resources null";
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /Font << /T 4 0 R >> >> >>",
        "<< " + type3 + " >>",
        stream("", "1000 0 0 0 800 800 d1 0 0 500 500 re f"),
    });
    ASSERT_EQ(open(file), 1);
    std::string why;
    CKPLVector<TulnOrvo::CPdfFontInfo, 1> fonts;
    ASSERT_EQ(errorCodeOf([&] { fonts = instance->getFonts(true, nullptr); }, &why), 0) << why;
    ASSERT_EQ(fonts.size(), 1u);
    auto* t3 = dynamic_cast<IDOMType3Font*>(fonts[0].domFont.get());
    ASSERT_TRUE(t3) << instance->getMessageLog();
    // Finding the glyph shows that the run really took place with the page's resources and did not
    // end with an empty font.
    EXPECT_TRUE(t3->findGlyphByName(KPLSysString("a")));
    instance->endJob();
}

TEST_F(PdfInputJobQueries, FontAndInkScansWalkWhatPagesReach) {
    // Page 1 reaches a font through a form; page 2 holds the same font, a
    // direct one and spot spaces; page 3 reaches a font only through an
    // annotation's appearance and a soft mask's group.
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /X 6 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /Font << /F 7 0 R /D << /Type /Font "
        "/Subtype /TrueType /BaseFont /Symbol >> /E 9 0 R >> /ColorSpace << /A [/Separation /All /DeviceGray 12 0 R] "
        "/B [/Indexed [/Separation /Gold /DeviceCMYK 12 0 R] 1 <0000>] /C [/DeviceN [/Cyan /None /Spot] /DeviceCMYK "
        "12 0 R] >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Annots [<< /Subtype /Square /AP << /N 10 0 R >> >>] "
        "/Resources << /ExtGState << /G << /SMask << /S /Luminosity /G 11 0 R >> >> >> >> >>",
        stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /F 7 0 R >> >>", ""),
        "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Times /Encoding << /BaseEncoding /WinAnsiEncoding "
        "/Differences [] >> >>",
        "<< /Type /Font /Subtype /Type0 /BaseFont /Ming /Encoding /Identity-H /DescendantFonts [14 0 R] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [32 /space] >> >>",
        stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /T 8 0 R >> >>", ""),
        stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Group << /S /Transparency >> "
               "/Resources << /Font << /F 7 0 R >> /ColorSpace << /S [/Separation /Mask /DeviceGray 12 0 R] >> >>",
               ""),
        "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>", "null",
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Ming /FontDescriptor << /FontName /Ming /Flags 4 "
        "/FontFile2 13 0 R >> >>"});
    // The fixture's instance opens the file only to confirm its three pages; the scans below run
    // in a job of their own.
    ASSERT_EQ(open(file), 3);
    instance->endJob();
    auto* factory = dynamic_cast<IKPLClassFactory*>(root.get());
    shared_ptr<TulnOrvo::IPDFInputJob> job = dynamicCast<TulnOrvo::IPDFInputJob>(createPDFInputJob(nullptr, factory));
    TulnOrvo::IPDFInputJob::Settings settings;
    settings.stream = dynamicCast<IRAInputStream>(memoryStream(file));
    settings.sourceId = 3;
    job->begin(settings);
    CKPLVector<TulnOrvo::CPdfFontInfo, 1> fonts;
    // The second argument is the DOM-font flag, off here, so the records come from the
    // dictionaries alone.
    job->scanFonts(nullptr, false, fonts);
    std::string got;
    // Each line holds the subtype, the name, the object number, the descendant's number or 0, the
    // letters e for embedded and s for subset, the encoding and the pages. A composite font shows
    // its descendant's subtype: 8/14 is the Type0 font 8 with CIDFontType2 14. The prefix ABCDEF+
    // makes a subset, and a FontFile2 entry makes an embedded font even though its object is null
    // here.
    for (const auto& f : fonts)
        got += std::string(f.subtype.c_str()) + " " + f.baseFont.c_str() + " " + std::to_string(f.objectNumber) + "/" +
               std::to_string(f.descendantObjectNumber) + " " + (f.embedded ? "e" : "-") + (f.subset ? "s" : "-") +
               " " + f.encoding.c_str() + " @" + pagesOf(f.pages) + "\n";
    // Referenced fonts by reference, then the direct one.
    EXPECT_EQ(got,
              "Type1 ABCDEF+Times 7/0 -s WinAnsiEncoding @0,1,2\n"
              "CIDFontType2 Ming 8/14 e- Identity-H @2\n"
              "Type1 Helvetica 9/0 -- Custom @1\n"
              "TrueType Symbol 0/0 -- Built-in @1\n");
    CKPLVector<TulnOrvo::CPdfScannedInk, 1> inks;
    // An end of 0 means up to the last page.
    job->scanInks(nullptr, 0, 0, inks);
    got.clear();
    // The inks come sorted by name. The colorants /All and /None are left out; Gold is found under
    // an Indexed space and Mask through the soft mask's group on the last page.
    for (const auto& i : inks) got += std::string(i.name.c_str()) + " @" + pagesOf(i.pages) + "\n";
    EXPECT_EQ(got, "Cyan @1\nGold @1\nMask @2\nSpot @1\n");
    // A range scans only its pages.
    job->scanInks(nullptr, 2, 3, inks);
    // The end is exclusive, so 2 to 3 is the last page alone. The vector held four inks before the
    // call and now holds one, so a scan replaces what was there.
    ASSERT_EQ(inks.size(), 1u);
    EXPECT_EQ(std::string(inks[0].name.c_str()), "Mask");
    // A start equal to the page count gives an empty result, not an error.
    job->scanInks(nullptr, 3, 0, inks);
    EXPECT_TRUE(inks.empty());
    job->end();

    // A simple font's encoding that is no standard one stops the scan.
    const std::string bad = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F << /Type /Font "
                                      "/Subtype /Type1 /BaseFont /X /Encoding /PDFDocEncoding >> >> >> >>"});
    // The settings are used again with another stream. The first job was ended, and this is a new
    // one.
    job = dynamicCast<TulnOrvo::IPDFInputJob>(createPDFInputJob(nullptr, factory));
    settings.stream = dynamicCast<IRAInputStream>(memoryStream(bad));
    job->begin(settings);
    EXPECT_EQ(errorCodeOf([&] { job->scanFonts(nullptr, false, fonts); }), KPL_ERR_FONT_PROCESSING);
    job->end();
}

// The font scan, and an ink scan of every page, record the whole page table
// in their walk; an ink scan of some pages walks only to the pages it needs.
// A kid after the counted pages that is no dictionary shows which walk read it.
TEST_F(PdfInputJobQueries, ScansOfEveryPageRecordTheWholePageTree) {
    std::string kids;
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    for (int i = 0; i < 4; ++i) {
        kids += std::to_string(3 + i) + " 0 R ";
        bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /ColorSpace << /S "
                         "[/Separation /Ink" + std::to_string(i) + " /DeviceGray 8 0 R] >> >> >>");
    }
    bodies.push_back("42");
    bodies.push_back("<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>");
    // Written last because the Kids string is complete only after the loop. It names five kids,
    // objects 3 to 7, while Count says 4; the fifth is the number 42.
    bodies[1] = "<< /Type /Pages /Kids [" + kids + "7 0 R] /Count 4 >>";
    const std::string file = buildPdf(bodies);
    auto* factory = dynamic_cast<IKPLClassFactory*>(root.get());
    const struct {
        const char* what;
        // The expected code tells how far the walk went. A walk over the whole tree meets the
        // fifth kid, which is no dictionary, and fails; one that stops after the last page it
        // needs never reads it. Giving the end as 4, the page count, is still a scan of every
        // page.
        int kind;  // 0 fonts, 1 inks
        uint32_t first, end;
        int code;
    } cases[] = {
        {"the font scan", 0, 0, 0, KPL_ERR_UNDEFINED},
        {"inks of every page", 1, 0, 0, KPL_ERR_UNDEFINED},
        {"inks of every page, the end given", 1, 0, 4, KPL_ERR_UNDEFINED},
        {"inks of pages 1 to 2", 1, 1, 3, 0},
        {"inks of pages 0 to 2", 1, 0, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<TulnOrvo::IPDFInputJob> job = dynamicCast<TulnOrvo::IPDFInputJob>(createPDFInputJob(nullptr, factory));
        TulnOrvo::IPDFInputJob::Settings settings;
        settings.stream = dynamicCast<IRAInputStream>(memoryStream(file));
        settings.sourceId = 3;
        job->begin(settings);
        CKPLVector<TulnOrvo::CPdfFontInfo, 1> fonts;
        CKPLVector<TulnOrvo::CPdfScannedInk, 1> inks;
        EXPECT_EQ(errorCodeOf([&] {
                      if (c.kind == 0) job->scanFonts(nullptr, false, fonts);
                      else job->scanInks(nullptr, c.first, c.end, inks);
                  }),
                  c.code);
        // Each page has one ink with a name of its own, so the number of inks equals the number of
        // pages in the range: 1 to 3 gives 2.
        if (c.code == 0) EXPECT_EQ(inks.size(), size_t(c.end - c.first));
        job->end();
    }
}

TEST_F(PdfInputJobQueries, ScansOfSuiteFiles) {
    shared_ptr<TulnOrvo::IPDFInputJob> job = begin("cjk-chinese-cid-truetype.pdf");
    CKPLVector<TulnOrvo::CPdfFontInfo, 1> fonts;
    job->scanFonts(nullptr, false, fonts);
    // An ASSERT, because the checks below index into the vector.
    ASSERT_EQ(fonts.size(), 14u);
    EXPECT_EQ(std::string(fonts[1].subtype.c_str()), "CIDFontType2");
    EXPECT_EQ(std::string(fonts[1].baseFont.c_str()), "UCPNID+SimSun");
    EXPECT_TRUE(fonts[1].subset && fonts[1].embedded);
    EXPECT_EQ(std::string(fonts[1].encoding.c_str()), "Identity-H");
    EXPECT_EQ(pagesOf(fonts[1].pages), "0,1,2,3,4,8,9,10,11,12,13");
    job->end();
    job = begin("cjk-japanese-cid-cff-spot.pdf");
    CKPLVector<TulnOrvo::CPdfScannedInk, 1> inks;
    job->scanInks(nullptr, 0, 0, inks);
    // The count guards the use of index 10 below.
    ASSERT_GT(inks.size(), 40u);
    EXPECT_EQ(std::string(inks[0].name.c_str()), "HKS 05 N");
    EXPECT_EQ(pagesOf(inks[0].pages), "2,3,4,5");
    EXPECT_EQ(std::string(inks[10].name.c_str()), "PANTONE 100 PC");
    EXPECT_EQ(pagesOf(inks[10].pages), "1,2,3,4,5");
    job->end();
}

TEST_F(PdfJobTest, EverySuiteFileHasItsPagesBoxesAndRotation) {
    for (const KPL::test::SuiteFile& c : KPL::test::kSuiteFiles) {
        SCOPED_TRACE(c.name);
        const std::string bytes = readFile(std::string("pdf-suite/") + c.name);
        ASSERT_FALSE(bytes.empty()) << "missing test file";
        // Opening returns the page count, which is compared with the table of suite files. An
        // ASSERT, since the loop below relies on it.
        ASSERT_EQ(open(bytes), c.pages);
        for (int p = 0; p < c.pages; ++p) {
            TulnOrvo::PageBoxes b;
            instance->getPageBoxes(uint32_t(p), b);
            EXPECT_EQ(b.rotate, 0);
            EXPECT_GT(b.mediaBox.width, 0);
            if (p == 0) {
                // The first page's box is compared as text in hundredths of a point, so 595.276
                // would read 59528. Rounding first keeps small floating-point differences out of
                // the comparison.
                char s[96];
                std::snprintf(s, sizeof s, "%ld %ld %ld %ld", std::lround(b.mediaBox.x * 100),
                              std::lround(b.mediaBox.y * 100), std::lround(b.mediaBox.width * 100),
                              std::lround(b.mediaBox.height * 100));
                EXPECT_EQ(std::string(s), c.firstMediaBox);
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
    for (const char* f : files) {
        SCOPED_TRACE(f);
        // The number of pages is not checked here; the test before does that.
        const int32_t pages = open(readFile(std::string("pdf-suite/") + f));
        for (int32_t p = 0; p < pages; ++p) {
            SCOPED_TRACE(p);
            std::string text;
            shared_ptr<IDOMFixedPage> page;
            const int code = errorCodeOf([&] { page = instance->getPage(uint32_t(p)); }, &text);
            // Both checks let the loop go on, so one run reports every page that fails and not
            // just the first.
            EXPECT_EQ(code, 0) << text;
            EXPECT_TRUE(page);
        }
        instance->endJob();
    }
}

// --- Transparency: constant alpha, blend modes, groups and soft masks -------------------------

// A one-page file with the given resources, content and further objects (object 5 onwards).
std::string transparencyPdf(const std::string& resources, const std::string& content,
                            const std::vector<std::string>& more = {}, const std::string& pageExtra = "") {
    // Objects 1 to 4 are the catalog, the page tree, the page and its content. What the caller
    // adds begins at object 5, so the resource text has to refer to it by 5 0 R, 6 0 R and so on.
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << " + resources + " >> /Contents 4 0 R " +
            pageExtra + " >>",
        stream("", content)};
    bodies.insert(bodies.end(), more.begin(), more.end());
    return buildPdf(bodies);
}

template <class T>
std::vector<shared_ptr<T>> nodesOf(const shared_ptr<IDOMNode>& root, int32_t type) {
    // Finds nodes at every depth, those inside groups included. What a brush holds, such as a soft
    // mask's group, is no part of this and is searched separately.
    DOMNodeVector found;
    root->findChildrenOfType(type, found, false);
    std::vector<shared_ptr<T>> out;
    for (uint32_t i = 0; i < found.size(); ++i) out.push_back(objectCast<T>(found[i]));
    return out;
}

// The Length of 23 is the exact count of the content line "0 0 1 rg 0 0 20 20 re f"; the two have
// to be changed together.
const char* const kGroupForm =
    "<< /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency >> /Length 23 >>\n"
    "stream\n0 0 1 rg 0 0 20 20 re f\nendstream";

TEST_F(PdfJobTest, ConstantAlphaReachesPathsAndGroupForms) {
    const std::string file = transparencyPdf(
        "/ExtGState << /Half << /ca 0.5 /CA 0.25 >> >> /XObject << /Fm 5 0 R >>",
        "q /Half gs 1 0 0 rg 10 10 50 30 re f 0 0 1 RG 0 0 m 50 50 l S /Fm Do Q 0 g 1 1 5 5 re f\n", {kGroupForm});
    ASSERT_EQ(open(file), 1);
    shared_ptr<IDOMFixedPage> page;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { page = instance->getPage(0); }, &text), 0) << text << instance->getMessageLog();
    ASSERT_TRUE(page);
    auto paths = nodesOf<IDOMPathNode>(page, eDOMPathNode);
    // In order of painting: the filled rectangle, the stroked line, the square inside the group
    // form and the square after Q.
    ASSERT_EQ(paths.size(), 4u);
    // ca applies to fills and CA to strokes, so the values 0.5 and 0.25 show that the two are not
    // mixed up.
    EXPECT_EQ(paths[0]->getFill()->getOpacity(), 0.5f);
    EXPECT_EQ(paths[1]->getStroke()->getOpacity(), 0.25f);
    // The group carries the alpha; what it holds is painted opaque inside it.
    auto groups = nodesOf<IDOMTransparencyGroup>(page, eDOMTransparencyGroupNode);
    ASSERT_EQ(groups.size(), 1u);
    // The group takes the fill alpha. If its content kept the alpha as well, the square inside
    // would be painted at 0.5 times 0.5, which is 0.25.
    EXPECT_EQ(groups[0]->getOpacity(), 0.5f);
    PValue v;
    ASSERT_TRUE(groups[0]->getProperty("GroupXObjectNum", v));
    // The property holds the object number of the form, object 5 of the file.
    EXPECT_EQ(v.getInt(), 5);
    auto inside = nodesOf<IDOMPathNode>(groups[0], eDOMPathNode);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0]->getFill()->getOpacity(), 1.0f);
    // Q ends the alpha.
    EXPECT_EQ(paths[3]->getFill()->getOpacity(), 1.0f);
    instance->endJob();
}

TEST_F(PdfJobTest, CompositingEndsWithThePage) {
    // Page 1 leaves its alpha in force at its end; page 2 paints opaque.
    const std::string file = buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /ExtGState << /Half << /ca 0.5 >> >> >> "
         "/Contents 4 0 R >>",
         stream("", "/Half gs 0 0 10 10 re f"),
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 6 0 R >>",
         stream("", "0 0 10 10 re f")});
    ASSERT_EQ(open(file), 2);
    for (uint32_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        shared_ptr<IDOMFixedPage> page;
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { page = instance->getPage(p); }, &text), 0) << text << instance->getMessageLog();
        auto paths = nodesOf<IDOMPathNode>(page, eDOMPathNode);
        ASSERT_EQ(paths.size(), 1u);
        // The first page sets the alpha without q and Q, so nothing in its content ends it. The
        // second page never sets one and must come out at 1.
        EXPECT_EQ(paths[0]->getFill()->getOpacity(), p == 0 ? 0.5f : 1.0f);
    }
    instance->endJob();
}

TEST_F(PdfJobTest, BlendModesByNameAndByArray) {
    struct Case {
        // The value of BM is a name or an array. Of an array the first known name counts, so [/Foo
        // /Screen] is Screen; if none is known the mode is the normal one, which the dump does not
        // show.
        const char* value;
        const char* dump;  // what the path's line holds
    } cases[] = {
        {"/Multiply", " blend=2"},           {"[/Foo /Screen]", " blend=3"}, {"[/Foo]", ""},
        {"/Compatible", ""},                 {"/Hue", " blend=13"},          {"/Difference", " blend=11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(open(transparencyPdf(std::string("/ExtGState << /B << /BM ") + c.value + " >> >>",
                                       "/B gs 10 10 50 30 re f\n")),
                  1);
        std::string dump, text;
        ASSERT_EQ(errorCodeOf([&] { dump = pageDump(0); }, &text), 0) << text;
        // The blend text must stand directly between the colour space and the path data. An
        // expected empty text therefore also fails if some blend mode is printed there.
        EXPECT_NE(dump.find(std::string("(DeviceGray)") + c.dump + " data=\"F1 M 10,10 L 60,10 60,40 10,40 Z\" {RenderingIntent=1}\n"),
                  std::string::npos)
            << dump;
        instance->endJob();
    }
    // An array must begin with a name.
    ASSERT_EQ(open(transparencyPdf("/ExtGState << /B << /BM [5 /Multiply] >> >>", "/B gs 10 10 50 30 re f\n")), 1);
    // Any error will do. Ending the job afterwards has to work, since the failure concerns the
    // page only.
    EXPECT_NE(errorCodeOf([&] { instance->getPage(0); }), 0);
    instance->endJob();
}

TEST_F(PdfJobTest, SoftMasksFromExtGStateBecomeSoftMaskBrushes) {
    // The mask is a transparency group in DeviceGray that paints a white square over a quarter of
    // its box.
    const std::string mask = stream(
        "/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /CS /DeviceGray >>",
        "1 g 0 0 50 50 re f");
    struct Case {
        const char* smask;
        int32_t type;
        // A backdrop colour counts for luminosity masks only: the alpha case has a BC entry and
        // still expects none.
        bool backdrop;
    } cases[] = {
        {"<< /S /Luminosity /G 5 0 R /BC [0.25] >>", IDOMSoftMaskBrush::eLuminosity, true},
        {"<< /S /Luminosity /G 5 0 R >>", IDOMSoftMaskBrush::eLuminosity, false},
        {"<< /S /Alpha /G 5 0 R /BC [1] >>", IDOMSoftMaskBrush::eAlpha, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smask);
        ASSERT_EQ(open(transparencyPdf(std::string("/ExtGState << /M << /SMask ") + c.smask +
                                           " >> /N << /SMask /None >> >>",
                                       "/M gs 1 0 0 rg 0 0 100 100 re f /N gs 10 10 5 5 re f\n", {mask})),
                  1);
        shared_ptr<IDOMFixedPage> page;
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { page = instance->getPage(0); }, &text), 0) << text << instance->getMessageLog();
        // The mask's own content is no part of the page.
        auto paths = nodesOf<IDOMPathNode>(page, eDOMPathNode);
        // The two rectangles of the page. A third path would mean that the mask's square had been
        // painted onto the page.
        ASSERT_EQ(paths.size(), 2u);
        // The mask hangs on the path as its opacity mask, in a brush that carries the kind of
        // mask, the backdrop and the group.
        auto* brush = dynamic_cast<IDOMSoftMaskBrush*>(paths[0]->getOpacityMask().get());
        ASSERT_TRUE(brush);
        EXPECT_EQ(brush->getMaskType(), c.type);
        EXPECT_EQ(bool(brush->getBackdrop()), c.backdrop);
        if (c.backdrop) { EXPECT_FLOAT_EQ(brush->getBackdrop()->getComponent(0), 0.25f); }
        auto masked = nodesOf<IDOMPathNode>(brush->getGroup(), eDOMPathNode);
        EXPECT_EQ(masked.size(), 1u);
        // /SMask /None ends it.
        EXPECT_FALSE(paths[1]->getOpacityMask());
        instance->endJob();
    }
}

TEST_F(PdfJobTest, AnImagePaintsUnderItsSoftMaskImage) {
    // A red 2 x 1 image whose soft mask is a gray ramp, under a constant alpha.
    const std::string file = transparencyPdf(
        "/XObject << /Im 5 0 R >> /ExtGState << /A << /ca 0.5 >> >>", "q /A gs 100 0 0 50 0 0 cm /Im Do Q 1 1 5 5 re f\n",
        {stream("/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
                "/SMask 6 0 R",
                std::string("\xff\0\0\xff\0\0", 6)),
         stream("/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray",
                std::string("\x20\xe0", 2))});
    ASSERT_EQ(open(file), 1);
    shared_ptr<IDOMFixedPage> page;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { page = instance->getPage(0); }, &text), 0) << text << instance->getMessageLog();
    // The image is a path filled with an image brush. The second path is the small square after Q,
    // which shows that mask and alpha have ended.
    auto paths = nodesOf<IDOMPathNode>(page, eDOMPathNode);
    ASSERT_EQ(paths.size(), 2u) << dumpDOMTree(page.get());
    // The image XObject reaches the DOM encoded: its gray soft mask image
    // masks the image brush; the image keeps the state's alpha.
    auto* masked = dynamic_cast<IDOMMaskedBrush*>(paths[0]->getFill().get());
    // The soft mask image is part of the fill: a masked brush around the image brush, not an
    // opacity mask on the path.
    ASSERT_TRUE(masked) << dumpDOMTree(page.get());
    ASSERT_TRUE(masked->getBrush());
    EXPECT_EQ(masked->getBrush()->getBrushType(), eDOMImageBrush);
    EXPECT_EQ(paths[0]->getFill()->getOpacity(), 0.5f) << dumpDOMTree(page.get());
    // The mask ends with the image.
    EXPECT_FALSE(paths[1]->getOpacityMask());
    EXPECT_EQ(paths[1]->getFill()->getOpacity(), 1.0f);
    instance->endJob();
}

TEST_F(PdfJobTest, BadSoftMasksAreErrors) {
    // An unknown kind of mask, a group that is a number instead of a form, and an SMask value that
    // is neither a dictionary nor a name.
    for (const char* smask : {"<< /S /Foo /G 5 0 R >>", "<< /S /Luminosity /G 6 >>", "7"}) {
        SCOPED_TRACE(smask);
        ASSERT_EQ(open(transparencyPdf(std::string("/ExtGState << /M << /SMask ") + smask + " >> >>",
                                       "/M gs 0 0 100 100 re f\n", {kGroupForm})),
                  1);
        EXPECT_NE(errorCodeOf([&] { instance->getPage(0); }), 0);
        // The job is still open after the failed page and has to be ended before the next file.
        instance->endJob();
    }
}

TEST_F(PdfJobTest, ThePageGroupBecomesThePagesGroup) {
    ASSERT_EQ(open(transparencyPdf("", "1 0 0 rg 10 10 50 30 re f\n", {},
                                   "/Group << /S /Transparency /CS /DeviceRGB /I true >>")),
              1);
    shared_ptr<IDOMFixedPage> page;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { page = instance->getPage(0); }, &text), 0) << text << instance->getMessageLog();
    ASSERT_TRUE(page->getPageGroup());
    // Comes from the /I entry of the page's Group dictionary.
    EXPECT_TRUE(page->getPageGroup()->isIsolated());
    // The path is still found when the page is searched, so the page group does not hide the
    // content.
    EXPECT_EQ(nodesOf<IDOMPathNode>(page, eDOMPathNode).size(), 1u);
    instance->endJob();
}

TEST_F(PdfJobTest, DamagedFilesGiveAnErrorOrPages) {
    for (const char* f : {"bad-startxref--truetype-text-cairo.pdf", "content-flip--type1-text-objstm.pdf",
                          "truncated-half--cff-text-dvips.pdf"}) {
        SCOPED_TRACE(f);
        const std::string bytes = readFile(std::string("pdf-damaged/") + f);
        ASSERT_FALSE(bytes.empty());
        int32_t pages = 0;
        // No outcome is fixed for these files: they may open or fail. What counts is that the
        // failure is an orderly one with a known code.
        const int code = errorCodeOf([&] { pages = open(bytes); });
        if (code == 0) {
            for (int32_t p = 0; p < pages; ++p) {
                shared_ptr<IDOMFixedPage> page;
                // A page may fail as well, but a call that reports no error must also return a
                // page.
                if (errorCodeOf([&] { page = instance->getPage(uint32_t(p)); }) == 0) {
                    EXPECT_TRUE(page);
                }
                // If the failure has ended the job, there are no more pages to ask for.
                if (instance->getJobState() != CTulnInstance::ePDFInput) break;
            }
        } else {
            // Opening may fail as a file that is no PDF or as an error inside the interpreter, and
            // in no other way.
            EXPECT_TRUE(code == KPL_ERR_PDF_OPEN || code == KPL_ERR_INTERNAL_RIP) << code;
        }
        // After a failed open the instance is idle and there is nothing to end.
        if (instance->getJobState() != CTulnInstance::eIdle) instance->endJob();
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// An image XObject that is no stream: Do refuses it (typecheck) wherever it
// stands. (A damaged image stream is left out with a warning instead, and
// the page goes on.)
const std::string kBrokenImage = "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray >>";

TEST_F(PdfJobTest, AFailedPageLeavesTheInstanceReadyForTheNextJob) {
    // Pages that fail in the content, inside what the DOM device has begun
    // (forms, patterns, soft masks and groups) and in the reader's resources: the
    // page cleans up after itself, the next page of the job and the next job
    // of the same instance run.
    struct Case {
        std::string name;
        // Object 4 is the content of the first page. Object 5 is what the content or the forms
        // reach through /Im; a case that gives one object leaves it null.
        std::vector<std::string> objects;  // objects 4 and 5
    };
    // Object 5 as a form whose content fails: run by the pattern cell and the soft mask's group below.
    const std::string failingForm = stream("/Subtype /Form /BBox [0 0 10 10]", "0 0 m 1 2 foo");
    const std::vector<Case> failing = {
        {"content", {stream("", "0 0 m 1 2 foo")}},
        {"an image that is no stream", {stream("", "/Im Do"), kBrokenImage}},
        {"colour space", {stream("", "/CS0 cs 0 0 5 5 re f")}},
        {"an image that is no stream in a form", {stream("", "q /Fm Do Q"), kBrokenImage}},
        {"text left open", {stream("", "q BT /F1 12 Tf (a) Tj 1 2 foo"), kBrokenImage}},
        // A limit met deep in the reader's work.
        {"self-referring space", {stream("", "/CS1 cs 0.5 sc 0 0 5 5 re f")}},
        {"an image that is no stream in a group", {stream("", "q 0.5 0 0 0.5 0 0 cm /Gr Do Q"), kBrokenImage}},
        // The pattern's mark stays on the operand stack unless the cell's
        // frame takes it; the soft mask's group entry is closed by the
        // forced restore although its mask never ended.
        {"an image that is no stream in a pattern", {stream("", "/Pattern cs /P scn 0 0 50 50 re f"), kBrokenImage}},
        {"an image that is no stream in a soft mask", {stream("", "/M gs 0 0 50 50 re f"), kBrokenImage}},
        {"content of a form in a pattern", {stream("", "/Pattern cs /P scn 0 0 50 50 re f"), failingForm}},
        {"content of a form in a soft mask", {stream("", "/M gs 0 0 50 50 re f"), failingForm}},
    };
    // The file of the following job: one page with a blue rectangle and nothing that can fail.
    const std::string good = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
                                       stream("", "0 0 1 rg 10 10 50 30 re f")});
    for (const Case& c : failing) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> bodies = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 10 0 R] /Count 2 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /Im 5 0 R /Fm 7 0 R "
            "/Gr 8 0 R >> /ColorSpace << /CS0 [/ICCBased 6 0 R] >> /Pattern << /P 7 0 R >> "
            "/ExtGState << /M << /SMask << /S /Luminosity /G 7 0 R >> >> >> >> /Contents 4 0 R >>"};
        bodies.insert(bodies.end(), c.objects.begin(), c.objects.end());
        // Keeps the numbering fixed: the bodies appended next have to be objects 6, 7 and so on,
        // whether a case brings one object or two.
        if (bodies.size() < 5) bodies.push_back("null");
        // Object 6, the profile behind /CS0. Two components are not a number an ICCBased space may
        // have, and the data is no profile.
        bodies.push_back(stream("/N 2", "x"));
        // Object 7 serves in three roles: as the tiling pattern /P, as the form /Fm and as the
        // group of the soft mask in /M. Its content paints /Im, which is object 5, so each case
        // decides there how it fails.
        bodies.push_back(stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 "
                                "/YStep 10 /Subtype /Form /Group << /S /Transparency /CS /DeviceGray >> "
                                "/Resources << /XObject << /Im 5 0 R >> >>",
                                "/Im Do"));
        // Object 8, the form /Gr: a knockout group that paints the same object 5.
        bodies.push_back(stream("/Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency /K true >> "
                                "/Resources << /XObject << /Im 5 0 R >> >>",
                                "/Im Do"));
        bodies.push_back(stream("/N 1 /Alternate [/ICCBased 9 0 R]", "x"));
        bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 11 0 R >>");
        bodies.push_back(stream("", "0 0 1 rg 10 10 50 30 re f"));
        // Two pages: the failing one and object 10, whose content is sound.
        ASSERT_EQ(open(buildPdf(bodies)), 2);
        std::string text, after;
        EXPECT_NE(errorCodeOf([&] { instance->getPage(0); }, &text), 0);
        // The page's error is its only one: what cleans up after it succeeds.
        for (const char* later : {"OffendingCommand: restore", "OffendingCommand: grestore", "OffendingCommand: @showpage"})
            EXPECT_EQ(text.find(later), std::string::npos) << text;
        // The next page of the same job.
        EXPECT_EQ(errorCodeOf([&] { after = pageDump(1); }, &text), 0) << text;
        // Looking for the colour space shows that the second page was painted and did not just
        // come back empty after the failure before it.
        EXPECT_NE(after.find("SolidColor(DeviceRGB)"), std::string::npos) << after;
        // A job of its own on the same instance.
        EXPECT_EQ(errorCodeOf([&] { instance->endJob(); }, &text), 0) << text;
        // The page count is checked inside the lambda, so an error and a wrong count are reported
        // apart.
        ASSERT_EQ(errorCodeOf([&] { EXPECT_EQ(open(good), 1); }, &text), 0) << text;
        std::string dump;
        EXPECT_EQ(errorCodeOf([&] { dump = pageDump(0); }, &text), 0) << text;
        EXPECT_NE(dump.find("SolidColor(DeviceRGB)"), std::string::npos) << dump;
        instance->endJob();
    }
}

// The base-35 table the input hands the job answers the interpreter's two
// questions through the page record; without a table or a page record they
// answer nothing.
class FixedBase35 : public IBase35FontProvider {
public:
    // An empty string means that there is no substitute.
    KPLSysString getFont(std::string_view standard) override {
        return standard == "Helvetica" ? KPLSysString("Arial") : KPLSysString();
    }
    // Accepts one name more than getFont gives out: ArialMT counts as equivalent to Helvetica
    // although Arial is the name handed over.
    bool isFontFor(std::string_view standard, std::string_view font) override {
        return standard == "Helvetica" && (font == "Arial" || font == "ArialMT");
    }
};

TEST_F(PdfJobTest, TheResourceLimitCountsTheFontsDefined) {
    // A fresh instance has no limit.
    EXPECT_FALSE(instance->isPDFResourceLimitExceeded());
    // Set before the file is opened and left in force to the end of the test; the cases below put
    // their own value over it.
    ScopedEnv limit("Q_PDF_RESOURCE_LIMIT", "40");
    ASSERT_EQ(open(buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"})),
              1);
    VmContext* c = instance->getInterpreterContext();
    // The counter is set directly, which avoids defining that many fonts. Exactly 40 is still
    // within the limit; 41 is past it.
    c->g->fontsDefined = 40;
    EXPECT_FALSE(instance->isPDFResourceLimitExceeded());
    c->g->fontsDefined = 41;
    EXPECT_TRUE(instance->isPDFResourceLimitExceeded());
    instance->endJob();
    // The limit is an unsigned 32-bit count; a value out of that range, or with
    // other characters around the digits, leaves 100000; zero switches it off.
    struct Case {
        // Given as the count of fonts defined. 100001 is one past the default, so it tells a
        // rejected value from an accepted one: "12x" with 100000 is not exceeded, with 100001 it
        // is.
        const char* value;
        int32_t defined;
        // " 5" and "+5" with 6 fonts are not exceeded because both values are rejected and the
        // default stays, while "5" is taken. The plus sign is thus refused here, unlike in the
        // cache's variable.
        bool exceeded;
    } cases[] = {{"4294967295", 200000, false}, {"4294967296", 100001, true}, {"12x", 100001, true},
                 {"12x", 100000, false},        {"0", 2000000000, false},    {"-5", 100001, true},
                 {" 5", 6, false},              {"+5", 6, false},            {"5", 6, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        ScopedEnv other("Q_PDF_RESOURCE_LIMIT", k.value);
        ASSERT_EQ(open(buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"})),
                  1);
        // Set after the opening, so that the fonts defined on the way do not matter.
        instance->getInterpreterContext()->g->fontsDefined = k.defined;
        EXPECT_EQ(instance->isPDFResourceLimitExceeded(), k.exceeded);
        instance->endJob();
    }
}

TEST_F(PdfJobTest, TheBase35CallbacksAnswerFromThePageRecord) {
    const std::string file = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"});
    // The same questions are asked with and without a table, so that the answers can be seen to
    // come from it.
    for (bool withTable : {true, false}) {
        SCOPED_TRACE(withTable);
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(file));
        s.sourceId = 9;
        if (withTable) {
            // The table is handed over as a counted object through its base interface; the
            // settings keep a reference to it.
            s.base35Fonts = shared_ptr<IRCObject>(new CRCObjectSingle<FixedBase35>());
            // An assignment comes with the folder of the installed fonts' map; without one it is refused.
            EXPECT_EQ(errorCodeOf([&] { instance->beginPDFInputJob(nullptr, s); }), KPL_ERR_BAD_ARGUMENTS);
            // Taken from the root's own font map, so the assignment now comes with a folder and
            // the job can begin.
            s.fontFolder = TulnOrvo::fontFolderOf(dynamic_cast<TulnOrvo::CTulnOrvo&>(*root).getFontMapPath());
        }
        ASSERT_EQ(instance->beginPDFInputJob(nullptr, s), 1);
        // The PDF font loader asks the first of them.
        EXPECT_EQ(pdfBase35SubstituteHook, &findBase35SubstituteName);
        VmContext* c = instance->getInterpreterContext();
        // Courier is the font the table does not know, Helvetica the one it does.
        const VmValue helvetica = nameFromCString(c, "Helvetica"), courier = nameFromCString(c, "Courier");
        const VmValue substitute = findBase35SubstituteName(c, helvetica);
        if (withTable) {
            ASSERT_TRUE(vmIsName(substitute));
            EXPECT_EQ(substitute, nameFromCString(c, "Arial"));
        } else {
            EXPECT_EQ(substitute, VM_EMPTY);
        }
        // No substitute: once because the table has none for the name, once because the value is
        // an integer and not a name at all. Neither is an error.
        EXPECT_EQ(findBase35SubstituteName(c, courier), VM_EMPTY);
        EXPECT_EQ(findBase35SubstituteName(c, vmInt(3)), VM_EMPTY);
        // Uses ArialMT, which getFont never returns, so the answer has to come from isFontFor.
        EXPECT_EQ(isBase35Equivalent(c, helvetica, nameFromCString(c, "ArialMT")), withTable ? 1 : 0);
        EXPECT_EQ(isBase35Equivalent(c, courier, nameFromCString(c, "Arial")), 0);
        EXPECT_EQ(isBase35Equivalent(c, helvetica, vmInt(1)), 0);
        instance->endJob();
        // The table still exists in the settings, but the page record went with the job, so both
        // questions are answered with nothing. The context itself outlives the job.
        EXPECT_EQ(findBase35SubstituteName(c, helvetica), VM_EMPTY);
        EXPECT_EQ(isBase35Equivalent(c, helvetica, nameFromCString(c, "Arial")), 0);
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// Names get a slash and strings get parentheses, so the two cannot be confused. The type is tested
// first because getString serves both. A null pointer gives "null", which is what a missing object
// is expected to look like.
std::string textOf(const shared_ptr<TulnOrvo::IPDFObject>& o) {
    if (!o) return "null";
    KPLSysString s;
    int32_t i = 0;
    if (o->getType() == TulnOrvo::ePDFName && o->getString(s)) return "/" + std::string(s.data(), s.size());
    if (o->getType() == TulnOrvo::ePDFString && o->getString(s)) return "(" + std::string(s.data(), s.size()) + ")";
    if (o->getInt(i)) return std::to_string(i);
    if (o->getType() == TulnOrvo::ePDFReference) return "R";
    if (o->getType() == TulnOrvo::ePDFDictionary) return "dict";
    if (o->getType() == TulnOrvo::ePDFStream) return "stream";
    return "other";
}

TEST_F(PdfJobTest, TheInstanceAnswersQueriesOfTheOpenFile) {
    auto ref = [](int32_t n, int32_t g = 0) { return TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{n, g}); };
    // Before a file is open: 2, and the cross-reference size's own texts.
    EXPECT_EQ(errorCodeOf([&] { instance->getCatalog(); }), KPL_ERR_UNDEFINED);
    std::string why;
    EXPECT_EQ(errorCodeOf([&] { instance->getXRefSize(); }, &why), KPL_ERR_GENERAL);
    EXPECT_NE(why.find("Internal Error: XRef size requested when PDF not open"), std::string::npos) << why;
    // Object 3 takes its resources from the page tree. Object 6 says it is a page but stands in no
    // Kids array. The stream in object 5 is reached only through the catalog's Extra entry.
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R /Extra << /Deep 5 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Tag /Inherited >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] >>",
        "42",
        stream("/Inner << /Leaf (x) >>", "abc"),
        "<< /Type /Page >>",
    });
    ASSERT_EQ(open(file), 1);
    auto catalog = instance->getCatalog();
    ASSERT_TRUE(catalog);
    EXPECT_EQ(textOf(catalog->get("Type")), "/Catalog");
    EXPECT_EQ(instance->getCatalog().get(), catalog.get());  // kept
    auto trailer = instance->getTrailer();
    ASSERT_TRUE(trailer);
    EXPECT_EQ(instance->getTrailer().get(), trailer.get());
    // Six objects and the free object 0 make a Size of 7.
    EXPECT_EQ(textOf(trailer->get("Size")), "7");
    EXPECT_EQ(instance->getXRefSize(), 7u);
    // The start values are the opposite of what is expected, so the checks prove that both were
    // written.
    int64_t offset = -1;
    bool isStream = true;
    instance->getXRefLocation(offset, isStream);
    // Searching with the line break in front keeps "startxref" from matching; the 1 then steps
    // over that break to the x of the table's keyword.
    EXPECT_EQ(offset, int64_t(file.find("\nxref\n") + 1));
    EXPECT_FALSE(isStream);
    EXPECT_EQ(file.substr(0, 8), "%PDF-1.7");
    EXPECT_FLOAT_EQ(instance->getPDFVersion(), 1.7f);
    // Page tests: a page of the tree, a lone Page dictionary, other objects.
    EXPECT_TRUE(instance->isPageReference(ref(3)));
    // The dictionary's Type is enough; the object need not be in the page tree.
    EXPECT_TRUE(instance->isPageReference(ref(6)));
    EXPECT_FALSE(instance->isPageReference(ref(2)));
    EXPECT_FALSE(instance->isPageReference(ref(4)));
    // An object that is not there is simply no page, while a null reference is a bad argument.
    EXPECT_FALSE(instance->isPageReference(ref(99)));
    EXPECT_EQ(errorCodeOf([&] { instance->isPageReference(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    auto page = instance->getPageDictionary(ref(3));
    ASSERT_TRUE(page);
    auto resources = dynamicCast<TulnOrvo::IPDFDictionary>(page->get("Resources"));
    ASSERT_TRUE(resources);
    // The page itself has no Resources. The dictionary returned has the inherited entry added.
    EXPECT_EQ(textOf(resources->get("Tag")), "/Inherited");
    // The integer in object 4 is an error here, whereas isPageReference answers false for it.
    EXPECT_EQ(errorCodeOf([&] { instance->getPageDictionary(ref(4)); }), KPL_ERR_UNDEFINED);
    // Objects by number, references resolved, objects that are not there.
    EXPECT_EQ(textOf(instance->getObject(4, 0, false)), "42");
    EXPECT_EQ(textOf(instance->getObject(5, 0, true)), "stream");
    EXPECT_EQ(textOf(instance->getObject(99, 0, false)), "null");
    EXPECT_EQ(textOf(instance->resolveReference(ref(4), false)), "42");
    EXPECT_EQ(textOf(instance->resolveReference(ref(98), false)), "null");
    EXPECT_EQ(textOf(instance->resolveIfReference(ref(4))), "42");
    const shared_ptr<TulnOrvo::IPDFObject> name = catalog->get("Type");
    // An object that is no reference comes back as the same object, not as a copy.
    EXPECT_EQ(instance->resolveIfReference(name).get(), name.get());
    EXPECT_EQ(errorCodeOf([&] { instance->resolveIfReference(nullptr); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { instance->resolveReference(nullptr, false); }), KPL_ERR_UNDEFINED);
    // Key paths: through a dictionary, a reference and a stream's dictionary.
    const struct {
        std::vector<const char*> keys;
        const char* result;
    } paths[] = {
        {{}, "dict"},
        {{"Type"}, "/Catalog"},
        {{"Extra", "Deep", "Inner", "Leaf"}, "(x)"},
        {{"Extra", "Missing"}, "null"},
        {{"Type", "Below"}, "null"},  // a name has no keys
        {{"Nothing", "Below"}, "null"},
    };
    for (const auto& p : paths) {
        // Copies the keys because the list has to end with a null pointer, which the table leaves
        // out. The empty list becomes a path of the terminator alone and gives the catalog itself.
        std::vector<const char*> keys = p.keys;
        keys.push_back(nullptr);
        EXPECT_EQ(textOf(instance->getObjectByPath(ref(1), keys.data())), p.result) << keys.size();
    }
    const char* none[] = {nullptr};
    EXPECT_EQ(errorCodeOf([&] { instance->getObjectByPath(nullptr, none); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { instance->getObjectByPath(ref(1), nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    // The trailer has no Info entry, and still an object comes back; for the metadata stream,
    // which the catalog does not name either, the answer is null.
    EXPECT_TRUE(instance->getFileInformation());
    EXPECT_FALSE(instance->getMetadataStream());
    // Number arrays through the accessor.
    VmContext* ctx = instance->getInterpreterContext();
    // Leaves an array on the operand stack, where ctx->top points at it. Each later snippet first
    // pops the value before it, and the last one leaves the stack as it was.
    instance->sendPostScript("[1 2.5 -3]\n");
    EXPECT_EQ(TulnOrvo::readRealArray(instance->pdfAccessor(), *ctx->top), (std::vector<double>{1, 2.5, -3}));
    instance->sendPostScript("pop [1 /x]\n");
    // One element that is no number makes the whole array invalid; below, a value that is no array
    // is refused with the same code.
    EXPECT_EQ(errorCodeOf([&] { TulnOrvo::readRealArray(instance->pdfAccessor(), *ctx->top); }), KPL_ERR_BAD_ARGUMENTS);
    instance->sendPostScript("pop 7\n");
    EXPECT_EQ(errorCodeOf([&] { TulnOrvo::readRealArray(instance->pdfAccessor(), *ctx->top); }), KPL_ERR_BAD_ARGUMENTS);
    instance->sendPostScript("pop\n");
    instance->endJob();
    // The job's end drops the accessor and what it converted.
    EXPECT_EQ(errorCodeOf([&] { instance->getTrailer(); }), KPL_ERR_UNDEFINED);
    // The same code as before the file was opened: no size is kept from the finished job.
    EXPECT_EQ(errorCodeOf([&] { instance->getXRefSize(); }), KPL_ERR_GENERAL);
}

// The job's end takes away the devices it registered for the DOM: the context
// left behind finds the interpreter's own again.
TEST_F(PdfJobTest, TheJobsEndUnregistersItsDevices) {
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] >>",
    });
    const char* const names[] = {"@transparencyfront", "@transparencyfront2", "@transparency",
                                 "@frontcie2base", "@cie2base", "@csd2base", "@patterndisplaylist",
                                 "@oldpatterndisplaylist", "@formdisplaylist", "@oldformdisplaylist",
                                 "@pdf_optional_content", "@ind2base", "@frontind2base"};
    // Two kinds of job are tried on one instance: an input job over a file, then a job that begins
    // without one.
    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE(job);
        if (job == 0) ASSERT_EQ(open(file), 1);
        else instance->beginPDFToDOMJob(nullptr);
        VmContext* ctx = instance->getInterpreterContext();
        // The built-in descriptors are noted by address for the comparison after the job.
        std::vector<const DeviceDescriptor*> built;
        for (const char* name : names) built.push_back(devBuiltin(name));
        // During the job each name has to lead to another descriptor than the built-in one.
        // Otherwise the check after the end would pass without anything having been registered.
        for (const char* name : names) EXPECT_NE(devFindDescriptor(ctx, name), devBuiltin(name)) << name;
        instance->endJob();
        // The comparison below makes sense only in the same context; a new one would find the
        // built-in devices in any case.
        ASSERT_EQ(instance->getInterpreterContext(), ctx);
        for (size_t i = 0; i < std::size(names); ++i)
            EXPECT_EQ(devFindDescriptor(ctx, names[i]), built[i]) << names[i];
    }
}

// An instance dropped in the middle of a PDF job lets go of the accessor and
// what it converted before its context goes.
TEST_F(PdfJobTest, AnInstanceDroppedInItsJobLetsGoOfTheOpenFile) {
    // The count of leaked blocks before the job. It is compared and not expected to be zero, since
    // it may hold something from earlier tests.
    const int64_t before = vmLeakedBlocks();
    const std::string file = buildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] >>",
    });
    ASSERT_EQ(open(file), 1);
    auto ref = TulnOrvo::IPDFReference::create(TulnOrvo::PDFReferenceId{3, 0});
    // The catalog, the page dictionary and the trailer are asked for so that the accessor has
    // converted something that must be let go.
    ASSERT_TRUE(instance->getCatalog());
    ASSERT_TRUE(instance->getPageDictionary(ref));
    ASSERT_TRUE(instance->getTrailer());
    // The job has not been ended: the destructor has to do it. Values still held when the context
    // goes away would be counted as leaked below.
    instance.reset();
    EXPECT_EQ(vmLeakedBlocks(), before);
}

}  // namespace
}  // namespace KPL::test
