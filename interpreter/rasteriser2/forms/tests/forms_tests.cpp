// Forms and patterns traced through the recording device: execform records
// a form once and replays it from the cache at new translations, makepattern
// records tiling patterns and reads shading dictionaries into records.
#include <gtest/gtest.h>

#include "filters.h"
#include "fonts.h"
#include "forms.h"
#include "formsprivate.h"
#include "gfxtest.h"

namespace {

// Each test gets its own TraceJob, so the form cache, the form ids and the paints counter start
// afresh. The PaintProcs used here add one to paints when they run, so its value tells a new
// recording (the count rises) from a replay of a cached list (it stays).
class FormsTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Filters, fonts and forms have to be registered
    // before SetUp builds a job whose programs use their operators.
    static void SetUpTestSuite() {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
        formsRegister();
    }
    // One test also calls this by hand inside its loop to get a fresh job for each case. The new
    // job is built before the assignment destroys the old one, so for a moment two jobs exist.
    void SetUp() override {
        job = std::make_unique<gfxtest::TraceJob>();
        job->run("/paints 0 def");
    }
    void TearDown() override { job.reset(); }
    // The page device paints forms through the chain instead of taking them whole.
    void replayForms() { job->gs()->chain->desc->form = nullptr; }
    // Gives back the trace of what the device was asked to do by this code alone, so the marks of
    // an earlier run do not appear in it.
    std::string run(const std::string& code) { return job->run(code); }
    // Gives back as text what the code leaves as its result, such as "1" for paints; run gives the
    // device trace instead.
    std::string eval(const std::string& code) { return job->eval(code); }
    std::unique_ptr<gfxtest::TraceJob> job;
};

// The PaintProc pops the form dictionary that execform hands it, counts itself, and fills a 4 by 4
// square well inside the 10 by 10 box. The small square makes placements easy to read in a trace:
// at offset (20, 31) it spans 20 to 24 and 31 to 35.
const char* const kForm =
    "/F << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] "
    "/PaintProc { pop /paints paints 1 add def 0 0 4 4 rectfill } >> def ";

// The matrix is the same in all three placements but for its translation, which is what lets one
// recording serve them all.
TEST_F(FormsTest, FormRecordedOnceAndReplayedAtWholePixelOffsets) {
    replayForms();
    run(kForm);
    const std::string t = run("F execform 20.4 30.6 translate F execform -0.5 -0.5 translate F execform");
    EXPECT_EQ(eval("paints"), "1") << job->job().messages;
    // The second and third paintings are the first list moved by whole pixels
    // (20.4 -> 20, 30.6 -> 31; then 19.9 -> 20, 30.1 -> 30).
    EXPECT_NE(t.find("setpath rule=0 M 0 0 L 4 0 L 4 4 L 0 4 Z\nfill\n"), std::string::npos) << t;
    // The offset is rounded once and then added to every coordinate, so the square stays 4 wide
    // and 4 high: 30.6 rounds to 31 and 31 + 4 gives 35. Rounding each corner from an unrounded
    // offset would not guarantee that in general.
    EXPECT_NE(t.find("setpath rule=0 M 20 31 L 24 31 L 24 35 L 20 35 Z\nfill\n"), std::string::npos) << t;
    EXPECT_NE(t.find("setpath rule=0 M 20 30 L 24 30 L 24 34 L 20 34 Z\nfill\n"), std::string::npos) << t;
    EXPECT_EQ(job->ctx()->g->curFormCache > 0, true);
}

// A list is recorded in device space for one matrix, so it can be moved but not scaled or turned.
// The fourth execform is back at scale 1 but still turned by 90 degrees, so it does not match the
// first recording either, and that one has been replaced by then.
TEST_F(FormsTest, FormRecordedAgainWhenMoreThanTheTranslationChanges) {
    replayForms();
    run(kForm);
    const std::string t = run("F execform 2 2 scale F execform 90 rotate F execform 0.5 0.5 scale F execform");
    // Scale, rotation and the scale back each need a new recording; the last
    // placement differs from the one before it only in its matrix, again.
    EXPECT_EQ(eval("paints"), "4") << job->job().messages;
    // The square of side 4 under a scale of 2 comes out with side 8, which shows a fresh recording
    // under the new matrix and not the first list moved.
    EXPECT_NE(t.find("setpath rule=0 M 0 0 L 8 0 L 8 8 L 0 8 Z\nfill\n"), std::string::npos) << t;
    // Only the cache held the old lists: each was replaced, one entry remains.
    FormsGlobals* g = formsGlobals(job->ctx());
    int entries = 0;
    for (FormCacheEntry* e = g->formCache; e; e = e->next) ++entries;
    EXPECT_EQ(entries, 1);
}

// replayForms is not called here, so the page device keeps its form entry and is handed the list
// as one object. No fill reaches the trace, only lines for the form, and the second execform uses
// the cached list, so paints stays at 1.
TEST_F(FormsTest, DeviceTakingFormsWholeGetsTheRecordedList) {
    run(kForm);
    const std::string t = run("F execform 5 0 translate F execform");
    EXPECT_EQ(t.find("fill"), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 5), "form\n") << t;
    EXPECT_EQ(eval("paints"), "1");
}

// A missing FormType and a real 1.0 both give rangecheck, while a wrong array length or a wrong
// type in the other entries gives typecheck. These checks come before the operand is taken, so a
// handler still finds the dictionary on the stack.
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
        // Since the refused operand stays, it has to be cleared here. Otherwise the next case
        // would not start from an empty stack, and the execform after the loop would find an
        // operand and not report stackunderflow.
        job->job().clearStack();
    }
    run("execform");
    EXPECT_EQ(job->lastError(), "stackunderflow");
}

// The box is given with its corners swapped, [10 10 0 0], and must be stored with the lower corner
// first, as [0 0 10 10]. The PaintProc fills 50 by 50, far beyond the box, so the recording's own
// clip is what limits it.
TEST_F(FormsTest, FormRecordNormalisesItsBox) {
    replayForms();
    const std::string t =
        run("/G << /FormType 1 /BBox [10 10 0 0] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 50 50 rectfill } >> def "
            "G execform");
    VmContext* ctx = job->ctx();
    const VmValue g = dictGet(ctx, ctx->userdict, nameFromCString(ctx, "G"));
    ASSERT_TRUE(vmIsType(g, VT_DICT));
    // The record hangs from the storage of the form dictionary. The attached pointer carries no
    // static type, so the header's type tag is checked on the next line before any other field is
    // read.
    auto* form = reinterpret_cast<FormRecord*>(vmDictOf(g)->storage->attached);
    ASSERT_TRUE(form && form->h.type == VT_FORM);
    EXPECT_EQ(form->bbox[0], 0);
    EXPECT_EQ(form->bbox[1], 0);
    EXPECT_EQ(form->bbox[2], 10);
    EXPECT_EQ(form->bbox[3], 10);
    // This is the first form of a new job, so its id is 1.
    EXPECT_EQ(form->id, 1);
    EXPECT_EQ(eval("G /Implementation get"), "true");
    // The recording is clipped to the box, whatever the clip in force.
    EXPECT_NE(t.find("clip 0 nz 0-10:0..10"), std::string::npos) << t;
}

