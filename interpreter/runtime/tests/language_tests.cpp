// PostScript snippets run through the job's standard input, with the operand
// stack they leave (or the error they raise) checked.
#include <gtest/gtest.h>

#include "harness.h"

using vmtest::Job;

namespace {

// One snippet and the text of the whole operand stack it must leave, bottom first: "1 2 exch"
// gives "2 1". An empty string means an empty stack.
struct Case {
    const char* code;
    const char* stack;
};

// `error` is the bare error name without its slash, since the checks use it both as a name and
// inside the printed message. `stack` lists the operands as they stood before the failing operator
// took them, so "1 0 div" expects "1 0".
struct ErrorCase {
    const char* code;
    const char* error;
    const char* command;
    const char* stack;
};

// The tests of this suite share one job, so definitions, user parameters and a read-only
// systemdict carry over from row to row and from test to test. A test that changes a limit or a
// mode which others rely on must set it back before it ends.
class LanguageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { job = new Job(); }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    // A wrong stack is recorded and the loop goes on to the next row, but a dead job ends the loop
    // at once. The ASSERT returns from this helper and not from the calling test, so statements
    // after the call in the test still run.
    void check(const Case* cases, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // Emptying the stack here keeps the expected text of a row independent of what the row
            // before left. Names defined by earlier rows stay defined.
            job->clearStack();
            job->messages.clear();
            job->run(cases[i].code);
            ASSERT_TRUE(job->alive()) << cases[i].code;
            // The messages are printed along with a mismatch, because a row that raised an
            // unexpected error explains itself there.
            EXPECT_EQ(job->stack(), cases[i].stack) << cases[i].code << "\n" << job->messages;
        }
        job->clearStack();
    }
    // Each error reaches $error with the command and the operands in place, and is reported.
    void checkErrors(const ErrorCase* cases, size_t n) {
        // These snippets run without a `stopped` of their own, so the error goes through to the
        // handler that reports it. Rows with a valid part first, such as "1 10 dict begin end
        // end", show that the effects of the operators before the failing one are kept.
        for (size_t i = 0; i < n; ++i) {
            const ErrorCase& c = cases[i];
            job->clearStack();
            job->messages.clear();
            job->run(c.code);
            ASSERT_TRUE(job->alive()) << c.code;
            // $error holds a name here, which prints with a slash: "typecheck" in the table is
            // compared as "/typecheck".
            EXPECT_EQ(job->errorEntry("errorname"), std::string("/") + c.error) << c.code;
            EXPECT_EQ(job->errorEntry("command"), c.command) << c.code;
            EXPECT_EQ(job->stack(), c.stack) << c.code;
            // The search looks for the start of the report up to the semicolon, for example "%%[
            // Error: typecheck;". The semicolon keeps a longer error name with the same beginning
            // from matching.
            EXPECT_NE(job->messages.find(std::string("%%[ Error: ") + c.error + ";"), std::string::npos) << job->messages;
            // The flag must be down again once the error has been reported. An error that the job
            // catches itself leaves it true, as a later test shows.
            EXPECT_EQ(job->errorEntry("newerror"), "false") << c.code;
        }
        job->clearStack();
    }
    static Job* job;
};
Job* LanguageTest::job = nullptr;

// The argument must be a true array in scope, since the row count comes from its size. A pointer
// would compile and give a wrong count.
#define CHECK_CASES(arr) check(arr, sizeof(arr) / sizeof(arr[0]))

// With three elements, "3 1 roll" takes the top to the bottom and turns 1 2 3 into 3 1 2. An
// amount of 7 gives the same result because 7 mod 3 is 1. "1 2 5 0 roll" passes although five
// operands are not there, as an amount of 0 moves nothing; with an amount of 1 the same count is a
// stackunderflow in the error table.
TEST_F(LanguageTest, StackOperators) {
    static const Case cases[] = {
        {"1 2 exch", "2 1"},
        {"1 dup", "1 1"},
        {"1 2 3 pop", "1 2"},
        {"1 2 3 1 index", "1 2 3 2"},
        {"1 2 3 3 1 roll", "3 1 2"},
        {"1 2 3 3 -1 roll", "2 3 1"},
        {"1 2 5 0 roll", "1 2"},
        {"1 2 3 3 7 roll", "3 1 2"},
        {"1 2 3 clear", ""},
        {"1 2 3 count", "1 2 3 3"},
        {"1 mark 2 3 counttomark", "1 -mark- 2 3 2"},
        {"1 mark 2 3 cleartomark", "1"},
        {"1 << 2 cleartomark", "1"},
        {"5 4 3 2 copy", "5 4 3 4 3"},
        {"1 0 copy", "1"},
    };
    CHECK_CASES(cases);
}

// Results that leave the 32-bit range turn into reals: 65536 times 65536 gives 4.2949673e+09.
// Shifts work on the 32-bit pattern instead, so 1 shifted by 31 is -2147483648, and -1 shifted
// right by one fills with a zero bit and gives 2147483647. Large integers print with a trailing #,
// seen here from 1073741824, which is 2 to the 30th, and they are still integers.
TEST_F(LanguageTest, ArithmeticInThe32BitMode) {
    // The remainder takes the sign of the dividend, so "7 -2 mod" is 1 and "-7 2 mod" is -1, and
    // idiv truncates, so -7 by 2 is -3. A real given to idiv is rounded first: 7.6 becomes 8, and
    // 8 by 2 is 4. "-8 3 gamma" is the cube root with the sign kept, -2.0.
    static const Case cases[] = {
        {"3 4 add", "7"},
        {"1073741823 1 add", "1073741824#"},
        {"2147483647 1 add", "2.14748365e+09"},
        {"65536 65536 mul", "4.2949673e+09"},
        {"7 -2 mod", "1"},
        {"-7 2 mod", "-1"},
        {"7.5 2 mod", "1.5"},
        {"-7 2 idiv", "-3"},
        {"7.6 2 idiv", "4"},
        {"-1073741824 neg", "1073741824#"},
        {"-2.5 round", "-2.0"},
        {"-2.5 truncate", "-2.0"},
        {"3 ceiling", "3"},
        {"2.5 floor 2.5 ceiling", "2.0 3.0"},
        {"0 1 atan 1 1 atan -1 -1 atan 1 0 atan -1 0 atan", "0.0 45.0 225.0 90.0 270.0"},
        {"360 sin 180 sin -180 sin 90 cos", "0.0 0.0 0.0 0.0"},
        {"-8 3 gamma 8 3 gamma 0 3 gamma", "-2.0 2.0 0"},
        {"2 3 exp 2 -1 exp 0 0.5 exp", "8.0 0.5 0"},
        {"1 31 bitshift -1 -1 bitshift 1 64 bitshift", "-2147483648# 2147483647# 0"},
        {"10 4 div", "2.5"},
        {"16 sqrt 100 log 1 ln", "4.0 2.0 0.0"},
        {"-5 abs 5 neg 2.5 neg", "5 -5 -2.5"},
        {"2147483647 -1 sub", "2.14748365e+09"},
        {"-2147483648 1 sub", "-2.14748365e+09"},
        // Reals given as integers round half away from zero in both modes.
        {"-2.5 1 idiv 2.5 1 idiv", "-3 3"},
    };
    CHECK_CASES(cases);
}

