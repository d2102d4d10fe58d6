// Forms and patterns traced through the recording device: execform records
// a form once and replays it from the cache at new translations, makepattern
// records tiling patterns and reads shading dictionaries into records.
#include <gtest/gtest.h>

#include "forms.h"
#include "formsprivate.h"
#include "gfxtest.h"

namespace {

class FormsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { formsRegister(); }
    void SetUp() override {
        job = std::make_unique<gfxtest::TraceJob>();
        job->run("/paints 0 def");
    }
    void TearDown() override { job.reset(); }
    // The page device paints forms through the chain instead of taking them whole.
    void replayForms() { job->gs()->chain->desc->form = nullptr; }
    std::string run(const std::string& code) { return job->run(code); }
    std::string eval(const std::string& code) { return job->eval(code); }
    std::unique_ptr<gfxtest::TraceJob> job;
};

const char* const kForm =
    "/F << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] "
    "/PaintProc { pop /paints paints 1 add def 0 0 4 4 rectfill } >> def ";

TEST_F(FormsTest, FormRecordedOnceAndReplayedAtWholePixelOffsets) {
    replayForms();
    run(kForm);
    const std::string t = run("F execform 20.4 30.6 translate F execform -0.5 -0.5 translate F execform");
    EXPECT_EQ(eval("paints"), "1") << job->job().messages;
    // The second and third paintings are the first list moved by whole pixels
    // (20.4 -> 20, 30.6 -> 31; then 19.9 -> 20, 30.1 -> 30).
    EXPECT_NE(t.find("setpath rule=0 M 0 0 L 4 0 L 4 4 L 0 4 Z\nfill\n"), std::string::npos) << t;
    EXPECT_NE(t.find("setpath rule=0 M 20 31 L 24 31 L 24 35 L 20 35 Z\nfill\n"), std::string::npos) << t;
    EXPECT_NE(t.find("setpath rule=0 M 20 30 L 24 30 L 24 34 L 20 34 Z\nfill\n"), std::string::npos) << t;
    EXPECT_EQ(job->ctx()->g->curFormCache > 0, true);
}

TEST_F(FormsTest, FormRecordedAgainWhenMoreThanTheTranslationChanges) {
    replayForms();
    run(kForm);
    const std::string t = run("F execform 2 2 scale F execform 90 rotate F execform 0.5 0.5 scale F execform");
    // Scale, rotation and the scale back each need a new recording; the last
    // placement differs from the one before it only in its matrix, again.
    EXPECT_EQ(eval("paints"), "4") << job->job().messages;
    EXPECT_NE(t.find("setpath rule=0 M 0 0 L 8 0 L 8 8 L 0 8 Z\nfill\n"), std::string::npos) << t;
    // Only the cache held the old lists: each was replaced, one entry remains.
    FormsGlobals* g = formsGlobals(job->ctx());
    int entries = 0;
    for (FormCacheEntry* e = g->formCache; e; e = e->next) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(FormsTest, DeviceTakingFormsWholeGetsTheRecordedList) {
    run(kForm);
    const std::string t = run("F execform 5 0 translate F execform");
    EXPECT_EQ(t.find("fill"), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 5), "form\n") << t;
    EXPECT_EQ(eval("paints"), "1");
}

TEST_F(FormsTest, FormDictionaryChecks) {
    struct Case {
        const char* dict;
        const char* error;
    } cases[] = {
        {"<< /FormType 1.0 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] /PaintProc {pop} >>", "rangecheck"},
        {"<< /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] /PaintProc {pop} >>", "rangecheck"},
        {"<< /FormType 1 /BBox [0 0 1] /Matrix [1 0 0 1 0 0] /PaintProc {pop} >>", "typecheck"},
        {"<< /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0] /PaintProc {pop} >>", "typecheck"},
        {"<< /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] /PaintProc 3 >>", "typecheck"},
        {"5", "typecheck"},
    };
    for (const Case& c : cases) {
        run(std::string(c.dict) + " execform");
        EXPECT_EQ(job->lastError(), c.error) << c.dict;
        // The operand stays on the stack.
        EXPECT_NE(job->job().stack(), "") << c.dict;
        job->job().clearStack();
    }
    run("execform");
    EXPECT_EQ(job->lastError(), "stackunderflow");
}