// A limit of 100 is too small for the list of kForm. The form is still painted, but nothing is
// kept, so the second execform has to run the PaintProc again and the cache size stays 0.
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
    // Room for two and a half lists. If one takes 1000, the limit is 2500: F0 and F1 fit at 2000,
    // F2 would make 3000, so a list has to go first, and F3 does the same again. The cache ends at
    // 2000 with two entries. The forms have the same content, so their lists have the same size.
    job->ctx()->g->maxFormCache = 2 * one + one / 2;
    run("F1 execform F2 execform F3 execform");
    EXPECT_EQ(job->ctx()->g->curFormCache, 2 * one);
    FormsGlobals* g = formsGlobals(job->ctx());
    int entries = 0;
    for (FormCacheEntry* e = g->formCache; e; e = e->next) ++entries;
    EXPECT_EQ(entries, 2);
}

// While H records, the execform inside its PaintProc adds F's marks to H's list. The second H at
// (5, 5) replays that list, so neither PaintProc runs again and paints stays at 1.
TEST_F(FormsTest, InnerFormRunsIntoTheOuterRecording) {
    replayForms();
    run(kForm +
        std::string("/H << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /PaintProc { pop F execform } >> def"));
    run("H execform 5 5 translate H execform");
    // H records F's painting itself; F's PaintProc runs once, inside H's.
    EXPECT_EQ(eval("paints"), "1");
}

// A soft mask's form, named by its SMask and ID, is no content of the form it
// is used in: it is recorded by itself there, where a plain form is not.
TEST_F(FormsTest, ASoftMaskFormInsideARecordingIsRecordedByItself) {
    // In each case H is cached, which makes one entry. S adds a second only when both SMask and ID
    // are present; SMask alone leaves it a plain form whose marks go into H's list.
    const struct Case {
        const char* name;
        const char* keys;
        int entries;  // in the form cache afterwards
    } cases[] = {
        {"a plain form", "", 1},
        {"a soft mask's form", "/SMask 1 /ID 7", 2},
        {"SMask without ID", "/SMask 1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new job empties the cache and sets paints back to 0, so one case cannot add to the
        // entries of the next. The device chain is new as well, which is why replayForms has to
        // follow.
        SetUp();
        replayForms();
        run(std::string("/S << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] ") + c.keys +
            " /PaintProc { pop /paints paints 1 add def 0 0 4 4 rectfill } >> def "
            "/H << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /PaintProc { pop S execform } >> def");
        run("H execform");
        EXPECT_EQ(job->lastError(), "") << job->job().messages;
        // S runs once in every case; what differs is whether its marks land in H's list or in a
        // list of its own.
        EXPECT_EQ(eval("paints"), "1");
        int entries = 0;
        for (FormCacheEntry* e = formsGlobals(job->ctx())->formCache; e; e = e->next) ++entries;
        EXPECT_EQ(entries, c.entries);
    }
}

// The PaintProc fails at an unknown name after it has already recorded a fill, so the error
// unwinds through a recording that is half done.
TEST_F(FormsTest, ErrorInsidePaintProcRemovesTheRecordingDevice) {
    replayForms();
    run("/E << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 4 4 rectfill nosuchname } >> def "
        "{ E execform } stopped");
    // Nothing lies below the true that stopped pushes: the form operand was already consumed,
    // unlike the dictionary checks above, which leave it in place.
    EXPECT_EQ(job->job().stack(), "true");
    job->job().clearStack();
    // A recording device left on the chain would swallow this fill into a list. Its appearance in
    // the trace shows that the page device is in front again, and the flag below says the same of
    // the graphics state.
    const std::string t = run("0 0 1 1 rectfill");
    EXPECT_NE(t.find("fill"), std::string::npos) << t;
    EXPECT_FALSE(job->gs()->devFlags & DEV_DISPLAY_LIST);
}

// With DispListSpillBytes at -1 the recording ends in limitcheck. As with an error from a
// PaintProc, the recording device has to be gone afterwards.
TEST_F(FormsTest, SpillNeededFailsClearly) {
    replayForms();
    run(kForm);
    run("<< /DispListSpillBytes -1 >> setuserparams F execform");
    EXPECT_EQ(job->lastError(), "limitcheck");
    EXPECT_FALSE(job->gs()->devFlags & DEV_DISPLAY_LIST);
}

// --- Recorded lists --------------------------------------------------------------------------

TEST_F(FormsTest, ClipMarks) {
    // The new list starts with an inverted box, its low side at 1000000 and its high side at
    // -1000000, so the first mark added sets both sides without a special case for an empty list.
    DlList* l = dlRecNewObject(job->ctx());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->bbox[0], 1000000.0f);
    EXPECT_EQ(l->bbox[2], -1000000.0f);
    // One clip mark is taken per gsave level. A second push at the same level answers
    // VM_NOTHANDLED, and after a gsave a push succeeds again.
    EXPECT_EQ(dlClipMarkPush(job->ctx(), l), 0);
    EXPECT_EQ(dlClipMarkPush(job->ctx(), l), VM_NOTHANDLED);
    job->run("gsave");
    EXPECT_EQ(dlClipMarkPush(job->ctx(), l), 0);
    // With a last argument of 0 this undoes marks of levels that have been left. Inside the gsave
    // there are none, hence 0; after the grestore the inner mark is one, hence 1. With a last
    // argument of 1 the mark of the current level goes too.
    EXPECT_EQ(dlClipMarksPop(job->ctx(), l, 0), 0);
    job->run("grestore");
    EXPECT_EQ(dlClipMarksPop(job->ctx(), l, 0), 1);
    EXPECT_EQ(dlClipMarksPop(job->ctx(), l, 1), 1);
    EXPECT_EQ(dlRecFormId(l), -1);
    // The test owns the list it made and has to release it while the job, whose context the
    // release needs, still exists.
    objRelease(job->ctx(), vmVal(l));
}


// --- makepattern -------------------------------------------------------------------------------

std::string tiling(const std::string& extra, const char* proc = "{ pop /paints paints 1 add def 0 0 4 4 rectfill }") {
    // The text leaves the dictionary on the stack and ends in a space, so callers can append a
    // change such as "dup /XStep 0 put" and then the matrix and makepattern. The step of 10 equals
    // the box width, so cells meet without a gap.
    return "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 /PaintProc " +
           std::string(proc) + " " + extra + " >> ";
}