TEST_F(LanguageTest, ArithmeticInThe64BitMode) {
    // This parameter selects the integer width for the whole job, and it must be switched before
    // the rows run because it also decides how number tokens are read.
    job->run("<< /PSLL3IntegerCompatibility false >> setuserparams");
    // Integers now turn into reals past 9223372036854775807 and no longer past 2147483647. The
    // logical right shift of -1 clears the top bit of 64, and -1 in base 16 takes sixteen digits.
    static const Case cases[] = {
        {"65536 65536 mul", "4294967296#"},
        {"2147483647 1 add", "2147483648#"},
        {"9223372036854775807 1 add", "9.22337204e+18"},
        {"1 31 bitshift", "2147483648#"},
        {"-1 -1 bitshift", "9223372036854775807#"},
        {"3000000000", "3000000000#"},
        {"16#FFFFFFFF", "4294967295#"},
        {"3000000000.0 cvi", "3000000000#"},
        {"-2.5 1 idiv 2.5 1 idiv", "-3 3"},
        {"-1 16 (xxxxxxxxxxxxxxxx) cvrs", "(FFFFFFFFFFFFFFFF)"},
    };
    CHECK_CASES(cases);
    // The other tests expect the 32-bit mode in the shared job. This line is reached even when a
    // row above fails, since a failure in the helper does not leave the test.
    job->run("<< /PSLL3IntegerCompatibility true >> setuserparams");
    // Reading the same tokens again shows that the scanner follows the switch: 3000000000 becomes
    // a real, 16#FFFFFFFF wraps to -1, and -1 in base 16 is back to eight digits.
    static const Case back[] = {
        {"3000000000", "3e+09"},
        {"16#FFFFFFFF", "-1"},
        {"-1 16 (xxxxxxxxxxxxxxxx) cvrs", "(FFFFFFFF)"},
        {"-2147483648", "-2147483648#"},
    };
    CHECK_CASES(back);
}

// The real loop ends with 0.300000012, which is what the limit 0.3 is in single precision, so the
// last round is still inside. A zero increment never passes its limit, and the loop that counts n
// to 3 ends by `exit` alone. A repeat count of 2.9995 is close enough to 3 to be accepted, while
// 2.5 is a typecheck in the error table.
TEST_F(LanguageTest, ControlOperators) {
    // A procedure met inside a running procedure is pushed and not run, so "{ {1} } stopped"
    // leaves {1} under false. In "{1 stop 2} stopped" the 1 stays on the stack and the 2 is never
    // reached.
    static const Case cases[] = {
        {"1 1 3 {} for", "1 2 3"},
        {"3 -1 1 {} for", "3 2 1"},
        {"0 0.1 0.3 {} for", "0.0 0.100000001 0.200000003 0.300000012"},
        {"/n 0 def 0 0 0 { pop /n n 1 add def n 3 ge {exit} if } for n", "3"},
        {"3 {1} repeat", "1 1 1"},
        {"2.9995 {1} repeat", "1 1 1"},
        {"0 {1 add dup 5 eq {exit} if} loop", "5"},
        {"{exit} loop 7", "7"},
        {"true {1} if false {2} if", "1"},
        {"true {1} {2} ifelse false {1} {2} ifelse", "1 2"},
        {"[1 2 3] {} forall", "1 2 3"},
        {"(ab) {} forall", "97 98"},
        {"{1 stop 2} stopped", "1 true"},
        {"{1} stopped", "1 false"},
        {"{ {1} } stopped", "{1} false"},
        {"{1 2 add} exec", "3"},
        {"(3 4 add) cvx exec", "7"},
        {"/x {1} def x x", "1 1"},
        {"1 { {2 {3} exec} exec } exec", "1 2 3"},
        {"countexecstack type", "integertype"},
        {"[1 1 1 {pop 10 array execstack} for] 0 get length 0 gt", "true"},
        // The loop's frame shows by its name under the body's own frame.
        {"1 1 1 {pop 10 array execstack} for dup length 2 sub get", "/@for"},
    };
    CHECK_CASES(cases);
}

TEST_F(LanguageTest, DictionaryForallSkipsRemovedKeys) {
    // The loop drops the key and adds the value: 0 + 1 + 3 = 4. Visiting the removed /b with its
    // old value would give 6.
    job->run("/d 4 dict def d /a 1 put d /b 2 put d /c 3 put d /b undef 0 d {exch pop add} forall");
    EXPECT_EQ(job->stack(), "4");
    job->clearStack();
}

// Access belongs to the operand and not to the shared string, so after "(x) dup readonly pop" the
// first copy is still writable. Reals given to `and` are rounded, so 1.6 counts as 2, and 2 and 3
// gives 2. "(12 34) cvi" reads 1234 across the inner space, yet "( 12 34)" with a leading space is
// a syntaxerror in the error table.
TEST_F(LanguageTest, BasicTypeAndAttributeOperators) {
    static const Case cases[] = {
        {"1 type 1.0 type /a type (a) type [1] type null type true type mark type", "integertype realtype nametype stringtype arraytype nulltype booleantype marktype"},
        {"1 1 packedarray type 1073741824 type", "packedarraytype integertype"},
        {"/x xcheck {} xcheck null cvx xcheck 1 cvx xcheck", "false true true false"},
        {"(x) readonly wcheck (x) rcheck", "false true"},
        {"(x) dup readonly pop wcheck", "true"},
        {"/a cvx cvlit xcheck", "false"},
        {"(abc) (abd) lt (ab) (abc) lt /abc (abc) eq /abc (abc) lt", "true true true false"},
        {"1 1.0 eq [1] dup eq [1] [1] eq (a) (a) eq", "true true false true"},
        {"/a /a cvx eq mark << eq", "true true"},
        {"1 2 ne 2 2 ge 3 2 gt 1 2 le", "true true true true"},
        {"true false and true false or true true xor true not", "false true false false"},
        {"12 10 and 12 10 or 12 10 xor 0 not", "8 14 6 -1"},
        {"1.6 3 and", "2"},
        {"1073741824 0 or", "1073741824#"},
        {"( 12 ) cvi (12 34) cvi (3.7) cvi (-3.7) cvi (16#10) cvi", "12 1234 3 -3 16"},
        {"3.7 cvi -3.7 cvi 5 cvr (2.5) cvr", "3 -3 5.0 2.5"},
        {"(abc) cvn (abc) cvx cvn", "/abc abc"},
        {"5 refcnt /a refcnt", "true false"},
        {"(x) refcnt", "0"},
        {"true setpacking currentpacking {1 2} false setpacking type", "true packedarraytype"},
        {"(any) checkpassword 7 checkjobpassword", "true true"},
        {"serialnumber", "-1"},
    };
    CHECK_CASES(cases);
}

