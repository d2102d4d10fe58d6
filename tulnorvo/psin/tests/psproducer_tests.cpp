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

}  // namespace
}  // namespace TulnOrvo::test