// Gives null on an empty stack, so a failed makepattern shows up as a failed assertion and not as
// a crash. Callers read the record before they clear the stack, while the instance that carries it
// is still there.
PatternRecord* topPattern(gfxtest::TraceJob& job) {
    VmContext* ctx = job.ctx();
    if (!vmHas(ctx, 1)) return nullptr;
    return patternOf(vmArg(ctx, 0));
}

// Recording happens once for each makepattern and not once for each dictionary: making a second
// instance from the same P brings paints to 2. Forms differ in this, as a second execform can use
// the cached list.
TEST_F(FormsTest, TilingPatternRecordsItsPaintProcOnce) {
    run("/P " + tiling("") + "def P matrix makepattern");
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr) << job->job().messages;
    EXPECT_EQ(p->head.patternType, 1);
    EXPECT_EQ(p->head.paintType, 1);
    ASSERT_NE(p->tiling.list, nullptr);
    EXPECT_TRUE(p->tiling.list->objFlags & DLO_PATTERN);
    // The recording starts from the current colour; then the PaintProc's
    // rectangle: a path and a fill, all inside the box.
    const DlTable* t = p->tiling.list->table;
    ASSERT_EQ(t->count, 3);
    EXPECT_EQ(t->elements[0].kind, DLK_COLOUR);
    EXPECT_EQ(t->elements[1].kind, DLK_PATH);
    EXPECT_EQ(t->elements[2].kind, DLK_FILL);
    // The square from 0 to 4 lies inside the box from 0 to 10, and XStep and YStep equal the box
    // sides, so both flags are set.
    EXPECT_EQ(p->tiling.allInside, 1);
    EXPECT_EQ(p->tiling.stepIsBox, 1);
    EXPECT_GT(job->ctx()->g->curPatternCache, 0);
    // The stack must be empty here because eval reports what is left on it. The code leaves four
    // results: the instance is marked as an Implementation, it is not P itself, P has gained no
    // such key, and paints is 2.
    job->job().clearStack();
    // The instance is a new dictionary; the given one is left as it was.
    EXPECT_EQ(eval("P matrix makepattern dup /Implementation get exch P ne P /Implementation known paints"),
              "true true false 2");
}

// Tiling types 1 and 3 bring the step of 12.4 to a whole 12 device pixels, while type 2 keeps
// 12.4. The negative YStep is stored as its absolute value.
TEST_F(FormsTest, TilingStepsSnapToWholePixels) {
    struct Case {
        int type;
        float step;
    } cases[] = {{1, 12.0f}, {2, 12.4f}, {3, 12.0f}};
    for (const Case& c : cases) {
        job->job().clearStack();
        run("<< /PatternType 1 /PaintType 2 /TilingType " + std::to_string(c.type) +
            " /BBox [0 0 12.4 12.4] /XStep 12.4 /YStep -12.4 /PaintProc { pop } >> matrix makepattern");
        PatternRecord* p = topPattern(*job);
        ASSERT_NE(p, nullptr) << job->job().messages;
        EXPECT_FLOAT_EQ(p->tiling.ystep, 12.4f);
        // The stored step keeps the user's 12.4 and the adjustment sits in the matrix dm: for
        // types 1 and 3 the scale is 12 / 12.4, about 0.968, and for type 2 it is 1. The product
        // is the distance between cells on the device.
        EXPECT_FLOAT_EQ(p->tiling.params.dm[0] * p->tiling.xstep, c.step) << c.type;
        EXPECT_FLOAT_EQ(p->tiling.params.dm[3] * p->tiling.ystep, c.step) << c.type;
    }
    job->job().clearStack();
}

TEST_F(FormsTest, PatternDictionaryChecks) {
    struct Case {
        std::string code;
        const char* error;
    } cases[] = {
        {tiling("") + "dup /XStep 0 put matrix makepattern", "rangecheck"},
        {tiling("") + "dup /TilingType 4 put matrix makepattern", "rangecheck"},
        {tiling("") + "dup /PaintType 1.0 put matrix makepattern", "typecheck"},
        {tiling("") + "dup /PatternType 3 put matrix makepattern", "typecheck"},
        {tiling("") + "dup /BBox [0 0 1] put matrix makepattern", "typecheck"},
        {tiling("") + "dup /PaintProc 5 put matrix makepattern", "typecheck"},
        {tiling("") + "[0 0 0 0 0 0] makepattern", "undefinedresult"},
        {tiling("") + "[1 0 0] makepattern", "typecheck"},
        {"5 matrix makepattern", "typecheck"},
        {"matrix makepattern", "stackunderflow"},
        {tiling("", "{ pop cleartomark }") + "matrix makepattern", "unmatchedmark"},
    };
    // The cases fail at different moments: some while the dictionary or matrix is read, the one
    // with cleartomark inside the PaintProc, when the recording device is already in place. The
    // flag is therefore checked after each of them.
    for (const Case& c : cases) {
        run(c.code);
        EXPECT_EQ(job->lastError(), c.error) << c.code;
        EXPECT_FALSE(job->gs()->devFlags & DEV_DISPLAY_LIST) << c.code;
        job->job().clearStack();
    }
    // A negative XStep is taken and stored as 20. The matrix here has no extent but does have an
    // offset, and it is accepted, whereas the matrix of six zeros in the table gives
    // undefinedresult.
    run(tiling("") + "dup /XStep -20 put [0 0 0 0 5 5] makepattern");
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr) << job->job().messages;
    EXPECT_EQ(p->tiling.xstep, 20.0f);
    job->job().clearStack();
}

// A fill of 40 by 40 in a box of 10 by 10 must clear allInside, which says that no mark of the
// cell leaves its box.
TEST_F(FormsTest, PatternPaintingOutsideItsBoxIsNotAllInside) {
    run(tiling("", "{ pop 0 0 40 40 rectfill }") + "matrix makepattern");
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr) << job->job().messages;
    EXPECT_EQ(p->tiling.allInside, 0);
    job->job().clearStack();
}

// PaintType 2 takes its colour when it is used, so the cell must hold none. setgray in the
// PaintProc is ignored without an error, and even the starting colour that a PaintType 1 cell
// records is absent; settransfer, however, raises undefined.
TEST_F(FormsTest, UncolouredPatternRefusesColourChanges) {
    run("<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
        "/PaintProc { pop 0.5 setgray 0 0 4 4 rectfill } >> matrix makepattern");
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr) << job->job().messages;
    for (int i = 0; i < p->tiling.list->table->count; ++i)
        EXPECT_NE(p->tiling.list->table->elements[i].kind, DLK_COLOUR);
    job->job().clearStack();
    run("<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
        "/PaintProc { pop {} settransfer } >> matrix makepattern");
    EXPECT_EQ(job->lastError(), "undefined");
    job->job().clearStack();
}

