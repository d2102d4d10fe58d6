// "OrvoDOMGetFonts": a PDF file's fonts loaded by the reader outside any
// content stream and answered as the interpreter-to-DOM device's DOM fonts.
#include <string>

#include <gtest/gtest.h>

#include "domadapter.h"
#include "domdvtest.h"
#include "domfont.h"
#include "dompagejob.h"
#include "fonts.h"
#include "graphics.h"
#include "orvojob.h"
#include "pdfbuilder.h"
#include "pdfread.h"
#include "vmcore.h"

using namespace KPL;

namespace {

int releaseHost(VmContext*, void* block, VmConfig*, size_t) {
    auto* host = static_cast<OrvoHostObject*>(block);
    if (IRCObject* o = host->object) {
        host->object = nullptr;
        o->release();
    }
    return 0;
}

// A file of two pages, the second with a font resource of its own; the
// catalogue's interactive form has default resources.
std::string twoPageFile() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] /DR << /Font << /Helv 6 0 R >> >> >> >>");
    b.object(2, "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> >>");
    b.object(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 6 0 R >> >> >>");
    b.object(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// A file object over the bytes, on the stack of the job.
void pushBytes(VmContext* c, const std::string& bytes) {
    VmString* str = vmNewStringFrom(c, bytes.data(), bytes.size(), 0);
    ASSERT_TRUE(str);
    const VmValue f = fileOpenString(c, str, 0);
    objRelease(c, vmVal(str));
    ASSERT_FALSE(vmIsCode(f));
    ASSERT_EQ(vmPush(c, f), 0);
}

// What opening the file and loading the fonts leave at the end of a plain job
// over the test host: the operator must leave nothing more.
int64_t blocksLeftByLoading(const vmtest::JobOptions& options, const std::string& code) {
    const int64_t base = vmLeakedBlocks();
    {
        vmtest::Job plain(options);
        pushBytes(plain.ctx, twoPageFile());
        plain.run("PDFfile pop " + code);
    }
    return vmLeakedBlocks() - base;
}

constexpr const char* kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
constexpr const char* kHelveticaBold = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>";

class GetFontsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fontsRegister();
        pdfReadInstall();
    }
    void SetUp() override {
        job.ctx()->g->config->userTypeFreeHook1 = releaseHost;
        ASSERT_TRUE(domRegisterHostOperators(job.ctx()));
        job.beginPage();
        // The plain jobs' blocks fall within this job's life too; each test
        // adds what its own loading leaves.
        one = blocksLeftByLoading(devices.options, "/Helvetica findfont pop");
        two = blocksLeftByLoading(devices.options, "/Helvetica findfont pop /Helvetica-Bold findfont pop");
        job.toleratedLeaks = one + two;
    }
    void TearDown() override {
        // The file goes before the job ends, so that it is closed and freed.
        run("userdict /pdf undef");
        job.endPage();
    }
    // Pushes the file object of the bytes, opened by the reader.
    void pushFile(const std::string& bytes) {
        VmContext* c = job.ctx();
        pushBytes(c, bytes);
        run("PDFfile");
        ASSERT_TRUE(vmHas(c, 1) && pdfIsFile(vmArg(c, 0))) << job.messages();
        // Kept where the code can name it.
        run("/pdf exch def");
    }
    void run(const std::string& code) {
        job.job().messages.clear();
        job.run(code);
    }
    // The PostScript name of the DOM font at index i of the array on top, "null" or "?".
    std::string fontAt(int i) {
        VmContext* c = job.ctx();
        if (!vmHas(c, 1) || !vmIsType(vmArg(c, 0), VT_ARRAY)) return "?";
        VmArray* a = vmArr(vmArg(c, 0));
        if (i >= a->h.length) return "?";
        const VmValue v = a->elems[i];
        if (vmLiteral(v) == VM_NULL) return "null";
        auto* font = dynamic_cast<IDOMFontOpenType*>(domHostObjectOf(v));
        if (!font) return "?";
        auto* factory = dynamic_cast<IKPLClassFactory*>(job.root().get());
        return font->getPostScriptName(factory, 0).c_str();
    }
    int64_t arrayLength() {
        VmContext* c = job.ctx();
        if (!vmHas(c, 1) || !vmIsType(vmArg(c, 0), VT_ARRAY)) return -1;
        return vmArr(vmArg(c, 0))->h.length;
    }
    // The step left the reader and the graphics state as it found them.
    void expectStateLeftAlone(const char* what) {
        VmContext* c = job.ctx();
        PdfContentState* current = pdfSwapCurrentState(c, nullptr);
        EXPECT_EQ(current, nullptr) << what;
        pdfSwapCurrentState(c, current);
        EXPECT_EQ(gsCurrent(c)->stateFlags & SF_PDF, 0u) << what;
    }
    domadaptertest::PageJobDevices devices{true};
    domdvtest::DomDvJob job{200, 100, devices.options};
    int64_t one = 0, two = 0;
};