// Overlapping intervals must behave as if the source had been read before anything was stored.
// Moving the first four of [1 2 3 4 5] up by one gives [1 1 2 3 4]; storing front to back from the
// live array would give five ones. In the next row the interval s shares the elements of a, so it
// shows the new values at places 2 and 3, which are 4 and 5.
TEST_F(LanguageTest, CompositeOperators) {
    // `copy` into a longer array or string returns just the part that was filled, as "[1 2] [3 4
    // 5] copy" does. User objects are accepted after systemdict has been made read-only, which is
    // why the last row does that first; index 5 then gives a table of length 6.
    static const Case cases[] = {
        {"[1 2 3] 1 get (abc) 0 get", "2 97"},
        {"3 array", "[null null null]"},
        {"3 string length", "3"},
        {"(abc) dup 1 (xy) putinterval", "(axy)"},
        {"/a [1 2 3 4 5] def a 1 a 0 4 getinterval putinterval a", "[1 1 2 3 4]"},
        {"/a [1 2 3 4 5] def /s a 2 2 getinterval def a 0 a 1 4 getinterval putinterval a s", "[2 3 4 5 5] [4 5]"},
        {"(abcde) (cd) search", "(e) (cd) (ab) true"},
        {"(ab) (abc) search", "(ab) false"},
        {"(abc) (ab) anchorsearch", "(c) (ab) true"},
        {"123 (xxxx) cvs 3.25 (xxxxxxxx) cvs", "(123) (3.25)"},
        {"/add load (xxxxxxxx) cvs null (xxxxxxxxxxxxxxxx) cvs", "(--add--) (--nostringval--)"},
        {"255 16 (xx) cvrs 1.5 10 (xxx) cvrs (a) 16 (x) cvrs", "(FF) (1.5) (0)"},
        {"mark 1 2 ] << 3 4 ]", "[1 2] [3 4]"},
        {"1 2 3 [4 5] astore", "1 [2 3]"},
        {"[7 8] aload", "7 8 [7 8]"},
        {"[1 2] [3 4 5] copy", "[1 2]"},
        {"(ab) (xyz) copy", "(ab)"},
        {"/d 2 dict def d /k 5 put d /k get d length", "5 1"},
        {"(abc) length /abcd length", "3 4"},
        {"systemdict readonly pop 5 (x) defineuserobject userdict /UserObjects get length 5 execuserobject", "6 (x)"},
    };
    CHECK_CASES(cases);
}

TEST_F(LanguageTest, DictionaryOperators) {
    // Three dictionaries stay on the stack for good, so the counts start from 3 and
    // `cleardictstack` returns to 3. "/y 2 store" changes the innermost definition, hence y is 1
    // again after `end`.
    static const Case cases[] = {
        {"<< /a 1 /a 2 >> /a get", "1"},
        {"0 dict maxlength", "1"},
        {"/d 10 dict def 1 1 11 {d exch dup put} for d maxlength d length", "16 11"},
        {"/d 1 dict def d 1.0 (one) put d 1 get d 1.5 known", "(one) false"},
        {"/x 5 def /x load /x where {pop true} if", "5 true"},
        {"/nokey where", "false"},
        {"currentdict userdict eq countdictstack", "true 3"},
        {"5 dict begin /v 9 def v countdictstack end countdictstack", "9 4 3"},
        {"/y 1 def 5 dict begin /y 2 store end y", "2"},
        {"/z 1 def userdict /z undef /z where", "false"},
        {"3 dict dup begin cleardictstack countdictstack", "-dict- 3"},
        {"2 dict dup /q 1 put 2 dict copy /q get", "1"},
        {"5 array dictstack length", "3"},
        {"5 dict readonly begin countdictstack end countdictstack", "4 3"},
        {"{ 5 dict noaccess begin } stopped exch pop $error /errorname get", "true /invalidaccess"},
        {"4 dict dup /a 1 put dup /b 2 put dup /c 3 put dup /b undef dup /d 4 put dup /b known exch length", "false 3"},
    };
    CHECK_CASES(cases);
}

TEST_F(LanguageTest, SmallOperators) {
    // A fixed seed makes both numbers repeatable, so a change to the generator or to its seeding
    // shows up here.
    job->run("0 srand rand rrand");
    EXPECT_EQ(job->stack(), "907339697 907633129");
    job->clearStack();
    // The values of these three differ between runs or contexts, so the test looks at their types.
    job->run("realtime type usertime type currentcontext type");
    EXPECT_EQ(job->stack(), "integertype integertype integertype");
    job->clearStack();
}

// Numbers out of range are clamped for some keys and refused for others: MaxOpStack 5 becomes 10
// and VMReclaim -5 becomes -2, but MaxTransparencyImageResolution -1 is a rangecheck. MaxOpStack 0
// is not clamped to 10; it reads back as 65536.
TEST_F(LanguageTest, UserParameters) {
    // Where a row has three literals, the first two join into one snippet. Its second half sets a
    // limit back and leaves nothing on the stack, so the value read before it is the result. Other
    // settings stay changed, for example /BlackOverprint at /TextOnly, so the row that reads the
    // default details must come before the one that sets Offset45 to 0.5.
    static const Case cases[] = {
        {"<< /MaxOpStack 5 >> setuserparams currentuserparams /MaxOpStack get", "10"},
        {"<< /MaxOpStack 0 >> setuserparams currentuserparams /MaxOpStack get", "65536"},
        {"<< /VMReclaim 5 >> setuserparams currentuserparams /VMReclaim get", "0"},
        {"<< /VMReclaim -5 >> setuserparams currentuserparams /VMReclaim get", "-2"},
        {"<< /MaxFontItem (x) >> setuserparams currentuserparams /MaxFontItem get", "0"},
        // A font item is capped at the font cache.
        {"<< /MaxFontItem 5000000 >> setuserparams currentuserparams /MaxFontItem get "
         "<< /MaxFontItem 262144 >> setuserparams",
         "1048576"},
        {"<< /MaxExecStack 3 >> setuserparams currentuserparams /MaxExecStack get "
         "<< /MaxExecStack 1024 >> setuserparams",
         "16"},
        {"<< /MinBlendSteps 0 >> setuserparams currentuserparams /MinBlendSteps get", "1"},
        {"{ << /MaxTransparencyImageResolution -1 >> setuserparams } stopped exch pop $error /errorname get",
         "true /rangecheck"},
        {"{ << /AccurateScreens 1 >> setuserparams } stopped exch pop $error /errorname get", "true /typecheck"},
        {"{ << /BlackOverprint /Other >> setuserparams } stopped exch pop $error /errorname get", "true /typecheck"},
        {"{ << /AccurateScreensDetails << /OversampleScreens 33 >> >> setuserparams } stopped exch pop "
         "$error /errorname get",
         "true /rangecheck"},
        {"<< /WaitTimeout 30 >> setuserparams currentuserparams dup /WaitTimeout get exch /JobTimeout get", "30 0"},
        {"<< /BlackOverprint /TextOnly >> setuserparams currentuserparams /BlackOverprint get", "/TextOnly"},
        {"<< /NoSuchKey 1 >> setuserparams 1", "1"},
        {"<< /JobName (job1) >> setuserparams currentuserparams /JobName get", "(job1)"},
        {"currentuserparams /AccurateScreensDetails get /OversampleScreens get", "1"},
        {"currentuserparams /AccurateScreensDetails get dup /Offset45 get exch /Multiply90 get", "0.0 1.0"},
        {"<< /AccurateScreensDetails << /Offset45 0.5 /Multiply90 2 >> >> setuserparams "
         "currentuserparams /AccurateScreensDetails get dup /Offset45 get exch /Multiply90 get",
         "0.5 2.0"},
    };
    CHECK_CASES(cases);
}