TEST_F(FormsTest, ColouredPatternRecordsItsColours) {
    run(tiling("", "{ pop 0.5 setgray 0 0 4 4 rectfill 1 0 0 setrgbcolor 1 1 2 2 rectfill }") + "matrix makepattern");
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr) << job->job().messages;
    const DlTable* t = p->tiling.list->table;
    std::string kinds;
    for (int i = 0; i < t->count; ++i) kinds += std::to_string(t->elements[i].kind) + " ";
    // Each group is a colour (1), a path (4) and a fill (6). No extra element for the starting
    // colour comes first, because setgray replaces it before anything is marked.
    EXPECT_EQ(kinds, "1 4 6 1 4 6 ");
    // The cast holds because element 3 is the second colour, as the kinds just checked show. The
    // count bits of its family give 3 components for setrgbcolor.
    auto* c = static_cast<DlColour*>(t->elements[3].payload);
    EXPECT_EQ(c->colour.family & FAM_COUNT, 3u);
    job->job().clearStack();
}

// --- Shading records --------------------------------------------------------------------------

const char* const kGrayFunction = "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>";
// Takes two inputs and gives one output, as a function-based shading needs. The tests use it in
// that role and also as a wrong function for an axial shading, which needs one input.
const char* const kGray2dFunction =
    "<< /FunctionType 0 /Domain [0 1 0 1] /Range [0 1] /Size [2 2] /BitsPerSample 8 /DataSource <00ff00ff> >>";

std::string shading(const std::string& entries) {
    // DeviceGray is given first, so a shading made here has one component unless its entries say
    // otherwise. The entries are placed inside the inner dictionary, and the instance is left on
    // the stack.
    return "<< /PatternType 2 /Shading << /ColorSpace /DeviceGray " + entries + " >> >> matrix makepattern";
}

// The type 1 case has a Domain that ends at 1.00000001, which rounds to 1 in single precision and
// is accepted; the next test has 1.001 refused. Meshes appear both as packed bytes with a Decode
// array and as plain number arrays.
TEST_F(FormsTest, ShadingsOfEveryTypeAreRead) {
    const std::string f = kGrayFunction;
    struct Case {
        std::string entries;
        int type;
    } cases[] = {
        {"/ShadingType 1 /Function " + std::string(kGray2dFunction) + " /Domain [0 1 0 1.00000001]", 1},
        {"/ShadingType 2 /Coords [0 0 10 0] /Function " + f + " /Extend [true false]", 2},
        {"/ShadingType 3 /Coords [0 0 0 10 0 5] /Function " + f, 3},
        {"/ShadingType 4 /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 1 0 1 0 1] "
         "/DataSource <00000000 01010101 02020202>",
         4},
        {"/ShadingType 4 /DataSource [0 0 0 0.5 1 10 0 1 2 0 10 0]", 4},
        {"/ShadingType 5 /VerticesPerRow 2 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
         "/DataSource <000000 010101 020202 030303>",
         5},
        {"/ShadingType 6 /DataSource [0 " + std::string(24, '1').replace(0, 24, "") +
             "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 1 1]",
         6},
        {"/ShadingType 7 /Function " + f + " /DataSource [0 " + std::string() +
             "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0.5 2 0.5 -1]",
         7},
    };
    for (const Case& c : cases) {
        job->job().clearStack();
        run(shading(c.entries));
        PatternRecord* p = topPattern(*job);
        ASSERT_NE(p, nullptr) << c.entries << "\n" << job->job().messages;
        EXPECT_EQ(p->head.patternType, 2);
        ASSERT_NE(p->shading, nullptr);
        EXPECT_EQ(p->shading->type, c.type);
        EXPECT_EQ(p->shading->components, 1);
        // The head does not keep a second colour: it points at the one inside the shading record,
        // so the two share a lifetime.
        EXPECT_EQ(p->head.colour, &p->shading->colour);
        // The type 7 data ends in the corner values 0.5 2 0.5 -1. With a Function present they are
        // parameters, stored as 0.5 1 0.5 0, so reading back from the end gives 0, 0.5 and 1.
        if (c.type == 7) {
            // Parametric values are clamped to [0, 1].
            EXPECT_EQ(p->shading->numbers[p->shading->dataLength - 1], 0.0f);
            EXPECT_EQ(p->shading->numbers[p->shading->dataLength - 2], 0.5f);
            EXPECT_EQ(p->shading->numbers[p->shading->dataLength - 3], 1.0f);
        }
        if (c.type == 2) {
            // Packs both flags into one number: [true false] gives 1 * 2 + 0 = 2, and no other
            // pair of 0 and 1 does.
            EXPECT_EQ(p->shading->extend[0] * 2 + p->shading->extend[1], 2);
        }
    }
    job->job().clearStack();
}

