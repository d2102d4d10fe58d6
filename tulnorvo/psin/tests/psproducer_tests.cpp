// Constructs of real producers' PostScript through the PostScript input: a
// gstate object alive at the end of the job, gray images after a 1-bit one,
// fonts re-encoded under their own names, systemdict's access, page-device
// keys the distiller lacks, font substitution, images in pattern cells, the
// encode filters, the colour and number operators prologs probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distiller.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "psinput.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace TulnOrvo::test {
namespace {

using KPL::test::errorCodeOf;

const std::string kSuite = "Olvand PDF Output Test Suite";

std::string job(const std::string& body) {
    return "%!PS-Adobe-3.0\n%%Title: " + kSuite + "\n%%EndComments\n[ /Title (" + kSuite + ") /DOCINFO pdfmark\n" +
           "<< /PageSize [200 100] >> setpagedevice\n" + body;
}

// A check that fails ends the job with undefined, its name the offending command:
//   { test } (name) check
const std::string kCheck = "/check { exch exec { pop } { cvn cvx exec } ifelse } bind def\n";

struct Outcome {
    int open = 0;        // the open's error code
    int job = 0;         // the job's own error, raised by throwJobError
    std::string text;    // the messages of both
    uint32_t pages = 0;
};

class PSProducerTest : public ::testing::Test {
protected:
    KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create("", "", {});

    KPL::shared_ptr<KPL::IInputStream> memory(const std::string& bytes) const {
        return KPL::IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), true, false);
    }
    Outcome run(const std::string& bytes) {
        Outcome o;
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
        KPL::shared_ptr<IDocumentAssembly> assembly;
        std::string text;
        o.open = errorCodeOf([&] { assembly = input->open(memory(bytes)); }, &text);
        o.text = text;
        if (o.open == 0) {
            o.pages = assembly && assembly->documentExists(0) ? assembly->getDocument(0)->getNumPages() : 0;
            o.job = errorCodeOf([&] { dynamic_cast<IPSInput&>(*input).throwJobError(); }, &text);
            o.text += text;
        }
        return o;
    }
    // The PDF the input's settings make of a job.
    std::string distil(const std::string& bytes) {
        KPL::shared_ptr<IDistiller> d = CDistiller::create(root);
        CPSInput::configureDistiller(*d, false, false, nullptr);
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        root->getTempStore()->createTempStreams(reader, writer);
        errorCodeOf([&] { d->distill(memory(bytes), writer, nullptr); });
        if (writer->isOpen()) writer->close();
        reader->open();
        std::string out;
        char buffer[4096];
        for (int32_t n; (n = reader->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        return out;
    }
};

// A gstate object still held when the job ends keeps the distiller's device
// node: the instance's teardown freed systemdict before that node restored the
// operators it intercepts into it.
TEST_F(PSProducerTest, AGstateObjectAliveAtTheEndOfTheJob) {
    const char* const cases[] = {
        "/G gstate def 10 10 50 50 rectfill showpage\n",
        "/G gstate def userdict /G undef 10 10 50 50 rectfill showpage\n",
        "userdict /PDFR_InitialGS gstate put gsave 1 0 0 setrgbcolor PDFR_InitialGS setgstate 10 10 50 50 rectfill showpage\n",
        "true setglobal /G gstate def false setglobal save /H gstate def H currentgstate pop 10 10 50 50 rectfill showpage\n",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        const Outcome o = run(job(body));
        EXPECT_EQ(o.open, 0) << o.text;
        EXPECT_EQ(o.job, 0) << o.text;
    }
}

struct GrayImage {
    int bits = 0;
    std::string samples;
};

// The DeviceGray image XObjects of an uncompressed PDF, in file order.
std::vector<GrayImage> grayImages(const std::string& pdf) {
    std::vector<GrayImage> all;
    for (size_t at = 0; (at = pdf.find("/Subtype/Image", at)) != std::string::npos; ++at) {
        const size_t open = pdf.rfind("<<", at), close = pdf.find(">>\nstream\n", at);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string dict = pdf.substr(open, close - open);
        if (dict.find("/ColorSpace/DeviceGray") == std::string::npos || dict.find("/Filter") != std::string::npos)
            continue;
        GrayImage g;
        const size_t b = dict.find("/BitsPerComponent ");
        const size_t l = dict.find("/Length ");
        if (b == std::string::npos || l == std::string::npos) continue;
        g.bits = std::stoi(dict.substr(b + 18));
        g.samples = pdf.substr(close + 10, size_t(std::stoul(dict.substr(l + 8))));
        all.push_back(g);
    }
    return all;
}

// After a 1-bit image (drawn as a stencil over its white outline) the next
// gray image of the job was written at 1 bit: the two-valued request stayed.
TEST_F(PSProducerTest, GrayImagesAfterAOneBitImageKeepTheirSamples) {
    const std::string oneBit = "gsave 10 10 translate 40 40 scale 4 4 1 [4 0 0 4 0 0] {<a050a050>} image grestore\n";
    const std::string place = "gsave 60 10 translate 80 20 scale ";
    const std::string expanded = std::string("\x00\x55\x88\xff", 4);
    struct Case {
        const char* name;
        std::string gray;
        std::string samples;
    } cases[] = {
        {"procedure, 8 bits", place + "4 1 8 [4 0 0 1 0 0] {<00558aff>} image grestore\n", std::string("\x00\x55\x8a\xff", 4)},
        {"string, 8 bits", place + "4 1 8 [4 0 0 1 0 0] <00558aff> image grestore\n", std::string("\x00\x55\x8a\xff", 4)},
        {"dictionary, 8 bits",
         place + "/DeviceGray setcolorspace << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8 /Decode [0 1] "
                 "/ImageMatrix [4 0 0 1 0 0] /DataSource <00558aff> >> image grestore\n",
         std::string("\x00\x55\x8a\xff", 4)},
        {"4 bits", place + "4 1 4 [4 0 0 1 0 0] {<058f>} image grestore\n", expanded},
        {"2 bits", place + "4 1 2 [4 0 0 1 0 0] {<1b>} image grestore\n", std::string("\x00\x55\xaa\xff", 4)},
        {"next page", "showpage " + place + "4 1 8 [4 0 0 1 0 0] {<00558aff>} image grestore\n",
         std::string("\x00\x55\x8a\xff", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<GrayImage> images = grayImages(distil(job(oneBit + c.gray + "showpage\n")));
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].bits, 8);
        EXPECT_EQ(images[0].samples, c.samples);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
