// The PostScript and EPS input: the factory's codes, its argument errors, a
// job opened as an assembly of its distilled PDF, UEL-terminated jobs, the
// prolog stream, the distilling instance's lack of host files, the abort
// object, and truncated jobs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "distiller.h"
#include "domdump.h"
#include "tulnpage.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "psinput.h"
#include "psjobtest.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace TulnOrvo::test {
namespace {

using KPL::test::errorCodeOf;

const std::string kSuite = "Olvand PDF Output Test Suite";

std::string page(const std::string& marks) { return marks + " showpage\n"; }

std::string job(const std::string& body) {
    return "%!PS-Adobe-3.0\n%%Title: " + kSuite + "\n%%EndComments\n[ /Title (" + kSuite + ") /DOCINFO pdfmark\n" +
           "<< /PageSize [200 100] >> setpagedevice\n" + body;
}

// 200 x 100 points in DOM units of 1/96 inch, the marks in PostScript's own space below the group.
const std::string kExpectedDump =
    "FixedPage size=[266.667 133.333] {Rotate=0}\n"
    "  Group matrix=[1.33333 0 0 -1.33333 0 133.333]\n"
    "    Path fill=SolidColor(DeviceRGB) data=\"F1 M 10,10 L 60,10 60,50 10,50 Z\" {RenderingIntent=1, Flatness=0.4}\n"
    "    Path stroke=SolidColor(DeviceRGB) thickness=4 miterstyle=1 data=\"F1 M 100,20 L 180,80\" {RenderingIntent=1, Flatness=0.4}\n";

class PSInputTest : public PSJobTest {
protected:
    uint32_t pagesOf(const KPL::shared_ptr<IDocumentAssembly>& assembly) const {
        return assembly && assembly->documentExists(0) ? assembly->getDocument(0)->getNumPages() : 0;
    }
};

TEST_F(PSInputTest, TheFactoryMakesTheInputForCodesTwoAndThree) {
    KPL::shared_ptr<IInput> ps = IInput::create(root, eFormatPostScript, nullptr);
    KPL::shared_ptr<IInput> eps = IInput::create(root, eFormatEPS, nullptr);
    ASSERT_TRUE(dynamic_cast<CPSInput*>(ps.get()));
    ASSERT_TRUE(dynamic_cast<CPSInput*>(eps.get()));
    EXPECT_FALSE(dynamic_cast<CPSInput*>(ps.get())->isEPS());
    EXPECT_TRUE(dynamic_cast<CPSInput*>(eps.get())->isEPS());
    EXPECT_EQ(errorCodeOf([&] { CPSInput::create(nullptr, false, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { ps->open(KPL::shared_ptr<KPL::IInputStream>()); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { ps->getParameterObject(); }), KPL::KPL_ERR_CONFIGURATION);
    ps->setFlag(true);  // does nothing
}

TEST_F(PSInputTest, AJobOpensAsTheAssemblyOfItsDistilledPdf) {
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
    const std::string bytes = job(page("0 0 1 setrgbcolor 10 10 50 50 rectfill") + page("20 20 moveto 80 80 lineto stroke"));
    KPL::shared_ptr<IDocumentAssembly> assembly;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { assembly = input->open(memory(bytes)); }, &text), 0) << text;
    EXPECT_EQ(pagesOf(assembly), 2u);
    // The settings of the open: PDF 1.6, viewer preferences, pages without a filter.
    const std::string pdf = distil(bytes, false, false, nullptr);
    EXPECT_EQ(pdf.compare(0, 8, "%PDF-1.6"), 0);
    EXPECT_NE(pdf.find("/ViewerPreferences"), std::string::npos);
    EXPECT_NE(pdf.find("10 10 50 50 re"), std::string::npos);
    EXPECT_NE(pdf.find(kSuite), std::string::npos);
}

TEST_F(PSInputTest, AUelTerminatedJobIsReadOnlyUpToTheUel) {
    const std::string bytes = job(page("10 10 50 50 rectfill")) + "\x1b%-12345X@PJL ENTER LANGUAGE=POSTSCRIPT\n" +
                              page("30 30 20 20 rectfill") + page("1 1 moveto 2 2 lineto stroke");
    for (bool uel : {true, false}) {
        SCOPED_TRACE(uel ? "UEL-terminated" : "not UEL-terminated");
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
        dynamic_cast<IPSInput&>(*input).setUELTerminated(uel);
        KPL::shared_ptr<IDocumentAssembly> assembly;
        std::string text;
        const int code = errorCodeOf([&] { assembly = input->open(memory(bytes)); }, &text);
        ASSERT_EQ(code, 0) << text;
        EXPECT_EQ(pagesOf(assembly), 1u);
        // Read on past the sequence, the job meets its escape byte as an undefined name (no PJL procset
        // here), and that error ends it.
        const int error = errorCodeOf([&] { dynamic_cast<IPSInput&>(*input).throwJobError(); }, &text);
        if (uel) {
            EXPECT_EQ(error, 0) << text;
        } else {
            EXPECT_EQ(error, KPL::KPL_ERR_INTERNAL_RIP);
            EXPECT_NE(text.find("undefined"), std::string::npos) << text;
        }
    }
}

TEST_F(PSInputTest, APrologStreamsDefinitionsAreSeenByTheJob) {
    const std::string bytes = job(page("prologfill"));
    const std::string prolog = "/prologfill { 0 0 1 setrgbcolor 12 12 34 34 rectfill } def\n";
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
    dynamic_cast<IPSInput&>(*input).setPrologStream(memory(prolog));
    KPL::shared_ptr<IDocumentAssembly> assembly;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { assembly = input->open(memory(bytes)); }, &text), 0) << text;
    EXPECT_EQ(pagesOf(assembly), 1u);
    EXPECT_NE(distil(bytes, false, false, memory(prolog)).find("12 12 34 34 re"), std::string::npos);
    // Without it the name is undefined and the page holds no such mark.
    EXPECT_EQ(distil(bytes, false, false, nullptr).find("12 12 34 34 re"), std::string::npos);
}