TEST_F(FormsTest, MalformedShadingsAreRefused) {
    const std::string f = kGrayFunction;
    // Flag, x, y and one gray value take 8 bits each, so a vertex is 4 bytes. A first vertex with
    // flag 1 has no triangle to continue, and 7 bytes are one vertex and a part of another; both
    // give rangecheck.
    const std::string mesh4 = "/ShadingType 4 /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 1 0 1 0 1] ";
    struct Case {
        std::string entries;
        const char* error;
        const char* errorinfo;
    } cases[] = {
        {"/ShadingType 0", "typecheck", "[/ShadingType 0]"},
        {"/ShadingType 8", "typecheck", "[/ShadingType 8]"},
        {"/ShadingType 3 /Coords [0 0 -1 10 0 5] /Function " + f, "typecheck", "[/Coords [0 0 -1 10 0 5]]"},
        {"/ShadingType 2 /Coords [0 0 10] /Function " + f, "typecheck", "[/Coords [0 0 10]]"},
        {"/ShadingType 2 /Coords [0 0 10 0]", "typecheck", "[/Function null]"},
        {"/ShadingType 2 /Coords [0 0 10 0] /Function " + f + " /Extend [true]", "typecheck", nullptr},
        {"/ShadingType 2 /Coords [0 0 10 0] /Function " + f + " /AntiAlias 1", "typecheck", nullptr},
        {"/ShadingType 2 /Coords [0 0 10 0] /Function " + f + " /Background [0 0]", "typecheck", nullptr},
        {"/ShadingType 2 /Coords [0 0 10 0] /Function " + std::string(kGray2dFunction), "typecheck", nullptr},
        {"/ShadingType 1 /Function " + std::string(kGray2dFunction) + " /Domain [0 1 0 1.001]", "typecheck", nullptr},
        {mesh4 + "/DataSource <01000000>", "rangecheck", nullptr},
        {mesh4 + "/DataSource <00000000 010101>", "rangecheck", nullptr},
        {"/ShadingType 4 /BitsPerCoordinate 3 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 1 0 1 0 1] "
         "/DataSource <00000000>",
         "typecheck", nullptr},
        {"/ShadingType 4 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 1 0 1 0 1] /DataSource <00000000>", "typecheck",
         "[/BitsPerCoordinate null]"},
        {"/ShadingType 4 /DataSource 5", "typecheck", "[/DataSource 5]"},
        {"/ShadingType 5 /VerticesPerRow 1 /DataSource [0 0 0]", "typecheck", nullptr},
        {"/ShadingType 6 /DataSource [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 1 1 1]", "rangecheck", nullptr},
        {"/ShadingType 6 /DataSource [1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]", "rangecheck", nullptr},
    };
    // The eval text is the error name, a space and then the errorinfo, which are compared apart.
    // Where errorinfo is given, it names the key and the value refused, with null for a key that
    // is absent, as in [/Function null]. A null in the table leaves it unchecked.
    for (const Case& c : cases) {
        const std::string got =
            eval("{ " + shading(c.entries) + " } stopped { $error /errorname get $error /errorinfo get } if");
        const std::string want = std::string("/") + c.error + " ";
        EXPECT_EQ(got.substr(0, want.size()), want) << c.entries;
        if (c.errorinfo) {
            EXPECT_EQ(got.substr(want.size()), c.errorinfo) << c.entries;
        }
    }
    // Written out in full because the shading helper adds a ColorSpace, and this case needs a
    // shading without one.
    run("<< /PatternType 2 /Shading << /ShadingType 2 /Coords [0 0 1 0] >> >> matrix makepattern");
    EXPECT_EQ(job->lastError(), "typecheck");
    job->job().clearStack();
    run("<< /PatternType 2 /Shading 5 >> matrix makepattern");
    EXPECT_EQ(job->lastError(), "typecheck");
    job->job().clearStack();
}

TEST_F(FormsTest, MeshFileSourcesAreReadThrough) {
    // Ends at the DataSource key so that each case can append its own filtered file.
    const std::string mesh =
        "/ShadingType 4 /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 1 0 1 0 1] /DataSource ";
    struct Case {
        const char* hex;
        const char* result;
    } cases[] = {
        {"0000000001010101", "true"},
        {"00000000010101", "/rangecheck"},  // a partial last vertex
        {"0300000001010101", "/rangecheck"},  // the first flag is not 0
        {"0000000003010101", "/rangecheck"},  // a flag above 2
    };
    // Read through once from a stream that cannot be rewound (its bytes are
    // kept), and from one that can (it is left for painting to rewind).
    for (const char* reusable : {"", "/ReusableStreamDecode filter"}) {
        for (const Case& c : cases) {
            // The two branches give one word each: the error name if makepattern stops, otherwise
            // the Implementation entry of the instance, which is true. Two whole vertices are
            // accepted here although they close no triangle; shfill asks that question itself,
            // through shadingTrianglesClose, before it paints.
            const std::string got =
                eval("{ " + shading(mesh + "(" + c.hex + ">) /ASCIIHexDecode filter " + reusable) +
                     " } stopped { $error /errorname get } { /Implementation get } ifelse");
            EXPECT_EQ(got, c.result) << c.hex << reusable << "\n" << job->job().messages;
        }
    }
    run(shading(mesh + "(0000000001010101>) /ASCIIHexDecode filter /ReusableStreamDecode filter"));
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr);
    // The record still refers to the file and not to a copy of its bytes, since a reusable stream
    // can be rewound when the shading is painted.
    EXPECT_TRUE(vmIsType(p->shading->fileSource, VT_FILE));
    job->job().clearStack();
}


// The element kinds of the list a form recorded.
std::string formKinds(gfxtest::TraceJob& job, const char* name) {
    // Three outcomes stay distinct: "no form" when the name holds no dictionary, "not cached" when
    // no entry belongs to it, and an empty string when the form is cached with a list of no
    // elements.
    VmContext* ctx = job.ctx();
    const VmValue d = dictGet(ctx, ctx->userdict, nameFromCString(ctx, name));
    if (!vmIsType(d, VT_DICT)) return "no form";
    auto* form = reinterpret_cast<FormRecord*>(vmDictOf(d)->storage->attached);
    for (FormCacheEntry* e = formsGlobals(ctx)->formCache; e; e = e->next) {
        // Entries are matched by the address of the form record, so two forms with equal content
        // are still told apart.
        if (e->form != form) continue;
        std::string kinds;
        for (int i = 0; i < e->list->table->count; ++i) kinds += std::to_string(e->list->table->elements[i].kind) + " ";
        return kinds;
    }
    return "not cached";
}

TEST_F(FormsTest, ClipsRecordOneClipsaveALevelAndUndoThemAtTheEnd) {
    replayForms();
    run("/C << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] "
        "/PaintProc { pop 0 0 5 5 rectclip 1 1 3 3 rectclip 0 0 1 1 rectfill } >> def C execform");
    // One 11 opens the list and one 12 closes it, although the PaintProc clips twice and never
    // restores. Without the closing element a replay would leave its clip in force for whatever is
    // painted next.
    EXPECT_EQ(formKinds(*job, "C"), "11 10 4 6 12 ");
    // Replayed one pixel to the right, the clips move with the marks.
    const std::string t = run("1 0 translate C execform");
    // The clip line gives rows first and then columns. The first clip, 5 by 5 at the origin, moved
    // by (1, 0), keeps rows 0 to 5 and takes columns 1 to 6.
    EXPECT_NE(t.find("setpath rule=0 M 1 0 L 6 0 L 6 5 L 1 5 Z\nclip 0 nz 0-5:1..6\n"), std::string::npos) << t;
    EXPECT_NE(t.find("setpath rule=0 M 1 0 L 2 0 L 2 1 L 1 1 Z\nfill\n"), std::string::npos) << t;
}