TEST_F(GetFontsTest, EachFontLandsInTheSlotItsKeyNumbers) {
    job.toleratedLeaks += two;
    pushFile(twoPageFile());
    // The document's default resources (0) and those of page 2: the same fonts.
    for (const char* count : {"0", "2"}) {
        job.job().clearStack();
        run(std::string(count) + " << /1 " + kHelvetica + " /0 " + kHelveticaBold + " /2 (not a font) >> pdf OrvoDOMGetFonts");
        EXPECT_EQ(job.messages().find("Error"), std::string::npos) << count << ": " << job.messages();
        ASSERT_EQ(arrayLength(), 3) << count;
        EXPECT_EQ(fontAt(0), "NimbusSans-Bold") << count;
        EXPECT_EQ(fontAt(1), "NimbusSans-Regular") << count;
        // A value that is no dictionary is passed over: its slot stays empty.
        EXPECT_EQ(fontAt(2), "null") << count;
        EXPECT_EQ(vmStackCount(job.ctx()), 1) << count;
        expectStateLeftAlone(count);
    }
    job.job().clearStack();
}

TEST_F(GetFontsTest, KeysThatNumberNoFreeSlotAreRangeChecks) {
    job.toleratedLeaks += one;  // the slot taken twice loads its first font
    pushFile(twoPageFile());
    std::string ten;
    for (int i = 0; i < 9; ++i) ten += "/" + std::to_string(i) + " 1 ";
    const struct {
        const char* what;
        std::string dict;
    } cases[] = {
        {"12 of ten entries", "<< " + ten + "/12 " + kHelvetica + " >>"},
        {"a key that is no number", std::string("<< /F1 ") + kHelvetica + " >>"},
        {"trailing characters", std::string("<< /0x ") + kHelvetica + " >>"},
        {"a slot taken twice", std::string("<< /1 ") + kHelvetica + " /01 " + kHelvetica + " /2 3 >>"},
        {"a key that is not a name", std::string("<< 0 ") + kHelvetica + " >>"},
    };
    for (const auto& c : cases) {
        job.job().clearStack();
        run("0 " + c.dict + " pdf OrvoDOMGetFonts");
        EXPECT_NE(job.messages().find("rangecheck"), std::string::npos) << c.what << ": " << job.messages();
        expectStateLeftAlone(c.what);
    }
    job.job().clearStack();
}

TEST_F(GetFontsTest, OperandsAreCheckedBeforeAnyStateIsMade) {
    pushFile(twoPageFile());
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"<< >> pdf OrvoDOMGetFonts", "stackunderflow"},
        {"0 << >> 5 OrvoDOMGetFonts", "typecheck"},
        {"0 [] pdf OrvoDOMGetFonts", "typecheck"},
        {"0.5 << >> pdf OrvoDOMGetFonts", "typecheck"},
        {"pdf << >> 0 OrvoDOMGetFonts", "typecheck"},
        // Page 9 of a file of two.
        {"9 << >> pdf OrvoDOMGetFonts", "rangecheck"},
    };
    for (const auto& c : cases) {
        job.job().clearStack();
        run(c.code);
        EXPECT_NE(job.messages().find(c.error), std::string::npos) << c.code << ": " << job.messages();
        expectStateLeftAlone(c.code);
    }
    // An empty dictionary answers an empty array.
    job.job().clearStack();
    run("1 << >> pdf OrvoDOMGetFonts length");
    EXPECT_EQ(job.job().stack(), "0");
    job.job().clearStack();
}

TEST_F(GetFontsTest, AFontThatDoesNotLoadEndsTheStepAndLeavesNoState) {
    pushFile(twoPageFile());
    // A composite font without descendants (no /DescendantFonts array): the reader refuses it.
    run("0 << /0 << /Type /Font /Subtype /Type0 /BaseFont /Broken /Encoding /Identity-H >> >> pdf OrvoDOMGetFonts");
    EXPECT_NE(job.messages().find("typecheck"), std::string::npos) << job.messages();
    expectStateLeftAlone("a broken font");
    job.job().clearStack();
    // The operator works again afterwards.
    run("0 << >> pdf OrvoDOMGetFonts length");
    EXPECT_EQ(job.job().stack(), "0");
    job.job().clearStack();
}

TEST_F(GetFontsTest, TheReadersCurrentStateIsPutBackAfterTheStep) {
    job.toleratedLeaks += one;
    pushFile(twoPageFile());
    // A state of the reader already running, as when a page's content asks.
    VmContext* c = job.ctx();
    run("pdf");
    PdfContentState* outer = nullptr;
    ASSERT_EQ(pdfFontStateOpen(c, vmArg(c, 0), 1, &outer), 0);
    job.job().clearStack();
    PdfContentState* before = pdfSwapCurrentState(c, outer);
    for (const char* code : {"0 << /0 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> pdf OrvoDOMGetFonts",
                             "0 << /x 1 >> pdf OrvoDOMGetFonts"}) {
        run(code);
        EXPECT_EQ(pdfSwapCurrentState(c, outer), outer) << code;
        job.job().clearStack();
    }
    pdfSwapCurrentState(c, before);
    pdfFontStateFree(c, outer);
}

TEST_F(GetFontsTest, WithoutTheJobsRecordTheOperatorIsAConfigurationError) {
    pushFile(twoPageFile());
    void* held = job.ctx()->g->hostJob;
    job.ctx()->g->hostJob = nullptr;
    run("0 << >> pdf OrvoDOMGetFonts");
    job.ctx()->g->hostJob = held;
    EXPECT_NE(job.messages().find("configurationerror"), std::string::npos) << job.messages();
    job.job().clearStack();
}

}  // namespace