TEST_F(PSInputTest, TheDistillingInstanceHasNoHostFiles) {
    const std::string victim = "/tmp/orvo-psinput-victim-" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(victim);
        out << "(untouched) print\n";
    }
    struct Case {
        std::string body;
        bool fails;  // a name the job's own devices can make ends without an error
    };
    const Case jobs[] = {
        {"(" + victim + ") (r) file pop", true},
        {"(" + victim + ") deletefile", true},
        {"(" + victim + ") (" + victim + ".moved) renamefile", true},
        {"(" + victim + ") run", true},
        {"(" + victim + ") (w) file dup (overwritten) writestring closefile", false},
    };
    for (const auto& [body, fails] : jobs) {
        SCOPED_TRACE(body);
        KPL::shared_ptr<KPL::CTulnInstance> instance = KPL::CTulnInstance::create(root);
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        root->getTempStore()->createTempStreams(reader, writer);
        KPL::DistillJobOptions options;
        options.versionCode = 0x16;
        std::string text;
        const std::string bytes = "%!PS\n" + body + "\nshowpage\n";
        const int code = errorCodeOf([&] { instance->distillPostScript(memory(bytes), writer, options); }, &text);
        if (fails) {
            EXPECT_EQ(code, KPL::KPL_ERR_INTERNAL_RIP);
            const std::string log = text + std::string(instance->getMessageLog());
            EXPECT_TRUE(log.find("invalidfileaccess") != std::string::npos ||
                        log.find("undefinedfilename") != std::string::npos)
                << log;
        }
        std::ifstream in(victim);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "(untouched) print\n");
        EXPECT_NE(::access((victim + ".moved").c_str(), F_OK), 0);
    }
    std::remove(victim.c_str());
}

class CountdownAbort : public IAbort {
public:
    bool isAborted() override { return ++calls > 50; }
    std::atomic<int> calls{0};
};

TEST_F(PSInputTest, AJobThatNeverEndsIsStoppedByTheAbortObject) {
    auto abort = KPL::makeObject<CountdownAbort>();
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, IProgressMonitor::create(abort));
    EXPECT_EQ(errorCodeOf([&] { input->open(memory(job("{ 1 pop } loop\n"))); }), KPL::KPL_ERR_JOB_ABORTED);
    EXPECT_GT(abort->calls.load(), 50);
}

// A job that catches the interrupt itself runs nothing more of its input: the
// rest of what was sent is dropped, and the open fails as aborted (a second
// loop after the caught one would run with nothing left to stop it).
TEST_F(PSInputTest, AJobCatchingItsInterruptRunsNothingMore) {
    for (const uint32_t format : {eFormatPostScript, eFormatEPS}) {
        SCOPED_TRACE(format);
        auto abort = KPL::makeObject<CountdownAbort>();
        KPL::shared_ptr<IInput> input = IInput::create(root, format, IProgressMonitor::create(abort));
        EXPECT_EQ(errorCodeOf([&] { input->open(memory(job("{ { 1 pop } loop } stopped pop\n{ 2 pop } loop\n"))); }),
                  KPL::KPL_ERR_JOB_ABORTED);
    }
}