// A colour is written to the list when a mark needs it and not when it is set. C sets two colours
// and paints nothing, so its list is empty; D records one colour, the red in force at its first
// fill, and the gray before it leaves no trace.
TEST_F(FormsTest, ColoursAreRecordedOnlyBeforeMarks) {
    replayForms();
    run("/C << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0.5 setgray 1 0 0 setrgbcolor } >> def "
        "C execform");
    EXPECT_EQ(formKinds(*job, "C"), "");
    run("/D << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] "
        "/PaintProc { pop 0.5 setgray 1 0 0 setrgbcolor 0 0 1 1 rectfill 3 setlinewidth 0 0 moveto 5 5 lineto stroke } >> def "
        "D execform");
    EXPECT_EQ(formKinds(*job, "D"), "1 4 6 4 8 9 ");
    // Replayed, the colour and the pen come back before the marks.
    const std::string t = run("0 0 1 setrgbcolor 3 3 translate D execform");
    const size_t colour = t.find("setcolour"), fill = t.find("fill\n"), stroke = t.find("stroke ");
    ASSERT_NE(colour, std::string::npos) << t;
    EXPECT_NE(t.find("values=fffe,0000,0000", colour), std::string::npos) << t;
    EXPECT_LT(colour, fill);
    EXPECT_NE(t.find("width=3", stroke), std::string::npos) << t;
    // The stroked line from 0 0 to 5 5 arrives moved by (3, 3), as 3 3 to 8 8.
    EXPECT_NE(t.find("setpath rule=2 M 3 3 L 8 8\n"), std::string::npos) << t;
}

TEST_F(FormsTest, ImagesInsideFormsAreReplayedRowForRow) {
    replayForms();
    run("/I << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] "
        "/PaintProc { pop 4 2 8 [1 0 0 1 0 0] { <00ff40c0 10203040> } image } >> def");
    const std::string first = run("I execform");
    const std::string second = run("5 7 translate I execform");
    EXPECT_EQ(eval("I /Implementation get"), "true");
    // Collects the text from each place where the prefix occurs up to the end of that line.
    // Stepping on by one character after a match keeps the search from finding the same place
    // again.
    auto lines = [](const std::string& t, const char* prefix) {
        std::string out;
        for (size_t at = 0; (at = t.find(prefix, at)) != std::string::npos; ++at)
            out += t.substr(at, t.find('\n', at) - at) + "\n";
        return out;
    };
    ASSERT_NE(lines(first, "imagedata"), "") << first;
    // Moving an image changes where it is placed and not its samples, so the rows have to be the
    // same text in both runs.
    EXPECT_EQ(lines(first, "imagedata"), lines(second, "imagedata")) << second;
    EXPECT_NE(lines(first, "imageend"), "");
    EXPECT_EQ(lines(second, "imageend"), "imageend\n");
    // The image matrix moves by the offset.
    std::string b1 = lines(first, "imagebegin"), b2 = lines(second, "imagebegin");
    ASSERT_NE(b1, "") << first;
    EXPECT_NE(b1, b2);
    // The recorded image matrix had no offset of its own, so after the translation it ends in 5 7.
    EXPECT_NE(b2.find("5 7]"), std::string::npos) << b2;
}

// With the cache disabled no list is made at all: the PaintProc paints straight to the page each
// time. It still needs the clip to the box, which a recording would otherwise supply.
TEST_F(FormsTest, DisabledPostScriptFormCacheRunsEveryPaintProcClipped) {
    replayForms();
    run(kForm);
    const std::string t = run("<< /DisablePSFormCache true >> setuserparams F execform 3 0 translate F execform");
    EXPECT_EQ(eval("paints"), "2");
    // The box of 0 to 10 moved by 3 across gives rows 0 to 10 and columns 3 to 13.
    EXPECT_NE(t.find("clip 0 nz 0-10:3..13"), std::string::npos) << t;
    EXPECT_EQ(job->ctx()->g->curFormCache, 0);
    EXPECT_FALSE(job->gs()->devFlags & DEV_DISPLAY_LIST);
}

TEST_F(FormsTest, PdfFormSuppressedByTheDeviceOrRecordedEachTime) {
    replayForms();
    run(kForm);
    // Static so that the lambda below can read it without a capture, while the test changes the
    // answer between runs.
    static int answer;
    job->extraControl = [](gfxtest::TraceJob*, int code, void*, size_t) { return code == 37 ? answer : 0; };
    // With this flag set, execform treats the form as one of a PDF job and asks the device first,
    // by control code 37. VM_NOTHANDLED as the answer means that the form is not painted and its
    // PaintProc does not run; 0 lets it go ahead.
    job->gs()->stateFlags |= SF_PDF;
    answer = VM_NOTHANDLED;
    EXPECT_EQ(run("F execform").find("fill"), std::string::npos);
    EXPECT_EQ(eval("paints"), "0");
    answer = 0;
    const std::string t = run("F execform 2 0 translate F execform");
    // A PDF form is not taken from the cache: two paintings that differ only by a whole-pixel
    // offset still run the PaintProc twice, where a plain form would run it once.
    EXPECT_EQ(eval("paints"), "2");
    EXPECT_NE(t.find("setpath rule=0 M 2 0 L 6 0"), std::string::npos) << t;
    job->gs()->stateFlags &= ~SF_PDF;
    job->extraControl = nullptr;
}

// Each group of four numbers in the mesh is a flag, x, y and an index, so there is one component
// although the base space has three. Nothing is painted, so the control call in the trace was made
// while makepattern built the instance.
TEST_F(FormsTest, ShadingColourSpaceSetWhileTheInstanceIsMade) {
    const std::string t = run(
        "<< /PatternType 2 /Shading << /ShadingType 4 /ColorSpace [/Indexed /DeviceRGB 1 <000000ffffff>] "
        "/DataSource [0 0 0 0 1 10 0 1 2 0 10 1] >> >> matrix makepattern");
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr) << job->job().messages;
    EXPECT_TRUE(p->shading->colour.family & FAM_INDEXED);
    EXPECT_EQ(p->shading->components, 1);
    EXPECT_NE(t.find("control 0x10306"), std::string::npos) << t;
    job->job().clearStack();
    // An Indexed space is refused for function-based, axial and radial shadings.
    EXPECT_EQ(eval("{ << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace [/Indexed /DeviceRGB 1 <000000ffffff>] "
                   "/Coords [0 0 1 0] /Function " +
                   std::string(kGrayFunction) +
                   " >> >> matrix makepattern } stopped { $error /errorname get } if"),
              "/typecheck");
}

TEST_F(FormsTest, HostilePaintProcsEndCleanly) {
    replayForms();
    const char* cases[] = {
        // A form that paints itself: bounded by the execution stack.
        "/R << /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] /PaintProc { pop R execform } >> def R execform",
        "<< /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] /PaintProc { pop grestoreall 0 0 1 1 rectfill } >> execform",
        "<< /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] /PaintProc { pop initgraphics initclip 0 0 1 1 rectfill } >> "
        "execform",
        "<< /FormType 1 /BBox [0 0 1 1] /Matrix [1 0 0 1 0 0] /PaintProc { pop clear stop } >> execform",
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 "
        "/PaintProc { pop grestoreall 0 0 1 1 rectfill } >> matrix makepattern",
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 /PaintProc { pop clear } >> "
        "matrix makepattern",
        "/Q << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 "
        "/PaintProc { pop Q matrix makepattern pop } >> def Q matrix makepattern",
    };
    // A case may end in an error or not, and the test accepts both. What counts is the state left
    // behind: a plain fill must reach the page and no recording device may remain. The cases share
    // one job, so harm done by one would also show in the next.
    for (const char* c : cases) {
        // The first pop takes the boolean of stopped; clear and initgraphics then remove operands
        // and graphics state that the case may have left.
        run(std::string("{ ") + c + " } stopped pop clear initgraphics");
        const std::string t = run("0 0 1 1 rectfill");
        EXPECT_NE(t.find("fill"), std::string::npos) << c << "\n" << t;
        EXPECT_FALSE(job->gs()->devFlags & DEV_DISPLAY_LIST) << c;
    }
}
}  // namespace

