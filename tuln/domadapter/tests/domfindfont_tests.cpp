// "OrvoDOMFindBase35Font": the standard fonts through the interpreter-to-DOM device.
#include <string>

#include <gtest/gtest.h>

#include "domadapter.h"
#include "domdvtest.h"
#include "dompagejob.h"
#include "domfont.h"
#include "fonts.h"
#include "orvojob.h"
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

class FindBase35FontTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fontsRegister(); }
    void SetUp() override {
        job.ctx()->g->config->userTypeFreeHook1 = releaseHost;
        ASSERT_TRUE(domRegisterHostOperators(job.ctx()));
        job.beginPage();
    }
    void TearDown() override { job.endPage(); }
    // Pushes the root as the font provider, wrapped as the bridge does.
    void pushProvider() {
        IRCObject* provider = job.root().get();
        auto* host = static_cast<OrvoHostObject*>(memAllocZero(job.ctx(), sizeof(OrvoHostObject)));
        ASSERT_NE(host, nullptr);
        host->h = VmObject{1, 0, VT_HOST1, 0, 0, int32_t(sizeof(OrvoHostObject))};
        provider->addRef();
        host->object = provider;
        ASSERT_EQ(vmPush(job.ctx(), vmVal(host)), 0);
    }
    // The interpreter's start-up library, so that selectfont finds the standard fonts.
    domadaptertest::PageJobDevices devices{true};
    domdvtest::DomDvJob job{200, 100, devices.options};
    // Runs the code afresh: the messages are the run's own.
    void run(const std::string& code) {
        job.job().messages.clear();
        job.run(code);
    }
};

// The operand the operator left, as the SDK font it wraps (null when none).
KPL::IDOMFontOpenType* fontOnTop(VmContext* ctx) {
    if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_HOST1)) return nullptr;
    return dynamic_cast<KPL::IDOMFontOpenType*>(domHostObjectOf(vmArg(ctx, 0)));
}

// What loading the fonts leaves at the end of a plain job over the test host:
// the operator must leave nothing more.
int64_t blocksLeftByLoading(const vmtest::JobOptions& options, const std::string& code) {
    const int64_t base = vmLeakedBlocks();
    {
        vmtest::Job plain(options);
        plain.run(code);
    }
    return vmLeakedBlocks() - base;
}

TEST_F(FindBase35FontTest, AStandardNameSelectsTheFontAndAnswersTheDevicesDomFont) {
    // Counted twice: the plain job's blocks fall within this job's life too.
    job.toleratedLeaks = 2 * blocksLeftByLoading(devices.options, "/Helvetica findfont pop /Times-BoldItalic "
                                                                  "findfont pop /ZapfDingbats findfont pop");
    // The standard names select the system's metric-compatible faces.
    const struct {
        const char* name;
        const char* face;
    } cases[] = {{"Helvetica", "/NimbusSans-Regular"},
                 {"Times-BoldItalic", "/NimbusRoman-BoldItalic"},
                 {"ZapfDingbats", "/D050000L"}};
    for (const auto& [name, face] : cases) {
        pushProvider();
        run(std::string("/") + name + " OrvoDOMFindBase35Font");
        EXPECT_EQ(job.messages().find("Error"), std::string::npos) << name << ": " << job.messages();
        KPL::IDOMFontOpenType* font = fontOnTop(job.ctx());
        ASSERT_TRUE(font) << name;
        EXPECT_TRUE(font->isEmbedded());
        EXPECT_FALSE(font->isObfuscated());
        EXPECT_EQ(font->getFontFormat(), eFontFormatCFF);
        vmPop(job.ctx(), 1);
        // The font is the one selectfont made current.
        run("currentfont /FontName get");
        EXPECT_EQ(job.job().stack(), face);
        job.job().clearStack();
    }
}

TEST_F(FindBase35FontTest, OtherNamesAndOperandsAreRefusedBeforeAnyFontIsSelected) {
    // A selectfont of the job's own shows whether the operator ran it.
    job.run("/ran false def /selectfont { pop pop /ran true def } def");
    const struct {
        const char* what;
        bool provider;
        const char* code;
        const char* error;
    } cases[] = {
        {"a font outside the standard set", true, "/Arial OrvoDOMFindBase35Font", "invalidfont"},
        {"a near name", true, "/Helvetica-Light OrvoDOMFindBase35Font", "invalidfont"},
        {"a string for the name", true, "(Helvetica) OrvoDOMFindBase35Font", "typecheck"},
        {"no provider", false, "3 /Helvetica OrvoDOMFindBase35Font", "typecheck"},
        {"one operand", false, "/Helvetica OrvoDOMFindBase35Font", "stackunderflow"},
    };
    for (const auto& c : cases) {
        job.job().clearStack();
        if (c.provider) pushProvider();
        run(c.code);
        EXPECT_NE(job.messages().find(c.error), std::string::npos) << c.what << ": " << job.messages();
        job.job().clearStack();
        run("ran");
        EXPECT_EQ(job.job().stack(), "false") << c.what;
    }
    job.job().clearStack();
}

TEST_F(FindBase35FontTest, WithoutTheJobsRecordTheOperatorIsAConfigurationError) {
    void* held = job.ctx()->g->hostJob;
    job.ctx()->g->hostJob = nullptr;
    pushProvider();
    run("/Helvetica OrvoDOMFindBase35Font");
    job.ctx()->g->hostJob = held;
    EXPECT_NE(job.messages().find("configurationerror"), std::string::npos) << job.messages();
    job.job().clearStack();
}

}  // namespace