// Jobs that would outrun an abort: one catching every interrupt on the line
// already read, one whose loop body enters no procedure, and one that only
// pushes (its operand stack is bounded, so it ends in stackoverflow, which
// ends the job: no page after it is made).
TEST_F(PSInputTest, AnAbortEndsJobsThatCatchOrNeverPoll) {
    const char* const aborted[] = {"{ { {} loop } stopped pop } loop\n",
                                   "errordict /interrupt {} put { { 1 pop } loop } stopped pop { 1 pop } loop\n",
                                   "0 0 0 {} for\n"};
    for (const char* code : aborted) {
        SCOPED_TRACE(code);
        auto abort = KPL::makeObject<CountdownAbort>();
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, IProgressMonitor::create(abort));
        EXPECT_EQ(errorCodeOf([&] { input->open(memory(job(code))); }), KPL::KPL_ERR_JOB_ABORTED);
    }
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
    KPL::shared_ptr<IDocumentAssembly> assembly;
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { assembly = input->open(memory(job("0 0 0 4 for\n" + page("")))); }, &text),
              KPL::KPL_ERR_INTERNAL_RIP)
        << text;
    EXPECT_NE(text.find("stackoverflow"), std::string::npos) << text;
}

TEST_F(PSInputTest, TruncatedJobsEndWithAnErrorOrPages) {
    std::string bytes = job(page("/Helvetica findfont 12 scalefont setfont 10 10 moveto (Text) show") +
                            page("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] /Function << "
                                 "/FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill") +
                            page("10 10 8 [1 0 0 1 0 0] <" + std::string(200, 'a') + "> image"));
    for (size_t cut = 0; cut < bytes.size(); cut += 37) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        KPL::shared_ptr<IInput> input = IInput::create(root, cut % 2 ? eFormatEPS : eFormatPostScript, nullptr);
        KPL::shared_ptr<IDocumentAssembly> assembly;
        const int code = errorCodeOf([&] { assembly = input->open(memory(bytes.substr(0, cut))); });
        if (code == 0) pagesOf(assembly);
        else EXPECT_NE(code, KPL::KPL_ERR_PANIC);
    }
}

// The DOM of a small job's page as the PDF input makes it of the distilled
// file: a filled rectangle and a stroked line in their colours.
TEST_F(PSInputTest, TheDomOfASmallJobIsTheExpectedOne) {
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
    KPL::shared_ptr<IDocumentAssembly> assembly;
    std::string text;
    const std::string bytes =
        job(page("0 0 1 setrgbcolor 10 10 50 40 rectfill 1 0 0 setrgbcolor 4 setlinewidth 100 20 moveto 180 80 lineto stroke"));
    ASSERT_EQ(errorCodeOf([&] { assembly = input->open(memory(bytes)); }, &text), 0) << text;
    ASSERT_EQ(pagesOf(assembly), 1u);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = assembly->getDocument(0)->getPage(0)->getContent();
    ASSERT_TRUE(content);
    const std::string dump(KPL::dumpDOMTree(content.get()));
    EXPECT_EQ(dump, kExpectedDump);
}

// A job that fails after making a page opens with that page, and the failure is
// kept to be raised on request with its error and command; a whole job opened
// next by the same input clears it.
TEST_F(PSInputTest, AnErrorAfterAPageIsKeptWithThePages) {
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPostScript, nullptr);
    auto* ps = dynamic_cast<IPSInput*>(input.get());
    ASSERT_TRUE(ps);
    KPL::shared_ptr<IDocumentAssembly> assembly;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { assembly = input->open(memory(job(page("10 10 50 50 rectfill") + "/foo undefinedop\n"))); },
                          &text),
              0)
        << text;
    EXPECT_GE(pagesOf(assembly), 1u);
    EXPECT_EQ(errorCodeOf([&] { ps->throwJobError(); }, &text), KPL::KPL_ERR_INTERNAL_RIP);
    EXPECT_NE(text.find("undefined"), std::string::npos) << text;
    EXPECT_NE(text.find("undefinedop"), std::string::npos) << text;

    ASSERT_EQ(errorCodeOf([&] { assembly = input->open(memory(job(page("10 10 50 50 rectfill")))); }, &text), 0) << text;
    EXPECT_EQ(pagesOf(assembly), 1u);
    EXPECT_EQ(errorCodeOf([&] { ps->throwJobError(); }), 0);
}

}  // namespace
}  // namespace TulnOrvo::test