// Every reported parameter and its value in a new context; the set-only ones
// are accepted and not reported.
TEST(UserParams, DefaultsOfANewContext) {
    // A job of its own is needed, because the shared one may already hold the settings made by the
    // tests before.
    Job fresh;
    // The values are written as the stack prints them: 1.33 is a single precision real and appears
    // as 1.33000004, names carry their slash and strings their parentheses.
    static const struct {
        const char* key;
        const char* value;
    } defaults[] = {
        {"AccurateScreens", "false"},
        {"LockScreens", "false"},
        {"LockScreensDetails", "null"},
        {"CommentDict", "null"},
        {"SpotRemapping", "null"},
        {"JobName", "()"},
        {"IgnoreDOSChars", "false"},
        {"BlackOverprint", "false"},
        {"WhiteKnockout", "false"},
        {"SimulateOverprint", "false"},
        {"CMYKPlaneMask", "false"},
        {"InhibitBlends", "false"},
        {"DitherBlends", "false"},
        {"CompositeFontBug", "true"},
        {"ASCII85Bug", "true"},
        {"TrueTypeMetrics", "true"},
        {"ColorCorrectProcessSeparations", "true"},
        {"copypageL3", "true"},
        {"DisableType32Fonts", "false"},
        {"FixPatternMatrix", "false"},
        {"Texteofill", "true"},
        {"IdiomRecognition", "false"},
        {"UseFauxFonts", "true"},
        {"TrueTypeNotDef", "false"},
        {"Transparency", "true"},
        {"CJKBadHints", "false"},
        {"JBIG2RefAgg1", "true"},
        {"DispListSpillBytes", "0"},
        {"DispListTotalSpillBytes", "0"},
        {"MaxTransparencyImageResolution", "0"},
        {"ForceFinalCMYKPageDeviceBlendSpace", "false"},
        {"DispListSpillFile", "(%temp%dlisttmp)"},
        {"CCITTDamagedRowsBeforeError", "0"},
        {"MaxImageMergeCache", "0"},
        {"MaxImageMergeItem", "0"},
        {"ImageMergeDiskThreshold", "32768"},
        {"ImageMergeAdjacencyTolerance", "1.0"},
        {"ImageMergeFilename", "(%temp%qimerge)"},
        {"TransparencyInOldPDF", "true"},
        {"OptionalContent", "true"},
        {"OptionalContentInOldPDF", "true"},
        {"UseImagePrerotation", "false"},
        {"PDFDecryptID", "true"},
        {"CacheDCTDecode", "false"},
        {"UsePDFWidths", "true"},
        {"DisableCounterHintGeneration", "false"},
        {"RepairBrokenPDF", "false"},
        {"PDFValidateCachedData", "false"},
        {"DisableType42Hints", "false"},
        {"SkipBrokenType42Hints", "true"},
        {"UsePositiveT1GhostHints", "false"},
        {"PreserveImageSamples", "false"},
        {"FastImagemasks", "true"},
        {"DisablePDFFormCache", "true"},
        {"TransAutoTileSize", "true"},
        {"TransLimitComplexityOfTile", "200"},
        {"DisablePSFormCache", "false"},
        {"DisableCIEWarpCache", "false"},
        {"DisablePSXObjects", "false"},
        {"PDFPageSizeBoxName", "/CropBox"},
        {"PDFClipBoxName", "/CropBox"},
        {"IgnorePDFRotate", "false"},
        {"FloatingPointPDFBBoxes", "false"},
        {"AggressiveFontRecovery", "false"},
        {"disable1BitImagetoImageMaskOptimization", "false"},
        {"PSLL3IntegerCompatibility", "true"},
        {"IgnoreEmptyFills", "false"},
        {"Enable16BitTransparency", "false"},
        {"StrictCommentParsing", "false"},
        {"TransparencyTileWidth", "0"},
        {"TransparencyTileHeight", "0"},
        {"FastIndexedImages", "true"},
        {"InstallPDFXDestOutputProfile", "false"},
        {"DisableThinlineLimit", "false"},
        {"EnableDownsampling", "true"},
        {"EnableRotatedDownsampling", "false"},
        {"ColorImageDownsampleType", "/Subsample"},
        {"GrayImageDownsampleType", "/Subsample"},
        {"MonoImageDownsampleType", "/Subsample"},
        {"ColorImageDownsampleThreshold", "1.33000004"},
        {"GrayImageDownsampleThreshold", "1.33000004"},
        {"MonoImageDownsampleThreshold", "1.33000004"},
        {"ColorImageResolution", "1.0"},
        {"GrayImageResolution", "1.0"},
        {"MonoImageResolution", "1.0"},
        {"DefaultBlendSpace", "/None"},
        {"OverrideJobBlendSpace", "false"},
        {"SequentialBlending", "true"},
        {"TransLimitDensityOfTile", "35.0"},
        {"InterpolationSmoothness", "1.0"},
        {"DefaultRenderingIntent", "/RelativeColorimetric"},
        {"TransLimitObjectsInTile", "3900"},
        {"TransLimitImagesInTile", "120"},
        {"MaxRecursiveForms", "0"},
        {"EDSParams", "null"},
        {"BlockFontFallback", "false"},
        {"MaxFontItem", "262144"},
        {"MinFontCompress", "1250"},
        {"MaxUPathItem", "65536"},
        {"MaxFormItem", "262144"},
        {"MaxPatternItem", "262144"},
        {"MaxScreenItem", "262144"},
        {"MaxOpStack", "65536"},
        {"MaxDictStack", "65536"},
        {"MaxExecStack", "1024"},
        {"MaxLocalVM", "0"},
        {"VMReclaim", "0"},
        {"VMThreshold", "0"},
        {"MaxSuperScreen", "0"},
        {"MinBlendSteps", "1"},
        {"MaxBlendSteps", "1024"},
        {"HalftoneMode", "0"},
        {"JobTimeout", "0"},
        {"WaitTimeout", "0"},
    };
    for (const auto& d : defaults) {
        fresh.clearStack();
        // This builds, for example, "currentuserparams /MaxOpStack get". A key that is not
        // reported makes `get` fail and leave its operands, which does not match the expected
        // value either.
        fresh.run(std::string("currentuserparams /") + d.key + " get");
        EXPECT_EQ(fresh.stack(), d.value) << d.key;
    }
    for (const char* key : {"UseOldTRDVMultipleImageScalingMethod", "AllowUnembeddedIdentityCidFonts", "UseNewThinLineRendering", "UseFullResolutionForImageFlattening", "UseFullResolutionForRadialBlend", "DOZIgnorePageGroupSpace", "OrvoOCMode", "IgnoreColourCorrectionForDeviceGrayToDeviceCMYK", "Threshold", "IgnoreCriticalDpiForDefaultSpot"}) {
        fresh.clearStack();
        // The value has to suit the key, as a wrong type is a typecheck even for a set-only key;
        // Threshold takes the number 3 and the others take true.
        fresh.run(std::string("<< /") + key + (std::string(key) == "Threshold" ? " 3" : " true") +
                 " >> setuserparams currentuserparams /" + key + " known");
        // A lone false shows two things: the key is not reported, and `setuserparams` took its
        // dictionary. A refused dictionary would still lie on the stack.
        EXPECT_EQ(fresh.stack(), "false") << key;
    }
    fresh.clearStack();
}