namespace {

// A Type 1 font of one square glyph, /a: 50 units from (10, 10), charstrings
// not encrypted.
const char* const kSquareFont =
    "/SQ /SquareFont << /FontType 1 /FontMatrix [0.01 0 0 0.01 0 0] /FontBBox [0 0 100 100] /PaintType 0 "
    "/Encoding 256 array 0 1 255 { 1 index exch /.notdef put } for dup 97 /a put "
    "/Private << /lenIV -1 /Subrs [] >> /CharStrings << /.notdef <8BF8880D0E> "
    "/a <8BF8880D959515BD8B058BBD05598B05090E> >> >> definefont 10 scalefont def ";

// A page device that draws text: it notes each glyph it takes (its code and origin)
// in the trace through the recording device's own showGlyphs.
int (*gTraceGlyphs)(VmContext*, GlyphRun*, DeviceNode*);
// The glyphs taken, each as code@x,y with the origin cut to whole numbers. It outlives a test, so
// each user clears it before the run it looks at.
std::vector<std::string> gTaken;
// Stands in for the page device's showGlyphs. gTraceGlyphs must hold the original entry before
// this one is installed, as it is called first to keep the showglyphs line in the trace.
int takeGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node) {
    gTraceGlyphs(ctx, run, node);
    // The entry is called for more than one kind of pass, and pass[0] is a pointer to a glyph only
    // when pass[1] says that one is offered.
    if (run->pass[1] != kShowGlyphOffer) return 0;
    const auto* g = reinterpret_cast<const ShownGlyph*>(intptr_t(run->pass[0]));
    gTaken.push_back(std::to_string(g->code) + "@" + std::to_string(int(g->origin[0])) + "," +
                     std::to_string(int(g->origin[1])));
    // For an offered glyph this answer means that the device has drawn it, so its fallback is
    // skipped. Returning 0 would have the outline or mask painted as well.
    return VM_NOTHANDLED;
}

// The lines of a trace that start with one of the prefixes, in order.
std::string marks(const std::string& t) {
    std::string out;
    size_t at = 0;
    while (at < t.size()) {
        const size_t end = t.find('\n', at);
        const std::string line = t.substr(at, end - at);
        // rfind with a start of 0 can match only at the beginning of the line, so a prefix that
        // occurs later in a line is not counted.
        if (line.rfind("setpath", 0) == 0 || line.rfind("showglyphs", 0) == 0) out += line + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The text stands between two fills so that a glyph painted too early or too late shows up as a
// changed order in the trace.
const char* const kTextForm =
    "/T << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] "
    "/PaintProc { pop /paints paints 1 add def 0 0 4 4 rectfill SQ setfont 20 20 moveto (a) show 40 0 4 4 rectfill } >> def ";

}  // namespace

TEST_F(FormsTest, TextInsideAFormIsRecordedAndReplayedInOrder) {
    replayForms();
    DeviceDescriptor* page = job->gs()->chain->desc;
    gTraceGlyphs = page->showGlyphs;
    ASSERT_NE(gTraceGlyphs, nullptr);
    run("0 setcachelimit");  // glyphs painted as outlines
    run(kSquareFont);
    ASSERT_EQ(job->lastError(), "") << job->job().messages;
    run(kTextForm);
    // The page device does not draw text: the glyph is offered in its place
    // and its outline painted there, between the two fills.
    const std::string plain = run("T execform");
    // The font scales by 0.01 and scalefont by 10, so 10 units become 1 and the side of 50 becomes
    // 5. Shown at (20, 20), the square runs from 21 to 26.
    EXPECT_EQ(marks(plain),
              "setpath rule=0 M 0 0 L 4 0 L 4 4 L 0 4 Z\n"
              "showglyphs code=97\n"
              "setpath rule=0 M 21 21 L 26 21 L 26 26 L 21 26 Z\n"
              "setpath rule=0 M 40 0 L 44 0 L 44 4 L 40 4 Z\n")
        << plain;
    // A device that draws text takes the glyph, in order, and its outline is
    // not painted as well; replayed 10 pixels on, the glyph moves with the marks.
    page->showGlyphs = takeGlyphs;
    // The earlier run went through the page device's own entry, but other tests add to this vector
    // too, so it has to be emptied before the count.
    gTaken.clear();
    const std::string drawn = run("10 0 translate T execform");
    EXPECT_EQ(eval("paints"), "1");
    EXPECT_EQ(marks(drawn),
              "setpath rule=0 M 10 0 L 14 0 L 14 4 L 10 4 Z\n"
              "showglyphs code=97\n"
              "setpath rule=0 M 50 0 L 54 0 L 54 4 L 50 4 Z\n")
        << drawn;
    // The origin 20 20 moved by 10 across gives 30 20. paints is still 1, so this is the list
    // recorded while the device did not yet draw text: the choice between glyph and outline is
    // made at each replay.
    EXPECT_EQ(gTaken, std::vector<std::string>{"97@30,20"});
    // The list holds the glyph, then its outline fallback (path and fill).
    FormsGlobals* g = formsGlobals(job->ctx());
    ASSERT_NE(g->formCache, nullptr);
    const DlTable* t = g->formCache->list->table;
    int at = -1;
    for (int i = 0; i < t->count; ++i)
        if (t->elements[i].kind == DLK_SHOWGLYPH) at = i;
    ASSERT_GE(at, 0);
    const auto* glyph = static_cast<const DlShownGlyph*>(t->elements[at].payload);
    EXPECT_EQ(glyph->code, 97);
    // Counts the elements right after the glyph that stand in for it. A replay skips that many
    // when the device takes the glyph, so the count must cover the outline's path and fill and not
    // reach the next fill.
    ASSERT_EQ(glyph->fallback, 2);
    EXPECT_EQ(t->elements[at + 1].kind, DLK_PATH);
    EXPECT_EQ(t->elements[at + 2].kind, DLK_FILL);
    EXPECT_TRUE(g->formCache->list->content & DLC_GLYPHS);
    // The test changed the device's entry and the cache limit, so it puts both back.
    page->showGlyphs = gTraceGlyphs;
    run("262144 setcachelimit");
}

// With the glyph cache on, a shown glyph's fallback is its mask: a device
// that draws text skips it, and the list holds the cached glyph until the
// display-list store resets.
TEST_F(FormsTest, TextInsideAFormFallsBackOnItsCachedMask) {
    replayForms();
    DeviceDescriptor* page = job->gs()->chain->desc;
    gTraceGlyphs = page->showGlyphs;
    run("262144 setcachelimit");
    run(kSquareFont);
    run("/T2 << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] "
        "/PaintProc { pop 0 0 4 4 rectfill SQ setfont 20 20 moveto (a) show 40 0 4 4 rectfill } >> def");
    const std::string plain = run("T2 execform");
    EXPECT_NE(plain.find("glyphmasks 1 "), std::string::npos) << plain;
    page->showGlyphs = takeGlyphs;
    gTaken.clear();
    const std::string drawn = run("T2 execform");
    EXPECT_EQ(drawn.find("glyphmasks"), std::string::npos) << drawn;
    EXPECT_EQ(gTaken.size(), 1u);
    page->showGlyphs = gTraceGlyphs;
    FormsGlobals* g = formsGlobals(job->ctx());
    ASSERT_NE(g->formCache, nullptr);
    const DlTable* t = g->formCache->list->table;
    int at = -1;
    for (int i = 0; i < t->count; ++i)
        if (t->elements[i].kind == DLK_SHOWGLYPH) at = i;
    ASSERT_GE(at, 0);
    // With a mask in place of an outline the fallback is a single element, where the outline took
    // two.
    ASSERT_EQ(static_cast<const DlShownGlyph*>(t->elements[at].payload)->fallback, 1);
    ASSERT_EQ(t->elements[at + 1].kind, DLK_GLYPHS);
    const auto* masks = static_cast<const DlGlyphs*>(t->elements[at + 1].payload);
    // The list keeps a pointer to the glyph's data in the cache and not a copy. The block around
    // that data carries the flags that keep it from being dropped while the list needs it.
    VmGlyphBlock* b = vmGlyphBlockOfData(job->ctx(), masks->entries[0].glyph);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flags & (VMGB_LISTHELD | VMGB_LISTMARK | VMGB_UNMARKED), VMGB_LISTHELD | VMGB_LISTMARK);
    // The recorded list's mark-glyphs marks it again after the marks are cleared.
    b->flags = (b->flags & ~(VMGB_LISTHELD | VMGB_LISTMARK)) | VMGB_UNMARKED;
    ASSERT_NE(g->formCache->list->markGlyphs, nullptr);
    g->formCache->list->markGlyphs(job->ctx(), g->formCache->list);
    EXPECT_EQ(b->flags & (VMGB_LISTHELD | VMGB_LISTMARK | VMGB_UNMARKED), VMGB_LISTHELD | VMGB_LISTMARK);
    // A purge keeps it for the list; the store's reset lets it go.
    fontCachePurge(job->ctx(), 4);
    EXPECT_EQ(glyphCacheStatus(job->ctx()).held, 1);
    glyphCacheClearListMarks(job->ctx());
    EXPECT_EQ(glyphCacheStatus(job->ctx()).held, 0);
}