TEST_F(FormsTest, FormRecordNormalisesItsBox) {
    replayForms();
    const std::string t =
        run("/G << /FormType 1 /BBox [10 10 0 0] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 50 50 rectfill } >> def "
            "G execform");
    VmContext* ctx = job->ctx();
    const VmValue g = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "G"));
    ASSERT_TRUE(vmIsType(g, VT_DICT));
    auto* form = reinterpret_cast<FormRecord*>(vmDictOf(g)->storage->attached);
    ASSERT_TRUE(form && form->h.type == VT_FORM);
    EXPECT_EQ(form->bbox[0], 0);
    EXPECT_EQ(form->bbox[1], 0);
    EXPECT_EQ(form->bbox[2], 10);
    EXPECT_EQ(form->bbox[3], 10);
    EXPECT_EQ(form->id, 1);
    EXPECT_EQ(eval("G /Implementation get"), "true");
    // The recording is clipped to the box, whatever the clip in force.
    EXPECT_NE(t.find("clip 0 nz 0-10:0..10"), std::string::npos) << t;
}

TEST_F(FormsTest, FormItemLimitPaintsWithoutCaching) {
    replayForms();
    run(kForm);
    run("<< /MaxFormItem 100 >> setuserparams F execform F execform");
    EXPECT_EQ(eval("paints"), "2");
    EXPECT_EQ(job->ctx()->g->curFormCache, 0);
}

TEST_F(FormsTest, FormCacheEvictsOldestForRoom) {
    replayForms();
    std::string defs;
    for (int i = 0; i < 4; ++i)
        defs += "/F" + std::to_string(i) +
                " << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 4 4 rectfill } >> def ";
    run(defs + "F0 execform");
    const int32_t one = job->ctx()->g->curFormCache;
    ASSERT_GT(one, 0);
    job->ctx()->g->maxFormCache = 2 * one + one / 2;
    run("F1 execform F2 execform F3 execform");
    EXPECT_EQ(job->ctx()->g->curFormCache, 2 * one);
    FormsGlobals* g = formsGlobals(job->ctx());
    int entries = 0;
    for (FormCacheEntry* e = g->formCache; e; e = e->next) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST_F(FormsTest, InnerFormRunsIntoTheOuterRecording) {
    replayForms();
    run(kForm +
        std::string("/H << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /PaintProc { pop F execform } >> def"));
    run("H execform 5 5 translate H execform");
    // H records F's painting itself; F's PaintProc runs once, inside H's.
    EXPECT_EQ(eval("paints"), "1");
}

TEST_F(FormsTest, ErrorInsidePaintProcRemovesTheRecordingDevice) {
    replayForms();
    run("/E << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 4 4 rectfill nosuchname } >> def "
        "{ E execform } stopped");
    EXPECT_EQ(job->job().stack(), "true");
    job->job().clearStack();
    const std::string t = run("0 0 1 1 rectfill");
    EXPECT_NE(t.find("fill"), std::string::npos) << t;
    EXPECT_FALSE(job->gs()->devFlags & DEV_DISPLAY_LIST);
}

TEST_F(FormsTest, SpillNeededFailsClearly) {
    replayForms();
    run(kForm);
    run("<< /DispListSpillBytes -1 >> setuserparams F execform");
    EXPECT_EQ(job->lastError(), "limitcheck");
    EXPECT_FALSE(job->gs()->devFlags & DEV_DISPLAY_LIST);
}

// --- Recorded lists --------------------------------------------------------------------------

TEST_F(FormsTest, ClipMarks) {
    DlList* l = dlRecNewObject(job->ctx());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->bbox[0], 1000000.0f);
    EXPECT_EQ(l->bbox[2], -1000000.0f);
    EXPECT_EQ(dlClipMarkPush(job->ctx(), l), 0);
    EXPECT_EQ(dlClipMarkPush(job->ctx(), l), VM_NOTHANDLED);
    job->run("gsave");
    EXPECT_EQ(dlClipMarkPush(job->ctx(), l), 0);
    EXPECT_EQ(dlClipMarksPop(job->ctx(), l, 0), 0);
    job->run("grestore");
    EXPECT_EQ(dlClipMarksPop(job->ctx(), l, 0), 1);
    EXPECT_EQ(dlClipMarksPop(job->ctx(), l, 1), 1);
    EXPECT_EQ(dlRecFormId(l), -1);
    objRelease(job->ctx(), vmVal(l));
}

}  // namespace