// Errors: the handler records $error and stops; the job stays alive.
TEST_F(LanguageTest, ErrorsReachErrordictAndFillDollarError) {
    // The stack column holds what an error handler would find. In "8 -0.5 exp -8 0.5 exp" the
    // first call succeeds and leaves 0.353553385, and the second puts its operands -8 and 0.5 back
    // above it. Without `bind` the command is the plain name, "div", and not the operator's form
    // "--div--".
    static const ErrorCase cases[] = {
        {"1 (a) add", "typecheck", "add", "1 (a)"},
        {"nosuchname", "undefined", "nosuchname", ""},
        {"[1 2 3] 3 get", "rangecheck", "get", "[1 2 3] 3"},
        {"[1 2 3] -1 get", "rangecheck", "get", "[1 2 3] -1"},
        {"1 0 div", "undefinedresult", "div", "1 0"},
        {"pop", "stackunderflow", "pop", ""},
        {"1 2 ]", "unmatchedmark", "]", "1 2"},
        {"end", "dictstackunderflow", "end", ""},
        {"1 2 5 1 roll", "stackunderflow", "roll", "1 2 5 1"},
        {"-1 1 roll", "rangecheck", "roll", "-1 1"},
        {"2.5 {} repeat", "typecheck", "repeat", "2.5 {}"},
        {"-1 {} repeat", "rangecheck", "repeat", "-1 {}"},
        {"exit", "invalidexit", "exit", ""},
        {"-1 dict", "rangecheck", "dict", "-1"},
        {"/undefkey load", "undefined", "load", "/undefkey"},
        {"1 (1) lt", "typecheck", "lt", "1 (1)"},
        {"lt", "stackunderflow", "lt", ""},
        {"(abc) 2 (xy) putinterval", "rangecheck", "putinterval", "(abc) 2 (xy)"},
        {"123 (xx) cvs", "rangecheck", "cvs", "123 (xx)"},
        {"1 37 (x) cvrs", "rangecheck", "cvrs", "1 37 (x)"},
        {"(1e300) cvi", "limitcheck", "cvi", "(1e300)"},
        {"( 12 34) cvi", "syntaxerror", "cvi", "( 12 34)"},
        {"true 1 and", "typecheck", "and", "true 1"},
        {"8 -0.5 exp -8 0.5 exp", "undefinedresult", "exp", "0.353553385 -8 0.5"},
        {"1 10 dict begin end end", "dictstackunderflow", "end", "1"},
        {"systemdict readonly pop 5 (x) defineuserobject 7 execuserobject", "rangecheck", "execuserobject", "7"},
        {"(x) executeonly 0 get", "invalidaccess", "get", "(x) 0"},
        {"1 setvmthreshold -2 setvmthreshold", "rangecheck", "setvmthreshold", "-2"},
        {"3 vmreclaim", "rangecheck", "vmreclaim", "3"},
        {"<< /AccurateScreens 1 >> setuserparams", "typecheck", "setuserparams", "-dict-"},
        {"<< /DOZIgnorePageGroupSpace 1 >> setuserparams", "typecheck", "setuserparams", "-dict-"},
        {"<< /BlackOverprint /Other >> setuserparams", "typecheck", "setuserparams", "-dict-"},
        {"<< /AccurateScreensDetails << /OversampleScreens 33 >> >> setuserparams", "rangecheck", "setuserparams", "-dict-"},
        {"<< /AccurateScreensDetails << /Offset45 /x >> >> setuserparams", "typecheck", "setuserparams", "-dict-"},
        {"<< /MaxTransparencyImageResolution -1 >> setuserparams", "rangecheck", "setuserparams", "-dict-"},
        {"statusdict /jobname 5 put", "typecheck", "put", "-dict- /jobname 5"},
    };
    // The row count is written out because the macro above calls the other helper.
    checkErrors(cases, sizeof cases / sizeof cases[0]);
}

// The rules of the composite operators beyond their plain uses: reals that
// must shrink to fit, radix rounding and widths, user objects, bound procedures.
TEST_F(LanguageTest, CompositeOperatorRules) {
    // A real is shortened until it fits its string: eight characters hold 1.23e+20, and four hold
    // 3.14. For base 16 the value 1e10 is 2540BE400 in hexadecimal, and its low 32 bits are
    // 540BE400. The radix 16.4 is rounded to 16, and -7.9 is cut to -7, which needs all 32 binary
    // digits.
    static const Case cases[] = {
        {"1 2 2 packedarray dup wcheck exch length", "false 2"},
        {"1.23456789e20 (xxxxxxxx) cvs", "(1.23e+20)"},
        {"-1.5e30 (xxxxxxxx) cvs", "(-1.5e+30)"},
        {"3.14159265 (xxxx) cvs", "(3.14)"},
        {"true (xxxx) cvs /abc (xxx) cvs (ab) (xxx) cvs", "(true) (abc) (ab)"},
        // Reals truncated toward zero, their low 32 bits in the compatibility mode the job starts in.
        {"255 16.4 (xx) cvrs 0 16 (x) cvrs 1e10 16 (xxxxxxxxxxxx) cvrs", "(FF) (0) (540BE400)"},
        {"-7.9 2 (xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx) cvrs length", "32"},
        {"1 2 3 2 copy", "1 2 3 2 3"},
        {"(abc) (xyz) search", "(abc) false"},
        {"(abcab) (ab) search", "(cab) (ab) () true"},
        {"{1 add /x foo} bind dup 0 get exch dup 3 get xcheck exch 2 get xcheck", "1 true false"},
        {"{1 add} bind dup 0 5 put dup 0 get exch xcheck", "5 true"},
        {"{1 /a b} bind aload pop xcheck", "1 /a true"},
        {"/d 1 dict def d (k) 5 put d /k get", "5"},
        {"systemdict readonly pop 2 (x) defineuserobject 2 undefineuserobject userdict /UserObjects get 2 get", "null"},
        {"systemdict readonly pop 1 {7} defineuserobject 1 execuserobject", "7"},
    };
    CHECK_CASES(cases);
    // The range errors come from the bounds of the target: a string element takes 0 to 255, so 256
    // is refused, and two elements stored from index 1 would need a length of 3 where the array
    // has 2.
    static const ErrorCase errors[] = {
        {"currentfile 0 get", "typecheck", "get", "-file- 0"},
        {"(abc) 0 256 put", "rangecheck", "put", "(abc) 0 256"},
        {"(abc) 0 (x) put", "typecheck", "put", "(abc) 0 (x)"},
        {"5 dict noaccess length", "invalidaccess", "length", "-dict-"},
        {"1 -1 copy", "rangecheck", "copy", "1 -1"},
        {"(a) 10 (xx) cvrs", "typecheck", "cvrs", "(a) 10 (xx)"},
        {"255 (a) (xx) cvrs", "typecheck", "cvrs", "255 (a) (xx)"},
        {"systemdict readonly pop -1 (x) defineuserobject", "rangecheck", "defineuserobject", "-1 (x)"},
        {"systemdict readonly pop 1000 undefineuserobject", "rangecheck", "undefineuserobject", "1000"},
        {"null 1 get", "typecheck", "get", "null 1"},
        {"<< >> null get", "typecheck", "get", "-dict- null"},
        {"[1 2] 1 [3 4] putinterval", "rangecheck", "putinterval", "[1 2] 1 [3 4]"},
        {"[1 2] 0 (ab) putinterval", "typecheck", "putinterval", "[1 2] 0 (ab)"},
    };
    checkErrors(errors, sizeof errors / sizeof errors[0]);
    // User objects are refused while systemdict is still writable; without a table there is nothing to run.
    vmtest::Job fresh;
    // A second job is used because rows run earlier have already made systemdict read-only in the
    // shared one, and that cannot be seen undone here.
    fresh.run("1 (x) defineuserobject");
    EXPECT_EQ(fresh.errorEntry("errorname"), "/undefined");
    EXPECT_EQ(fresh.stack(), "1 (x)");
    fresh.clearStack();
    // No user object has been defined in this job, so the error is undefined. The shared job has a
    // table by the time the error rows run, and there an index past its end is a rangecheck.
    fresh.run("systemdict readonly pop 0 execuserobject");
    EXPECT_EQ(fresh.errorEntry("errorname"), "/undefined");
    EXPECT_EQ(fresh.errorEntry("command"), "execuserobject");
    EXPECT_EQ(fresh.stack(), "0");
}