// The triangle starts at the same point as the glyph, so it could be taken for the glyph's
// outline. If it were counted into the fallback, a device that takes the glyph would skip it, and
// the fill would be lost.
TEST_F(FormsTest, AGlyphWithoutOutlineOrAPathAtItsOriginKeepsTheMarksAfterIt) {
    // A space paints no outline; the fill after it, even from the glyph's
    // own origin, is content of the form and replays when the device takes
    // the glyph.
    replayForms();
    DeviceDescriptor* page = job->gs()->chain->desc;
    gTraceGlyphs = page->showGlyphs;
    run(kSquareFont);
    run("/S << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] "
        "/PaintProc { pop SQ setfont 20 20 moveto ( ) show 20 20 moveto 5 0 rlineto 0 5 rlineto closepath fill } >> def");
    page->showGlyphs = takeGlyphs;
    gTaken.clear();
    const std::string t = run("S execform");
    // Code 32 is offered and taken like any other glyph, and the triangle from 20 20 follows it in
    // the trace.
    EXPECT_EQ(marks(t), "showglyphs code=32\nsetpath rule=0 M 20 20 L 25 20 L 25 25 Z\n") << t;
    EXPECT_EQ(gTaken.size(), 1u);
    page->showGlyphs = gTraceGlyphs;
}

// The page would take glyphs if it were offered one, but while the cell records, the recording
// device stands in front of it. The page's entry must therefore not be called during makepattern.
TEST_F(FormsTest, TextInsideATilingCellIsRecordedIntoTheCell) {
    DeviceDescriptor* page = job->gs()->chain->desc;
    gTraceGlyphs = page->showGlyphs;
    run("0 setcachelimit");  // glyphs painted as outlines
    run(kSquareFont);
    page->showGlyphs = takeGlyphs;
    gTaken.clear();
    const std::string t =
        run("/P " + tiling("", "{ pop 0 0 2 2 rectfill SQ setfont 1 1 moveto (a) show 8 8 2 2 rectfill }") + "def P matrix makepattern");
    // Nothing reaches the page while the cell records.
    EXPECT_EQ(t.find("showglyphs"), std::string::npos) << t;
    EXPECT_TRUE(gTaken.empty());
    PatternRecord* p = topPattern(*job);
    ASSERT_NE(p, nullptr) << job->job().messages;
    ASSERT_NE(p->tiling.list, nullptr);
    std::string kinds;
    const DlTable* tab = p->tiling.list->table;
    for (int i = 0; i < tab->count; ++i) kinds += std::to_string(tab->elements[i].kind) + " ";
    // In order: the colour, the first square as path and fill, the glyph (23) with its outline as
    // path and fill, and the last square. The fallback is kept because the device that will paint
    // the cell may not draw text.
    EXPECT_EQ(kinds, "1 4 6 23 4 6 4 6 ");
    page->showGlyphs = gTraceGlyphs;
    run("262144 setcachelimit");
}

TEST(FormsRounding, OffsetsRoundHalfAwayAndFarOnesAreHeld) {
    const struct {
        float in;
        int out;
    } cases[] = {{2.5f, 3},       {-2.5f, -3},       {2.49f, 2},          {-0.4f, 0},
                 {1.2e10f, 1 << 30}, {-1.2e10f, -(1 << 30)}, {1e38f, 1 << 30}, {__builtin_nanf(""), 0},
                 {-__builtin_inff(), -(1 << 30)}};
    for (const auto& c : cases) EXPECT_EQ(formsRoundHalfAway(c.in), c.out) << c.in;
}