// The rules of the stack, type, attribute, conversion and comparison operators.
TEST_F(LanguageTest, StackTypeAndAttributeRules) {
    // In the row with `counttomark` the stack goes from mark 1 2 2 to 2 mark 1 2 by "4 1 roll",
    // and `cleartomark` then leaves the count alone. The failed `cvi` of a 300-byte string leaves
    // that string as its operand, so its length can still be read under the true of `stopped`.
    static const Case cases[] = {
        {"1 2 3 1 index", "1 2 3 2"},
        {"[1 2] cvx dup xcheck exch type", "true arraytype"},
        {"{ 300 string cvi } stopped exch length $error /errorname get", "true 300 /syntaxerror"},
        {"/add load cvlit xcheck null xcheck null cvx xcheck 1.5 cvx xcheck", "false false true false"},
        {"1 1 packedarray executeonly rcheck", "false"},
        {"(x) rcheck (x) executeonly wcheck", "true false"},
        {"(x) cvx cvn xcheck (ab) cvn", "true /ab"},
        {"(   12   ) cvi (3.7) cvi (-3.7) cvi (16#10) cvi", "12 3 -3 16"},
        {"(12 34) cvr", "1234.0"},
        {"1 1.0 eq /abc (abc) eq (a) /a eq /abc (abd) lt", "true true true true"},
        {"1 2.5 lt 2147483647 -2147483648 gt 2 2 le 2 2 ge", "true true true true"},
        {"1.6 3 and true not 5 not", "2 false -6"},
        {"true setpacking currentpacking false setpacking currentpacking", "true false"},
        {"5 refcnt null refcnt (abc) refcnt", "true false 0"},
        {"1 dict checkpassword 5 checkjobpassword", "true true"},
        {"mark 1 2 counttomark 4 1 roll cleartomark", "2"},
        {"<< 1 2 cleartomark count", "0"},
    };
    CHECK_CASES(cases);
    // Access can be narrowed and not widened: `readonly` after `noaccess` and `executeonly` after
    // `readonly` are both an invalidaccess. Objects that have no such attribute, such as 5 or /x,
    // give a typecheck instead.
    static const ErrorCase errors[] = {
        {"1 -1 index", "rangecheck", "index", "1 -1"},
        {"1 5 index", "stackunderflow", "index", "1 5"},
        {"5 readonly", "typecheck", "readonly", "5"},
        {"/x readonly", "typecheck", "readonly", "/x"},
        {"(x) noaccess readonly", "invalidaccess", "readonly", "(x)"},
        {"5 executeonly", "typecheck", "executeonly", "5"},
        {"save noaccess", "invalidaccess", "noaccess", "-save-"},
        {"1 dict executeonly", "typecheck", "executeonly", "-dict-"},
        {"(x) readonly executeonly", "invalidaccess", "executeonly", "(x)"},
        {"systemdict noaccess", "invalidaccess", "noaccess", "-dict-"},
        {"5 rcheck", "typecheck", "rcheck", "5"},
        {"(abc) cvi", "typecheck", "cvi", "(abc)"},
        {"1.5 not", "typecheck", "not", "1.5"},
        {"1 setpacking", "typecheck", "setpacking", "1"},
        {"(a) 1 lt", "typecheck", "lt", "(a) 1"},
        {"ramsize", "undefined", "ramsize", ""},
    };
    checkErrors(errors, sizeof errors / sizeof errors[0]);
}

TEST_F(LanguageTest, AnErrorCaughtByTheJobsOwnStoppedIsNotReported) {
    // The last check wants no message at all, so text left by an earlier test has to go first.
    job->messages.clear();
    job->run("{exit} stopped");
    EXPECT_EQ(job->stack(), "true");
    EXPECT_EQ(job->errorEntry("errorname"), "/invalidexit");
    // Nothing reported this error, so the flag is still up, although $error was filled in as
    // usual.
    EXPECT_EQ(job->errorEntry("newerror"), "true");
    EXPECT_EQ(job->messages, "");
    job->clearStack();
    // Lowers the flag by hand, so the shared job does not carry an unreported error into the next
    // test.
    job->run("$error /newerror false put");
}

TEST_F(LanguageTest, StopUnwindsFramesToTheStoppedContext) {
    // The loop pushes its counter each round and the body keeps it, so the stop at 3 leaves 1 2 3,
    // and `stopped` adds true.
    job->run("{ 1 1 10 { dup 3 eq {stop} if } for } stopped");
    EXPECT_EQ(job->stack(), "1 2 3 true");
    job->clearStack();
    // Taken between runs, this depth is what `countexecstack` must give at the outer level of the
    // next snippet.
    const int depth = job->ctx->execDepth;
    // The stop happens three `exec` levels deep. Any frame not removed on the way out would make
    // the final count larger than the depth taken before.
    job->run("{ {{{ 1 2 3 stop }exec}exec}exec } stopped pop countexecstack");
    EXPECT_EQ(vmIntOf(*job->ctx->top), depth) << "frames left behind";
    job->clearStack();
}

TEST_F(LanguageTest, TailCallsReuseTheirFrame) {
    // Each procedure's last element calls the next: the stack does not deepen.
    std::string code = "/p0 { countexecstack } def\n";
    // Builds a chain in which p300 calls p299 and so on down to p0, which pushes the depth it
    // sees. The call is the last element of its procedure, and that is what allows the frame to be
    // reused.
    for (int i = 1; i <= 300; ++i) code += "/p" + std::to_string(i) + " { 1 pop p" + std::to_string(i - 1) + " } def\n";
    job->run(code);
    // Subtracts the depth at the outer level from the depth seen in p0. With a new frame for each
    // call the difference would be about 300.
    job->run("p300 countexecstack sub");
    // The top value is read next, so the test must end here if the stack does not hold exactly the
    // difference.
    ASSERT_EQ(vmStackCount(job->ctx), 1);
    EXPECT_LE(vmIntOf(*job->ctx->top), 2);
    job->clearStack();
}

// Bound procedures of one to ten elements, alone and as the body of a loop:
// each element runs once and in order, and an error at the last one names
// that operator with the operands before it left in place.
TEST_F(LanguageTest, ShortBoundProceduresRunEachElementOnce) {
    // k is the number of elements in the first procedure: k - 1 numbers and the operator.
    for (int k = 2; k <= 10; ++k) {
        std::string body, expect;
        for (int i = 1; i < k; ++i) {
            body += std::to_string(i) + " ";
            expect += std::to_string(i) + " ";
        }
        job->clearStack();
        job->run("{ " + body + "pop } bind exec");
        // For k = 4 the procedure is { 1 2 3 pop }: three numbers pushed and one removed leave 2.
        // An element skipped or run twice changes this count.
        EXPECT_EQ(vmStackCount(job->ctx), k - 2) << k;
        job->clearStack();
        // The loop runs for 0, 1 and 2, and each round drops the counter and adds k - 1 numbers.
        // "count 1 roll" reorders the stack without changing its size. For k = 4 that is nine
        // numbers, and the closing `count` pushes 9 as the tenth entry.
        job->run("0 1 2 { pop " + body + "count 1 roll } bind for count");
        EXPECT_EQ(vmStackCount(job->ctx), 3 * (k - 1) + 1) << k;
        EXPECT_EQ(vmIntOf(*job->ctx->top), 3 * (k - 1)) << k;
        job->clearStack();
        job->run("{ " + body + "0 div } bind stopped");
        EXPECT_EQ(job->errorEntry("errorname"), "/undefinedresult") << k;
        // The bound procedure holds the operator itself and no longer its name, so the command
        // prints as --div--.
        EXPECT_EQ(job->errorEntry("command"), "--div--") << k;
        // The k - 1 numbers, the 0 and the true from `stopped` make k + 1 entries; for k = 4 these
        // are 1 2 3 0 true.
        EXPECT_EQ(vmStackCount(job->ctx), k + 1) << k;
    }
    job->clearStack();
}

TEST_F(LanguageTest, OperandStackOverflowIsPackagedIntoAnArray) {
    // A small limit lets a loop of 600 pushes run over it.
    job->run("<< /MaxOpStack 500 >> setuserparams");
    job->clearStack();
    job->run("{ 1 1 600 { } for } stopped");
    // The handler saw one array of the former 500 operands and the culprit.
    EXPECT_EQ(job->errorEntry("errorname"), "/stackoverflow");
    // Both this check and the type check below must hold before the first operand is read as an
    // array.
    ASSERT_EQ(vmStackCount(job->ctx), 2);
    const VmValue a = job->ctx->base[0];
    ASSERT_TRUE(vmIsType(a, VT_ARRAY));
    // The length equals the limit set above, so no operand was lost when the stack was packed into
    // the array.
    EXPECT_EQ(vmObj(a)->length, 500);
    job->clearStack();
    job->run("<< /MaxOpStack 0 >> setuserparams");
}

// 0 bounds the stacks at the depth currentuserparams reports for it: a job
// pushing forever ends in its overflow error instead of taking all memory.
TEST_F(LanguageTest, StacksWithoutALimitOverflowAtTheReportedDepth) {
    job->clearStack();
    // With an increment of 0 the loop never ends by itself and keeps pushing, so the overflow is
    // its sole way out.
    job->run("<< /MaxOpStack 0 >> setuserparams { 0 0 0 4 for } stopped");
    EXPECT_EQ(job->errorEntry("errorname"), "/stackoverflow");
    ASSERT_EQ(vmStackCount(job->ctx), 2);  // the former operands and the culprit
    ASSERT_TRUE(vmIsType(job->ctx->base[0], VT_ARRAY));
    // This is the same 65536 that the defaults table lists for MaxOpStack.
    EXPECT_EQ(vmObj(job->ctx->base[0])->length, 65536);
    job->clearStack();
    // The loop begins dictionaries and never ends one. After the overflow the stack is cut back to
    // the three permanent dictionaries, and that is the count checked below.
    job->run("<< /MaxDictStack 0 >> setuserparams { { 1 dict begin } bind loop } stopped countdictstack");
    EXPECT_EQ(job->errorEntry("errorname"), "/dictstackoverflow");
    EXPECT_EQ(vmIntOf(*job->ctx->top), 3);
    job->clearStack();
    // The "1 pop" after the recursive call matters: as the last element, the call would reuse its
    // frame and the recursion would never fill the execution stack.
    job->run("<< /MaxExecStack 0 >> setuserparams /r { r 1 pop } def { r } stopped");
    EXPECT_EQ(job->errorEntry("errorname"), "/execstackoverflow");
    job->clearStack();
    // The execution stack goes back to its default of 1024 and not to 0, since the defaults table
    // lists that value.
    job->run("<< /MaxExecStack 1024 >> setuserparams");
}

// Asking for room the stack has is answered without growing it: callers
// that ask before every push would otherwise reach the bound at once.
TEST_F(LanguageTest, GrowingTheOperandStackWithRoomLeftKeepsItsSize) {
    job->clearStack();
    const uint32_t capacity = job->ctx->capacity;
    // The requests below ask for two entries on an empty stack, so the stack must have more room
    // than that for the test to mean anything.
    ASSERT_GT(capacity, 2u);
    // A result of 1 means the room is there. If each call enlarged the stack, a thousand calls
    // would show it in the capacity.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(vmGrowOperandStack(job->ctx, 2), 1);
    EXPECT_EQ(job->ctx->capacity, capacity);
    // Raises the limit above the present capacity, so that the request below is allowed to grow
    // the stack.
    job->run("<< /MaxOpStack 200000 >> setuserparams");
    job->clearStack();
    // One entry more than the whole capacity cannot fit even on an empty stack, so here the stack
    // has to grow.
    EXPECT_EQ(vmGrowOperandStack(job->ctx, capacity + 1), 1);
    EXPECT_GT(job->ctx->capacity, capacity);
    job->run("<< /MaxOpStack 0 >> setuserparams");
}

TEST_F(LanguageTest, DictionaryStackOverflowLeavesThree) {
    // Three dictionaries are there from the start, so thirty more cannot fit under a limit of 20
    // and the loop fails before its end.
    job->run("<< /MaxDictStack 20 >> setuserparams { 30 { 1 dict begin } repeat } stopped countdictstack");
    EXPECT_EQ(job->errorEntry("errorname"), "/dictstackoverflow");
    EXPECT_EQ(vmIntOf(*job->ctx->top), 3);
    job->clearStack();
    job->run("<< /MaxDictStack 0 >> setuserparams");
}

TEST_F(LanguageTest, ExecStackOverflowRecovers) {
    // As in the test without a limit, the elements after the call keep the frames from being
    // reused, so 250 levels are soon used up.
    job->run("<< /MaxExecStack 250 >> setuserparams /r { r 1 pop } def { r } stopped");
    EXPECT_EQ(job->errorEntry("errorname"), "/execstackoverflow");
    EXPECT_TRUE(job->alive());
    job->clearStack();
    // The limit goes back first, and a plain addition then shows that the interpreter still works
    // after the overflow.
    job->run("<< /MaxExecStack 1024 >> setuserparams 1 2 add");
    EXPECT_EQ(job->stack(), "3");
    job->clearStack();
}

TEST_F(LanguageTest, ErrorInsideExecOfALiteralRestoresTheOperandStack) {
    // The procedure was taken by `exec` and does not come back; the operands of the failing `add`
    // do.
    job->run("{ 1 (x) add } exec");
    EXPECT_EQ(job->stack(), "1 (x)");
    job->clearStack();
}

}  // namespace

namespace {

// The array form of copy checks everything before it stores: a failure of any
// allocation (the subarray among them) leaves array2 as it was.
TEST(ArrayCopy, FailuresLeaveTheTargetUnchanged) {
    Job job;
    // The array g is made while global allocation is on, and a1 and a2 are local. The switch back
    // to local comes before `def`, so g is the one global array in the test.
    job.run("/a1 [7 8] def /a2 [0 0 0] def /g true setglobal [0 0] false setglobal def");
    // Refused copies keep both operands and add the error name. In the overlap rows, copying
    // places 0 and 1 of [1 2 3] to places 1 and 2 must give [1 1 2]; a copy that read its own
    // stores would give [1 1 1]. A local dictionary may not be stored in the global array.
    const struct {
        const char* code;
        const char* stack;
    } cases[] = {
        {"[] a2 copy length a2", "0 [0 0 0]"},
        {"a1 [1 2] copy", "[7 8]"},
        {"a1 [1] copy", "[7 8] [1] /rangecheck"},
        {"a1 [0 0 0] copy length", "2"},
        {"a1 [1 2] readonly copy", "[7 8] [1 2] /invalidaccess"},
        {"[1 dict] g copy", "[-dict-] [0 0] /invalidaccess"},
        // Two views of one array: the elements read are those before the copy.
        {"/s [1 2 3] def s 0 2 getinterval s 1 2 getinterval copy pop s", "[1 1 2]"},
        {"/s [1 2 3] def s 1 2 getinterval s 0 2 getinterval copy pop s", "[2 3 3]"},
    };
    for (const auto& c : cases) {
        job.clearStack();
        job.messages.clear();
        // A row that succeeds gets false from `stopped`, which `if` consumes, so just the result
        // stays. A failing row gets true, and the error name is pushed above the restored
        // operands.
        job.run("{" + std::string(c.code) + "} stopped {$error /errorname get} if");
        EXPECT_EQ(job.stack(), c.stack) << c.code;
    }
    job.clearStack();
    job.run("g 0 get g 1 get");
    EXPECT_EQ(job.stack(), "0 0");  // the refused global copy stored nothing
    int failures = 0;
    // The step moves the failing allocation further along with each round, until the copy gets all
    // the memory it asks for.
    for (int step = 0; step < 10; ++step) {
        job.clearStack();
        // The operands are pushed before the failure is armed, so that running this snippet does
        // not use up the allowance.
        job.run("a1 a2");
        gMemFailAfter = step;
        const int e = arrayCopyInto(job.ctx);
        // Switched off at once, because the snippets and checks that follow allocate memory too.
        gMemFailAfter = -1;
        // Leaving here keeps the result of the successful copy on the stack for the check after
        // the loop.
        if (e == 0) break;
        EXPECT_EQ(e, E_VMerror);
        ++failures;
        job.clearStack();
        job.run("a2");
        EXPECT_EQ(job.stack(), "[0 0 0]") << step;
    }
    // Without a single failure the loop would have proved nothing about the target staying
    // unchanged. If no round had succeeded, the next check would find [0 0 0] on the stack instead
    // of [7 8].
    EXPECT_GE(failures, 1);
    EXPECT_EQ(job.stack(), "[7 8]");
    job.clearStack();
    job.run("a2");
    // Two elements were stored, and the third place of the longer target keeps its 0.
    EXPECT_EQ(job.stack(), "[7 8 0]");
    job.clearStack();
}

}  // namespace

namespace {

// A compiled target (a bound procedure) holds its values in boxes: with
// room for one box only, copying two values fails and leaves every element
// of the target as it was; with room, the copy goes through.
TEST(ArrayCopy, ACompiledTargetIsUnchangedWhenItsBoxesCannotBeMade) {
    vmtest::JobOptions options;
    options.setup = [](VmConfig* c) {
        // Sets the reserved size to 64 << 20, which is 67108864, so that the loop below can use up
        // the pools in reasonable time.
        c->memoryReserveHook = [](int64_t* size, void*, void*, void*) { *size = 64ll << 20; };
    };
    Job job(options);
    // The target p and the source a1 both have four elements, so the copy fits exactly. Reading
    // the first three elements of p confirms what it held before the copy.
    job.run("/p {0 add 0 add} bind def /a1 [7 (x) 8 /add load] def /p load 0 get /p load 1 get /p load 2 get");
    ASSERT_EQ(job.stack(), "0 --add-- 0");
    job.clearStack();
    // Every box the pools can give, then one given back.
    std::vector<VmValue> held;
    // Boxes are made until the call returns a code instead of a box, which is the sign that none
    // is left. They are kept in `held`, since they must be released again later.
    for (;;) {
        const VmValue box = vmMakeElementBox(job.ctx, VM_NULL, 0);
        if (vmIsCode(box)) break;
        held.push_back(box);
        // Ends the test if the pools never run out, so the loop cannot go on without end.
        ASSERT_LT(held.size(), size_t(64) << 20) << "the pools never ran out";
    }
    ASSERT_FALSE(held.empty());
    // Gives back one box. The copy can then make its first box but not its second, so it fails
    // halfway through its preparations and not at the start.
    objRelease(job.ctx, held.back());
    held.pop_back();
    job.run("a1 /p load");
    EXPECT_EQ(arrayCopyInto(job.ctx), E_VMerror);
    // The remaining boxes must go back before the next snippets and the second copy, which need
    // room of their own.
    for (const VmValue v : held) objRelease(job.ctx, v);
    held.clear();
    job.clearStack();
    job.run("/p load aload pop");
    // The failed copy had one box in hand, yet no element of p has changed.
    EXPECT_EQ(job.stack(), "0 --add-- 0 --add--");
    job.clearStack();
    // The same copy now succeeds and p holds the four values of a1, which shows that the failure
    // above came from the lack of room alone.
    job.run("a1 /p load copy pop /p load aload pop");
    EXPECT_EQ(job.stack(), "7 (x) 8 --add--");
    job.clearStack();
}

}  // namespace
