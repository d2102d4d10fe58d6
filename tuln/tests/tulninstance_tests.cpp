// Interpreter instances: jobs started, fed PostScript, ended and rebooted;
// owning threads; interpreter errors as SDK errors; the stream-backed
// devices seen from PostScript; the host hooks' tables.
#include <lcms2.h>

#include <thread>

#include "domcolorspace.h"
#include "jpxfixtures.h"
#include "kpltempstore.h"
#include "domadapter.h"
#include "dompassthrough.h"
#include "kplfs.h"
#include "pdfoutputtext.h"
#include "tulndomtempfiles.h"
#include "tulninstanceimpl.h"
#include "tulntest.h"
#include "vmcore.h"
#include "vmembed.h"
#include "vmprivate.h"

namespace KPL::test {
namespace {

// Each test gets its own interpreter instance on the session that session() gives, and drives it
// through one cycle: begin a job, send PostScript, look at what is left, end the job. Results are
// read straight off the operand stack through the VmContext, since sendPostScript hands nothing
// back and leaves its operands in place for the next snippet of the same job. Expected failures go
// through errorCodeOf, which turns the thrown SDK error into a code to compare.
class InstanceTest : public BridgeTest {
protected:
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(session());

    // The top of the operand stack as an integer (INT32_MIN when it is none).
    int32_t topInt() {
        // The count is tested before the top is dereferenced, so an empty stack gives INT32_MIN
        // and a failed comparison instead of a bad read. A boolean on top gives INT32_MIN too,
        // which is why the snippets in these tests turn booleans into 1 or 0 first.
        VmContext* ctx = instance->getInterpreterContext();
        if (vmStackCount(ctx) < 1 || !vmIsInt(*ctx->top)) return INT32_MIN;
        return vmIntOf(*ctx->top);
    }
    // Operands on the stack of the current job. A depth of 0 after an SDK call shows that the call
    // cleaned up everything it pushed.
    int64_t depth() { return vmStackCount(instance->getInterpreterContext()); }
};

TEST_F(InstanceTest, JobsRunPostScriptAndEachJobStartsAfresh) {
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
    instance->beginDecompressionJob(nullptr);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eDecompress);
    // The definition and the sum are both left behind on purpose: 40 + 2 stays on the stack as 42
    // and /kept stays in the dictionary, so the second job can show that neither survives.
    instance->sendPostScript("/kept 40 def kept 2 add\n");
    EXPECT_EQ(topInt(), 42);
    // A refused begin leaves the running job alone, as the endJob that follows still succeeds.
    // Ending when nothing runs is refused with the same code.
    EXPECT_EQ(errorCodeOf([&] { instance->beginDecompressionJob(nullptr); }), KPL_ERR_UNDEFINED);
    instance->endJob();
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
    EXPECT_EQ(errorCodeOf([&] { instance->endJob(); }), KPL_ERR_UNDEFINED);

    // The next job reboots the context: the definition is gone.
    instance->beginDecompressionJob(nullptr);
    // The 42 of the first job was not popped before endJob, so an empty stack here is the work of
    // the new job's start.
    EXPECT_EQ(depth(), 0);
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { instance->sendPostScript("kept\n"); }, &text), KPL_ERR_INTERNAL_RIP);
    EXPECT_NE(text.find("PS undefined error:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("undefined"), std::string::npos);
    // 2 is the number errorCodeForName gives for "undefined". It has to be read before the job
    // ends: by the check after endJob the code is back to 0.
    EXPECT_EQ(instance->getErrorCode(), 2u);
    // The job goes on after a failed snippet.
    instance->sendPostScript("6 7 mul\n");
    EXPECT_EQ(topInt(), 42);
    instance->endJob();
    EXPECT_EQ(instance->getErrorCode(), 0u);
}

// The SDK runs the interpreter in multi-context mode, which holds the second
// switch of the start-up record on whatever the record gave.
TEST_F(InstanceTest, TheProcessRunsInMultiContextModeWithTheSecondSwitchOn) {
    EXPECT_EQ(vmProcess().params.multiContext, 1);
    EXPECT_EQ(vmProcess().params.switch2, 1);
}

TEST_F(InstanceTest, AStartedInstanceHasTheStartUpLibraryAndTheROMs) {
    // The first round looks at the context as the instance first started it, the second at the one
    // rebooted for a later job. Set-up done in the first start alone would pass round 0 and fail
    // round 1.
    for (int job = 0; job < 2; ++job) {  // started, then rebooted
        instance->beginDecompressionJob(nullptr);
        std::string why;
        // The code errorCodeOf returns is dropped because a failed snippet shows up in topInt,
        // with its text in why. The pops in the snippet clear what a successful lookup pushes
        // besides its boolean: two values for resourcestatus, four for status. Left there, they
        // would sit on top of the counter and the next add would count on the wrong number.
        errorCodeOf([&] { instance->sendPostScript(
            "0 systemdict /categorydict known { 1 add } if "
            "/Identity-H /CMap resourcestatus { pop pop 1 add } if "
            "/WinAnsiEncoding findencoding 128 get /Euro eq { 1 add } if "
            "(%lib%init.ps) status { pop pop pop pop 1 add } if\n"); }, &why);
        // The counter starts at 0 and gains 1 for the category dictionary, the CMap resource, the
        // Euro at code 128 and the start-up file, so 4 means that all of them were found. A
        // smaller number does not tell which one is missing.
        EXPECT_EQ(topInt(), 4) << job << why;
        instance->endJob();
    }
}


TEST_F(InstanceTest, AStartedInstanceHasTheDomAdapterOperators) {
    for (int job = 0; job < 2; ++job) {  // started, then rebooted
        instance->beginDecompressionJob(nullptr);
        std::string why;
        errorCodeOf([&] { instance->sendPostScript(
            "0 [/OrvoDOMPage /OrvoDOMPaintNode /OrvoDOMGetPageSize /OrvoDOMLookupGlyph /OrvoDOMGetGlyphMetrics "
            "/OrvoDOMGetGlyphColoredFlag /OrvoDOMGetFonts /OrvoDOMFindBase35Font /MRQEmulateFont "
            "/setoverprintandmode] { systemdict exch known { 1 add } if } forall\n"); }, &why);
        // forall pushes one name at a time above the counter; exch puts systemdict below the name
        // as known expects, and each hit adds 1. The array has ten names, so adding an operator to
        // it means raising this number as well.
        EXPECT_EQ(topInt(), 10) << job << why;
        instance->endJob();
    }
}

// The Unicode CMap loader is the PDF output job's alone; a rebooted context
// of another kind goes without it again.
TEST_F(InstanceTest, OnlyThePdfOutputJobHasTheUnicodeCMapLoader) {
    // The probe leaves 1 or 0 instead of the boolean from known, because topInt reads integers
    // alone.
    const char* probe = "systemdict /OrvoEnsureUnicodeCIDMapsLoaded known { 1 } { 0 } ifelse\n";
    const struct {
        CTulnInstance::EJobState job;
        int32_t expected;
    } kCases[] = {{CTulnInstance::eDecompress, 0}, {CTulnInstance::ePDFOutput, 1},
                  {CTulnInstance::eDecompress, 0}};
    // The order of the cases matters: the decompression job after the PDF output job is the one
    // that shows the loader leaving the context again. All three must therefore run on the same
    // instance.
    for (const auto& c : kCases) {
        std::string why;
        if (c.job == CTulnInstance::ePDFOutput) {
            shared_ptr<IRAInputStream> reader;
            shared_ptr<IOutputStream> out;
            // A PDF output job needs a stream to write to, unlike the decompression job, which
            // starts here with a null monitor and nothing else. The temporary stream merely fills
            // that place: what the job writes is not read back.
            session()->getTempStore()->createTempStreams(reader, out);
            PDFOutputJobOptions o;
            o.jpegQuality = 3;
            ASSERT_EQ(errorCodeOf([&] { instance->beginPDFOutputJob(o, out); }, &why), 0) << why;
        } else {
            ASSERT_EQ(errorCodeOf([&] { instance->beginDecompressionJob(nullptr); }, &why), 0) << why;
        }
        EXPECT_EQ(errorCodeOf([&] { instance->sendPostScript(probe); }, &why), 0) << why;
        EXPECT_EQ(topInt(), c.expected) << int(c.job) << why;
        // Takes the probe's answer off again, which also shows that the job still accepts
        // PostScript after the check.
        EXPECT_EQ(errorCodeOf([&] { instance->sendPostScript("pop\n"); }, &why), 0) << why;
        EXPECT_EQ(errorCodeOf([&] { instance->endJob(); }, &why), 0) << why;
    }
}

// The start-up's graphics state has the device's default halftone (the
// process inks at their usual angles), which a job's own screen replaces.
TEST_F(InstanceTest, AStartedJobHasTheDefaultHalftone) {
    instance->beginDecompressionJob(nullptr);
    std::string why;
    // currentscreen of a type 5 halftone: 60 0 and the dictionary.
    errorCodeOf([&] { instance->sendPostScript(
        "currentscreen /HalftoneType get 5 eq 3 1 roll 0 eq exch 60 eq and and "
        "currenthalftone dup /HalftoneName get /Default eq exch dup /Cyan get /Angle get 15 eq exch /Default get "
        "dup /Frequency get 60 eq exch dup /Angle get 45 eq exch /SpotFunction get /defaultspot load eq "
        "and and and and and { 1 } { 0 } ifelse\n"); }, &why);
    // Six booleans meet in the five ands: the currentscreen triple, the halftone's name, Cyan's
    // angle of 15, and the frequency, angle and spot function of the /Default entry. One mismatch
    // turns the answer into 0. The first is made by rolling the type test below 60 and 0 before
    // those are compared.
    EXPECT_EQ(topInt(), 1) << why;
    // The leading pop removes the 1 of the first check. The new screen is then read back in two
    // ways: currentscreen must give 30 and 15 once its procedure is popped, and currenthalftone
    // must show a frequency of 30. A screen stored in one place but not the other would give 0.
    errorCodeOf([&] { instance->sendPostScript(
        "pop 30 15 {dup mul exch dup mul add 1 exch sub} setscreen currentscreen pop 15 eq exch 30 eq and "
        "currenthalftone /Frequency get 30 eq and { 1 } { 0 } ifelse\n"); }, &why);
    EXPECT_EQ(topInt(), 1) << why;
    instance->endJob();
}

TEST_F(InstanceTest, DecompressRunsTheFilterChainIntoATemporaryObject) {
    std::string data;
    // 5000 bytes that repeat every seven letters, so the whole output can be compared and a lost
    // or doubled block would show in the length or in the sequence.
    for (int i = 0; i < 5000; ++i) data += char('a' + i % 7);
    const std::string z = zlibCompress(data);
    CKPLVector<KPLSysString, 1> names, params;
    // The filters are listed in the order of decoding: the data were deflated first and then
    // written as hex, so the hex layer comes off first. names and params run in parallel, and an
    // empty string stands for a filter without parameters.
    names.push_back("/ASCIIHexDecode");
    params.push_back("");
    names.push_back("/FlateDecode");
    params.push_back("<< >>");
    std::string hex;
    for (unsigned char c : z) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    // The end mark of ASCIIHexDecode data. It stops the hex filter where the deflated bytes end.
    hex += ">";
    // Outside the job, and with bad arguments, nothing is decoded.
    EXPECT_EQ(errorCodeOf([&] { instance->decompress(names, params, memoryStream(hex), 5000); }), KPL_ERR_UNDEFINED);
    instance->beginDecompressionJob(nullptr);
    // An expected size of 0 and an empty filter chain are both refused as bad arguments once a job
    // runs. The same call with good arguments before the job gave KPL_ERR_UNDEFINED, so callers
    // can tell a wrong state from wrong input.
    EXPECT_EQ(errorCodeOf([&] { instance->decompress(names, params, memoryStream(hex), 0); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { instance->decompress({}, {}, memoryStream(hex), 10); }), KPL_ERR_BAD_ARGUMENTS);
    // The second round repeats the request inside the same job. It would fail if the first had
    // left its input bound in a way that clashes, a file open or an operand on the stack.
    for (int round = 0; round < 2; ++round) {
        shared_ptr<IKPLTempStoreObject> out = instance->decompress(names, params, memoryStream(hex), 5000);
        ASSERT_TRUE(out);
        EXPECT_EQ(readAll(out->createReader()), data);
        EXPECT_EQ(depth(), 0);
        // Both files went with the operand stack: nothing of the request stays open.
        EXPECT_EQ(instance->getKPLFS()->openFileCount(), 0u);
    }
    // Damage after the data: enough decoded counts, too little fails with 11.
    std::string damaged = z.substr(0, z.size() - 4) + "\xff\xff\xff\xff";
    CKPLVector<KPLSysString, 1> flate, none;
    flate.push_back("/FlateDecode");
    EXPECT_EQ(readAll(instance->decompress(flate, none, memoryStream(damaged), 5000)->createReader()), data);
    // Same damaged stream, but 6000 bytes are asked for and 5000 are there, so the error can no
    // longer be passed over.
    EXPECT_EQ(errorCodeOf([&] { instance->decompress(flate, none, memoryStream(damaged), 6000); }), KPL_ERR_IO);
    instance->endJob();
}

TEST_F(InstanceTest, AJobMayRunOnAnotherThreadThanTheLast) {
    // Each worker runs a whole job, from begin to end, on a thread of its own. The instance was
    // created on the main thread, which takes the last job, so it must accept a new owner at every
    // begin.
    for (int round = 0; round < 3; ++round) {
        std::thread worker([&] {
            instance->beginDecompressionJob(nullptr);
            instance->sendPostScript("3 4 add\n");
            EXPECT_EQ(topInt(), 7);
            instance->endJob();
        });
        // Joined before the next round begins, so the instance changes threads between jobs and is
        // not used by two at once.
        worker.join();
    }
    instance->beginDecompressionJob(nullptr);
    instance->sendPostScript("1 1 add\n");
    EXPECT_EQ(topInt(), 2);
    instance->endJob();
}

TEST_F(InstanceTest, InterpreterErrorsBecomeSDKErrors) {
    const struct {
        const char* snippet;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"nosuchname\n", 2, "PS undefined error"},
        {"1 (a) add\n", 7, "PS typecheck error"},
        {"[1] 5 get\n", 6, "PS rangecheck error"},
        {"(%kpl%nosuchfile) run\n", 10, "PS file open error"},
        {"clear pop\n", 1, "General failure"},  // stackunderflow is not one of the named errors
    };
    // A job per snippet, so that operands and error state of one failure cannot colour the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snippet);
        instance->beginDecompressionJob(nullptr);
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { instance->sendPostScript(c.snippet); }, &text), KPL_ERR_INTERNAL_RIP);
        EXPECT_EQ(instance->getErrorCode(), c.code);
        const std::string head = std::string("Internal RIP error: ") + c.text + ":\n";
        // Just the head of the message is compared, since the interpreter's own log follows it.
        // For the first case the text must start with "Internal RIP error: PS undefined error:"
        // and a line break.
        EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
        // The log went into the error and is empty afterwards.
        EXPECT_EQ(instance->getMessageLog(), "");
        instance->endJob();
    }
    // Checks the name table directly, including codes no snippet above raises. A name outside the
    // table gets 1, the general failure: so do syntaxerror, the empty string and
    // "undefinedresourcex", which shows that a longer name starting with a known one does not
    // match.
    const struct {
        const char* name;
        uint32_t code;
    } names[] = {{"undefined", 2},   {"interrupt", 3},   {"invalidfont", 4},          {"limitcheck", 5},
                 {"rangecheck", 6},  {"typecheck", 7},   {"VMerror", 8},              {"ioerror", 9},
                 {"undefinedfilename", 10},              {"undefinedresource", 11},   {"syntaxerror", 1},
                 {"undefinedresourcex", 1},              {"", 1}};
    for (const auto& n : names) EXPECT_EQ(CTulnInstance::errorCodeForName(n.name), n.code) << n.name;
}

TEST_F(InstanceTest, AnAbortedJobFailsWithJobAborted) {
    auto abort = makeObject<CTestAbort>();
    instance->beginDecompressionJob(makeObject<CTestMonitor>(abort));
    // Sent while the abort flag is still off, so that this snippet completes and the loop below
    // has its variable. The loop has no exit of its own: if the abort did not arrive, the test
    // would hang rather than fail.
    instance->sendPostScript("/n 0 def\n");
    abort->aborted = true;
    // The runtime delivers an interrupt only inside a stopped context besides the
    // job's own; until the start-up library gives the job its own, the snippet
    // makes one and reports what stopped it.
    EXPECT_EQ(errorCodeOf([&] { instance->sendPostScript("{ { /n n 1 add def } loop } stopped { errordict /handleerror get exec } if\n"); }),
              KPL_ERR_JOB_ABORTED);
    // 3 is the code of "interrupt" in the table of errorCodeForName; the SDK error on top of it is
    // KPL_ERR_JOB_ABORTED and not the general KPL_ERR_INTERNAL_RIP.
    EXPECT_EQ(instance->getErrorCode(), 3u);
    instance->endJob();
    // The next job starts without the monitor.
    abort->aborted = false;
    instance->beginDecompressionJob(nullptr);
    instance->sendPostScript("5\n");
    EXPECT_EQ(topInt(), 5);
    instance->endJob();
}

// A monitor that hands out a new abort object on every call.
class CFreshAbortMonitor : public TulnOrvo::IProgressMonitor {
public:
    shared_ptr<TulnOrvo::IProgressTick> getProgressTick() const override { return {}; }
    // Nothing but the returned pointer owns the new object. A job that asked for it and kept a raw
    // pointer would be left with a freed one, so the caller has to hold the shared_ptr for as long
    // as it polls the flag.
    shared_ptr<TulnOrvo::IAbort> getAbort() const override {
        auto a = makeObject<CTestAbort>();
        a->aborted = true;
        return a;
    }
};

TEST_F(InstanceTest, TheAbortObjectIsHeldForTheJob) {
    // The monitor is a temporary as well, with no other owner in the test. The empty loop then
    // polls until the flag, set from the start, ends it.
    instance->beginDecompressionJob(makeObject<CFreshAbortMonitor>());
    EXPECT_EQ(errorCodeOf([&] { instance->sendPostScript("{ {} loop } stopped { errordict /handleerror get exec } if\n"); }),
              KPL_ERR_JOB_ABORTED);
    instance->endJob();
}

TEST_F(InstanceTest, ErrorTextsCarryNoPassword) {
    instance->setPdfPassword("s3cr\xe9t");
    instance->beginDecompressionJob(nullptr);
    // The failing add at the end of the snippet is what produces an error text at all. By then the
    // operands before it are on the stack, so a message that lists operands or quotes the snippet
    // would show the password in one of its forms.
    std::string text;
    // The password travels as a hex string and as text in the same snippet.
    errorCodeOf([&] { instance->sendPostScript("(s3cr\xe9t) <73336372e974> <73336372E974> 1 (x) add\n"); }, &text);
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    // The search is for the first four bytes in hex, whose digits are all decimal, so one search
    // covers the lower-case and the upper-case spelling. It also catches a text in which just the
    // tail was masked.
    EXPECT_EQ(text.find("73336372"), std::string::npos) << text;
    EXPECT_EQ(instance->getMessageLog().find("s3cr"), std::string::npos);
    instance->endJob();
}

TEST_F(InstanceTest, KplFilesFromPostScript) {
    instance->beginDecompressionJob(nullptr);
    CKPLFS* fs = instance->getKPLFS();
    ASSERT_TRUE(fs);
    // A bound stream runs as PostScript, over several buffer fills.
    std::string program = "/sum 0 def\n";
    // The 3000 lines come to about 65 kB, so the program cannot arrive in one small read. A byte
    // lost or repeated where two fills meet would break a line or change the sum, which must be
    // 3000 * 3001 / 2 = 4501500.
    for (int i = 1; i <= 3000; ++i) program += "/sum sum " + std::to_string(i) + " add def\n";
    fs->setStreamForFile(memoryStream(program), "job.ps");
    instance->sendPostScript("(%kpl%job.ps) run sum\n");
    EXPECT_EQ(topInt(), 3000 * 3001 / 2);
    // A file written by the interpreter is read back by the SDK, and the other way round.
    VmContext* ctx = instance->getInterpreterContext();
    // fsOpenFile answers either a file or an error code in the same VmValue, so vmIsCode has to be
    // asked before the value is used as a file.
    const VmValue out = fsOpenFile(ctx, "%kpl%out.bin", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(out));
    ASSERT_EQ(fileWriteString(ctx, out, "(from the interpreter) "), 0);
    ASSERT_EQ(fileWriteString(ctx, out, "length"), 0);
    // Drops the test's reference to the file. No other close or flush stands between the writes
    // and the read back below.
    objRelease(ctx, out);
    IKPLFSFile* back = fs->open("out.bin", KPLFS_READ);
    ASSERT_TRUE(back);
    uint8_t buffer[64];
    const int32_t n = back->read(buffer, sizeof buffer);
    // The file system hands out a raw pointer, and the file goes back to it through close.
    fs->close(back);
    // read may answer a negative number; clamping it to 0 gives an empty string and a plain
    // mismatch instead of a huge size_t length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(n > 0 ? n : 0)), "(from the interpreter) length");
    instance->sendPostScript("(%kpl%out.bin) run\n");
    // The file's text is itself PostScript: a string followed by length. "from the interpreter"
    // has 20 characters, so running the file leaves 20.
    EXPECT_EQ(topInt(), 20);
    // The status of a file, a device search and the refused parent reference.
    int64_t bytes = -1;
    EXPECT_EQ(fsFileStatus(ctx, "%kpl%out.bin", &bytes, nullptr, nullptr, nullptr, nullptr), 0);
    // 23 bytes from the first write, parentheses and trailing space included, and 6 from "length".
    EXPECT_EQ(bytes, 29);
    EXPECT_EQ(fsFileStatus(ctx, "%kpl%none", &bytes, nullptr, nullptr, nullptr, nullptr), E_undefinedfilename);
    EXPECT_EQ(fsOpenFile(ctx, "%kpl%../etc/passwd", FM_READ, 0), VmValue(E_invalidfileaccess));
    // The "%temp%" device has a file system of its own.
    EXPECT_EQ(fsOpenFile(ctx, "%temp%out.bin", FM_READ, 0), VmValue(E_undefinedfilename));
    instance->endJob();
}

TEST_F(InstanceTest, KplDeviceEnumeratesDeletesAndRenames) {
    instance->beginDecompressionJob(nullptr);
    CKPLFS* fs = instance->getKPLFS();
    // Bound out of order and with one name that the pattern does not match, so the listing has to
    // sort and to filter. Each stream's content is simply its name.
    for (const char* n : {"b.ps", "a.ps", "c.bin"}) fs->setStreamForFile(memoryStream(n), n);
    VmContext* ctx = instance->getInterpreterContext();
    IODevice* dev = fsFindDevice(ctx, "%kpl%");
    ASSERT_TRUE(dev && dev->procs->enumerate);
    std::vector<std::string> listed;
    const char* tmpl = "%kpl%*.ps";
    // Enumeration is one function called repeatedly. The call with -1 comes first, without a
    // pattern, and its result is not used; the calls with 0 each return the next name as a pointer
    // packed in an intptr_t, and zero ends the loop.
    dev->procs->enumerate(ctx, dev, -1, nullptr, nullptr, 0);
    while (const intptr_t r = dev->procs->enumerate(ctx, dev, 0, "", tmpl, int(std::strlen(tmpl))))
        listed.emplace_back(reinterpret_cast<const char*>(r));
    EXPECT_EQ(listed, (std::vector<std::string>{"a.ps", "b.ps"}));
    EXPECT_EQ(fsRenameFile(ctx, "%kpl%a.ps", "%kpl%d.ps"), 0);
    EXPECT_TRUE(fs->hasStreamForFile("d.ps"));
    EXPECT_FALSE(fs->hasStreamForFile("a.ps"));
    EXPECT_EQ(fsDeleteFile(ctx, "%kpl%d.ps"), 0);
    // The second delete must report a missing file, which proves that the first one removed the
    // name and did not just return 0.
    EXPECT_EQ(fsDeleteFile(ctx, "%kpl%d.ps"), E_undefinedfilename);
    instance->endJob();
}

TEST_F(InstanceTest, TheStreamBackedDevicesGoThroughTheFileSystemHooks) {
    instance->beginDecompressionJob(nullptr);
    VmContext* ctx = instance->getInterpreterContext();
    for (const char* name : {"%kpl%", "%temp%", "%vdxfont%"}) {
        IODevice* dev = fsFindDevice(ctx, name);
        ASSERT_TRUE(dev) << name;
        // Tables are compared by address: every one of these devices must use the runtime's host
        // file system procedures, and through params the SDK's own hooks. That is also what makes
        // the cast of params to HostFs valid.
        EXPECT_EQ(dev->procs, &hostFsDeviceProcs) << name;
        EXPECT_EQ(static_cast<HostFs*>(dev->params)->procs, &kplfsHooks()) << name;
        EXPECT_TRUE(kplfsOfDevice(dev)) << name;
    }
    // The device parameters the hooks give (the runtime's defaults differ in BlockSize).
    const struct {
        const char* query;
        int32_t value;
    } params[] = {
        {"/HasNames get {1} {0} ifelse", 1},  {"/Mounted get {1} {0} ifelse", 1},
        {"/Removable get {1} {0} ifelse", 0}, {"/Writeable get {1} {0} ifelse", 1},
        {"/BlockSize get", 1},                {"/Free get", 1073741823},
        {"/PhysicalSize get", 1073741823},    {"/LogicalSize get", 1073741823},
    };
    // Each query is appended to the same currentdevparams call. The boolean parameters are turned
    // into 1 or 0 by their own query because topInt does not read booleans.
    for (const auto& p : params) {
        instance->sendPostScript((std::string("(%kpl%) currentdevparams ") + p.query + "\n").c_str());
        EXPECT_EQ(topInt(), p.value) << p.query;
    }
    // A failed open names the file system's failure in /errorinfo.
    instance->sendPostScript(
        "{ (%kpl%nosuchfile) (r) file } stopped pop $error /errorinfo get dup type /arraytype eq { 1 get } if "
        "dup type /stringtype eq { (kplfs; failure) eq { 1 } { 0 } ifelse } { pop -1 } ifelse\n");
    // 1 means the text matched, 0 that /errorinfo held another string, and -1 that it held no
    // string at all. The snippet takes element 1 when the entry is an array, so both shapes of
    // /errorinfo are accepted.
    EXPECT_EQ(topInt(), 1);
    // Appending to a bound output stream writes after what it holds.
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    session()->getTempStore()->createTempStreams(reader, writer);
    writer->open();
    writer->write("abc", 3);
    // The stream is bound while open and already holding "abc". Opening it with (a) must neither
    // truncate it nor start over at its beginning; the test closes its own writer after the
    // interpreter's closefile and before reading.
    instance->getKPLFS()->setStreamForFile(writer, "out.bin");
    instance->sendPostScript("(%kpl%out.bin) (a) file dup (def) writestring closefile\n");
    writer->close();
    EXPECT_EQ(readAll(reader), "abcdef");
    instance->endJob();
}

TEST_F(InstanceTest, TheFileSystemHooksAnswerTheRuntimesCodes) {
    instance->beginDecompressionJob(nullptr);
    VmContext* ctx = instance->getInterpreterContext();
    const HostFsProcs& hooks = kplfsHooks();
    // A record made without a session cannot be started, and init says so with a code instead of
    // failing later in open.
    HostFs none = kplfsHookRecord(nullptr);
    EXPECT_EQ(hooks.init(ctx, &none), E_configurationerror);
    HostFs record = kplfsHookRecord(session().get());
    ASSERT_EQ(hooks.init(ctx, &record), 0);
    ASSERT_TRUE(record.spare);
    // spare holds the address of a pointer to the file system, hence the extra dereference. It is
    // filled by init, so it can be read after init has succeeded and not before.
    CKPLFS* fs = *static_cast<CKPLFS**>(record.spare);
    fs->setStreamForFile(memoryStream("xy"), "b");
    fs->setStreamForFile(memoryStream("z"), "a");
    HostFsFile* file = nullptr;
    EXPECT_EQ(hooks.open(ctx, &record, "none", 1, &file), E_undefinedfilename);
    ASSERT_EQ(hooks.open(ctx, &record, "b", 1, &file), 0);
    uint8_t buffer[8];
    EXPECT_EQ(file->read(ctx, file, buffer, sizeof buffer), 2);
    // The end is reported as -1, not as 0. The first read asked for 8 bytes and got the 2 there
    // are, so a short count alone does not mean the end.
    EXPECT_EQ(file->read(ctx, file, buffer, sizeof buffer), -1);  // the end
    EXPECT_EQ(file->available, nullptr);
    EXPECT_EQ(file->flush(ctx, file), 0);
    EXPECT_EQ(fs->openFileCount(), 1u);
    file->close(ctx, file);
    // close takes the file out of the count, so file must not be used past this point.
    EXPECT_EQ(fs->openFileCount(), 0u);
    HostFsStatus status{};
    ASSERT_EQ(hooks.status(ctx, &record, "b", &status), 0);
    EXPECT_EQ(status.bytes, 2);
    EXPECT_EQ(status.pages + status.referenced + status.created, 3);
    EXPECT_EQ(status.isDirectory, 0);
    EXPECT_EQ(hooks.status(ctx, &record, "none", &status), E_undefinedfilename);
    EXPECT_EQ(hooks.rename(ctx, &record, "none", "c"), E_undefinedfilename);
    EXPECT_EQ(hooks.deleteFile(ctx, &record, "none"), E_undefinedfilename);
    // The text is asked for "b", which exists and opened without trouble: it does not depend on
    // the name. It is the same text that PostScript finds in /errorinfo after a failed open.
    EXPECT_STREQ(hooks.errorText(ctx, &record, "b"), "kplfs; failure");
    EXPECT_TRUE(hooks.isAbsolute(ctx, &record, "/x"));
    EXPECT_FALSE(hooks.isAbsolute(ctx, &record, "x"));
    // Only bound names are listed, in byte order.
    record.device = fsFindDevice(ctx, "%kpl%");
    HostFsIterator* it = nullptr;
    ASSERT_EQ(hooks.enumerate(ctx, &record, "", "*", &it), 0);
    std::vector<std::string> names;
    // The loop ends on an error code or on a null name with code 0, which is the normal end. The
    // iterator belongs to the caller and is closed by hand afterwards.
    for (const char* n = nullptr; it->next(ctx, it, &n) == 0 && n;) names.emplace_back(n);
    it->close(ctx, it);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // term clears spare. fs was obtained through it and is not touched after this call.
    hooks.term(ctx, &record);
    EXPECT_FALSE(record.spare);
    instance->endJob();
}

TEST_F(InstanceTest, DecompressionStreamsAreNumberedForTheInstancesLife) {
    EXPECT_EQ(errorCodeOf([&] { instance->addDecompressionStream(memoryStream("x")); }), KPL_ERR_UNDEFINED);
    instance->beginDecompressionJob(nullptr);
    EXPECT_EQ(errorCodeOf([&] { instance->addDecompressionStream(shared_ptr<IInputStream>()); }), KPL_ERR_UNDEFINED);
    // Numbering starts at 0 although two calls were refused before, so a refused stream uses up no
    // number.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(instance->addDecompressionStream(memoryStream("x"))),
                  "%kpl%decompressionstream" + std::to_string(i) + ".bin");
    EXPECT_TRUE(instance->getKPLFS()->hasStreamForFile("decompressionstream2.bin"));
    instance->endJob();
    instance->beginDecompressionJob(nullptr);
    // The count goes on with 3 in the next job: it belongs to the instance, not to the job, and no
    // name is given out twice in the instance's life.
    EXPECT_EQ(std::string(instance->addDecompressionStream(memoryStream("x"))), "%kpl%decompressionstream3.bin");
    instance->endJob();
}

namespace {

std::string srgbProfile() {
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsUInt32Number n = 0;
    // The first call, with no buffer, just asks for the size; the second fills a string of exactly
    // that length. The profile handle has to be closed by the caller.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::string out(n, '\0');
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

// Two hex digits a byte, with the end mark of ASCIIHexDecode added. The unsigned loop variable
// matters: a signed char above 7f would be widened to a negative number and print as ff....
std::string hexText(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s + ">";
}

}  // namespace

TEST_F(InstanceTest, TheJPXProbeReportsTheDataSpaceDepthAndSoftMask) {
    jpx::TempDir dir;
    const jpx::Samples rgb = jpx::pattern(13, 7, 3, 8, 1);
    const std::string rgbFile = jpx::compress(dir, "in.ppm", jpx::pnmOf(rgb), "out.jp2", "-n 2");
    // These samples have 12 bits, yet the table below expects 16: the probe reports the depth of
    // the decoded data, which is rounded up here.
    const std::string grayFile = jpx::compress(dir, "in.pgm", jpx::pnmOf(jpx::pattern(9, 5, 1, 12, 2)), "out.j2k", "-n 2");
    const jpx::Samples rgba = jpx::pattern(6, 4, 4, 8, 3);
    const std::string rgbaFile = jpx::compress(dir, "in.png", jpx::pngOf(rgba), "out.jp2", "-n 1");
    ASSERT_FALSE(rgbFile.empty() || grayFile.empty() || rgbaFile.empty());
    // This file and the Lab one are the RGB file with another colour box. The image data are the
    // same, so a different answer can come from the declared colour space alone.
    const std::string iccFile = jpx::withColourBox(rgbFile, jpx::iccColour(srgbProfile()));
    const std::string labFile = jpx::withColourBox(rgbFile, jpx::enumeratedColour(14));
    CKPLVector<KPLSysString, 1> none, hexNames, hexParams;
    hexNames.push_back("/ASCIIHexDecode");
    hexParams.push_back("");
    shared_ptr<IDOMColorSpace> space;
    int32_t bits = 0;
    EXPECT_EQ(errorCodeOf([&] { instance->getJPXColorInfo(memoryStream(rgbFile), none, none, space, bits, 0, nullptr); }),
              KPL_ERR_UNDEFINED);
    instance->beginDecompressionJob(nullptr);
    EXPECT_EQ(errorCodeOf([&] { instance->getJPXColorInfo(nullptr, none, none, space, bits, 0, nullptr); }),
              KPL_ERR_UNDEFINED);
    struct Case {
        const char* name;
        std::string file;
        bool hex;  // through an ASCIIHexDecode filter before JPXDecode
        eDOMColorSpaceType type;
        int32_t bits;
    };
    const Case cases[] = {
        {"plain RGB", rgbFile, false, eDOMColorSpaceDeviceRGB, 8},
        {"behind another filter", hexText(rgbFile), true, eDOMColorSpaceDeviceRGB, 8},
        {"gray 12", grayFile, false, eDOMColorSpaceDeviceGray, 16},
        {"an ICC profile", iccFile, false, eDOMColorSpaceICCBased, 8},
        {"CIELab", labFile, false, eDOMColorSpaceLab, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // space and bits are outputs shared by all cases. Clearing them keeps a call that sets
        // nothing from passing on the answer of the case before.
        space.reset();
        bits = 0;
        instance->getJPXColorInfo(memoryStream(c.file), c.hex ? hexNames : none, c.hex ? hexParams : none, space, bits, 0,
                                  nullptr);
        ASSERT_TRUE(space);
        EXPECT_EQ(space->getColorSpaceType(), c.type);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(depth(), 0);
        // The probe binds its input under this fixed name, so the binding has to go with every
        // call, or the next one would meet it.
        EXPECT_FALSE(instance->getKPLFS()->hasStreamForFile("inputstream.bin"));
        if (c.type == eDOMColorSpaceLab) {
            float x = 0, y = 0, z = 0;
            objectCast<IDOMColorSpaceLAB>(space)->getWhitePoint(x, y, z);
            EXPECT_FLOAT_EQ(x, 0.9505f);
            EXPECT_FLOAT_EQ(y, 1.0f);
            EXPECT_FLOAT_EQ(z, 1.089f);
        }
        if (c.type == eDOMColorSpaceICCBased) { EXPECT_EQ(space->getNumComponents(), 3u); }
    }

    // The soft mask: written with an output, one alpha sample a pixel.
    std::string alpha;
    // The samples are interleaved, four to a pixel with alpha last: pixel 0 has its alpha at index
    // 3 and pixel 23, the last of 6 x 4, at index 95.
    for (uint32_t i = 0; i < 24; ++i) alpha += char(rgba.v[i * 4 + 3]);
    for (int32_t mode : {1, 2}) {
        shared_ptr<IKPLTempStoreObject> object = session()->getTempStore()->createTempObject();
        instance->getJPXColorInfo(memoryStream(rgbaFile), none, none, space, bits, mode, object->createWriter());
        EXPECT_EQ(readAll(object->createReader()), alpha) << mode;
    }
    // Without an output the dictionary asks for no soft mask (the data then
    // have no /SMask to read): the filter operator sees no /SMaskInData.
    instance->sendPostScript(
        "/jpxfilter /filter load def /tamper { pop } def "
        "/filter { dup /JPXDecode eq { 1 index /SMaskInData known /sawmask exch def jpxfilter "
        "1 index /JPXVals get tamper } { jpxfilter } ifelse } def\n");
    // Mode 1 asks for a mask, but there is no writer to take it. The wrapper just defined runs in
    // place of the filter operator, notes in /sawmask whether the dictionary has /SMaskInData, and
    // calls the real operator under the name it was saved as.
    instance->getJPXColorInfo(memoryStream(rgbaFile), none, none, space, bits, 1, nullptr);
    instance->sendPostScript("sawmask\n");
    EXPECT_EQ(instance->getMessageLog(), "");
    ASSERT_EQ(depth(), 1);
    // A boolean is compared through vmLiteral, since topInt would answer INT32_MIN for it. The
    // depth was asserted first, so there is a top to read.
    EXPECT_EQ(vmLiteral(*instance->getInterpreterContext()->top), VM_FALSE);
    instance->sendPostScript("pop\n");

    // Answers the probe refuses, each made by changing /JPXVals after the filter wrote it.
    const struct {
        const char* tamper;
        int code;
        int mode;
    } refusals[] = {
        {"dup /ColorSpace /CalRGB put pop", KPL_ERR_UNSUPPORTED, 0},
        {"dup /ColorSpace undef pop", KPL_ERR_BAD_COLOR_SPACE, 0},
        {"dup /ColorSpace 5 put pop", KPL_ERR_BAD_COLOR_SPACE, 0},
        {"dup /ColorSpace [/ICCBased 5] put pop", KPL_ERR_BAD_COLOR_SPACE, 0},
        {"dup /BitsPerComponent 0 put pop", KPL_ERR_UNDEFINED, 0},
        {"dup /BitsPerComponent (8) put pop", KPL_ERR_UNDEFINED, 0},
        {"dup /SMask undef pop", KPL_ERR_UNDEFINED, 1},
        {"/SMask get /DataSource 3 put", KPL_ERR_UNDEFINED, 1},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.tamper);
        // Redefining /tamper is enough, because the wrapper looks the name up on every run. The
        // procedure receives the /JPXVals dictionary and has to consume it; one left on the stack
        // would lie above the filter's result.
        instance->sendPostScript((std::string("/tamper { ") + r.tamper + " } def\n").c_str());
        shared_ptr<IKPLTempStoreObject> object = session()->getTempStore()->createTempObject();
        EXPECT_EQ(errorCodeOf([&] {
                      instance->getJPXColorInfo(memoryStream(rgbaFile), none, none, space, bits, r.mode,
                                                r.mode ? object->createWriter() : nullptr);
                  }),
                  r.code);
        // A refusal must clean up as a success does: no operand and no bound input stay behind, or
        // the next case would start from a dirty state.
        EXPECT_EQ(depth(), 0);
        EXPECT_FALSE(instance->getKPLFS()->hasStreamForFile("inputstream.bin"));
    }
    // Puts the harmless procedure back. Definitions last for the whole job, so the last refusal
    // would otherwise still be active in the check below.
    instance->sendPostScript("/tamper { pop } def\n");
    // Data that are no JPX: the interpreter's error.
    EXPECT_EQ(errorCodeOf([&] { instance->getJPXColorInfo(memoryStream("not JPX"), none, none, space, bits, 0, nullptr); }),
              KPL_ERR_INTERNAL_RIP);
    EXPECT_EQ(depth(), 0);
    instance->endJob();
}

TEST_F(InstanceTest, HostObjectsHoldTheirObjectUntilTheInterpreterDropsThem) {
    auto object = makeObject<CTestAbort>();
    EXPECT_EQ(errorCodeOf([&] { instance->pushHostObject(object); }), KPL_ERR_UNDEFINED);
    instance->beginDecompressionJob(nullptr);
    instance->pushHostObject(object);
    // One count is the test's own pointer, the other is held by the object on the operand stack.
    EXPECT_EQ(object->getRefCount(), 2);
    EXPECT_EQ(depth(), 1);
    instance->sendPostScript("dup pop pop\n");
    // dup makes a second operand for the same host object, and the SDK object is let go when the
    // last of them is popped.
    EXPECT_EQ(object->getRefCount(), 1);
    // Pushed again and left there over endJob, to show that the next begin is the point by which
    // it has been released.
    instance->pushHostObject(object);
    instance->endJob();
    // What the ended job still holds goes when the context restarts, or with the instance.
    instance->beginDecompressionJob(nullptr);
    EXPECT_EQ(object->getRefCount(), 1);
    instance->pushHostObject(object);
    // The instance goes while its job is still running and the object still on the stack. Its
    // destruction has to release the context's operands without an endJob.
    instance.reset();
    EXPECT_EQ(object->getRefCount(), 1);
}

TEST_F(InstanceTest, PassthroughStreamsAreBoundInTheInstancesTempFileSystem) {
    instance->beginDecompressionJob(nullptr);
    VmContext* ctx = instance->getInterpreterContext();
    // Nothing to attach to before the job paints DOM pages.
    EXPECT_FALSE(tulnAttachDomTempFiles(ctx));
    // Makes the adapter state by hand, since no page is painted in this test. Attaching fails
    // without that state and succeeds right after, so the state must come first.
    ASSERT_EQ(domMakeAdapterState(ctx, DOM_PAINT_PDFOUT | 0x80), 0);
    ASSERT_TRUE(tulnAttachDomTempFiles(ctx));
    IDomTempFiles* files = domAdapterStateOf(ctx)->tempFiles;
    ASSERT_NE(files, nullptr);
    CKPLFS* fs = kplfsOfDevice(fsFindDevice(ctx, "%temp%"));
    ASSERT_NE(fs, nullptr);
    char name[32] = {};
    const VmValue file = domOpenPassthroughFile(ctx, files, memoryStream("encoded"), name);
    // name is an output: the function writes the generated name into the caller's 32 bytes. This
    // one takes 20 characters and the final zero.
    EXPECT_STREQ(name, "passthroughimg-0.bin");
    EXPECT_TRUE(fs->hasStreamForFile(name));
    // The interpreter reads the bound stream itself.
    ASSERT_EQ(vmPush(ctx, file), 0);
    // readstring leaves the part it filled and a boolean; pop drops the boolean. The stream's 7
    // bytes end before the 64 are full, so the string on top is just "encoded".
    instance->sendPostScript("64 string readstring pop\n");
    ASSERT_GE(vmStackCount(ctx), 1);
    const uint8_t* text = nullptr;
    const int length = vmStringText(*ctx->top, &text);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), size_t(length)), "encoded");
    files->remove(name);
    EXPECT_FALSE(fs->hasStreamForFile(name));
    // The state was made by this test and is freed by it, while the context is still in its job.
    domFreeAdapterState(ctx);
    instance->endJob();
}

TEST_F(InstanceTest, TrueTypeNotDefGoesToTheUserParameters) {
    instance->beginDecompressionJob(nullptr);
    // No font subsystem defines the parameter yet; sending it must not fail the job.
    instance->setTrueTypeNotDef(true);
    instance->setCompressTemporaryRasters(false);
    EXPECT_FALSE(instance->getCompressTemporaryRasters());
    instance->endJob();
}

TEST(InstanceHooks, MemoryTables) {
    const int64_t mib = 1 << 20;
    {
        // Both variables are taken out for this block, so that the machine's own environment
        // cannot change the built-in values. The tests below set them again in scopes of their
        // own.
        ScopedEnv a("Q3_RESERVESIZE_MB", nullptr), b("Q_RASTERMEMSIZE_MB", nullptr);
        EXPECT_EQ(CTulnInstance::reserveSize(), int64_t(12) << 30);
        EXPECT_EQ(CTulnInstance::rasterMemorySize(CTulnInstance::reserveSize()), 60 * mib);
        EXPECT_EQ(CTulnInstance::rasterMemorySize(int64_t(2) << 30), 40 * mib);   // x4 = 8 GiB: not above
        // The tiers go by four times the reserve: 1.5 GiB and one byte comes out just above 6 GiB
        // and gets 40 MiB. 1 GiB gives 4 GiB and 20 MiB, and 0.75 GiB gives 3 GiB and 10 MiB.
        EXPECT_EQ(CTulnInstance::rasterMemorySize((int64_t(3) << 29) + 1), 40 * mib);
        EXPECT_EQ(CTulnInstance::rasterMemorySize(int64_t(1) << 30), 20 * mib);
        EXPECT_EQ(CTulnInstance::rasterMemorySize(int64_t(3) << 28), 10 * mib);
    }
    const struct {
        const char* value;
        int64_t raster;
    } cases[] = {{"100", 60 * mib}, {"12", 12 * mib}, {"12abc", 60 * mib}, {"-5", 60 * mib}, {"0", 60 * mib}, {"", 60 * mib}};
    // With a 12 GiB reserve the table gives 60 MiB. "12" lowers it, "100" does not raise it, and a
    // text that is not wholly a number above zero leaves it as it was.
    for (const auto& c : cases) {
        ScopedEnv e("Q_RASTERMEMSIZE_MB", c.value);
        EXPECT_EQ(CTulnInstance::rasterMemorySize(int64_t(12) << 30), c.raster) << c.value;
    }
    ScopedEnv r("Q3_RESERVESIZE_MB", "2048");
    EXPECT_EQ(CTulnInstance::reserveSize(), int64_t(2) << 30);
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

TEST_F(InstanceTest, NothingIsLeftInInterpreterMemory) {
    // The count is compared with this starting value and not with 0, so blocks held before the
    // jobs do not matter.
    const int64_t before = vmLeakedBlocks();
    for (int job = 0; job < 2; ++job) {
        instance->beginDecompressionJob(nullptr);
        instance->getKPLFS()->setStreamForFile(memoryStream("1 2 add\n"), "a.ps");
        VmContext* ctx = instance->getInterpreterContext();
        // Files left open, a host object on the stack and a failed snippet.
        const VmValue in = fsOpenFile(ctx, "%kpl%a.ps", FM_READ, 0);
        // The file value is pushed and not released afterwards: the operand stack takes over the
        // reference. An extra objRelease here would drop it twice.
        ASSERT_FALSE(vmIsCode(in));
        ASSERT_EQ(vmPush(ctx, in), 0);
        const VmValue out = fsOpenFile(ctx, "%temp%scratch", FM_WRITE | FM_CREATE, 0);
        ASSERT_FALSE(vmIsCode(out));
        ASSERT_EQ(vmPush(ctx, out), 0);
        instance->pushHostObject(makeObject<CTestAbort>());
        // The file's 1 2 add leaves a 3 on the stack before the unknown name fails, so operands
        // from a broken snippet are part of what has to be freed. errorCodeOf catches the error
        // and lets the job end normally.
        errorCodeOf([&] { instance->sendPostScript("(%kpl%a.ps) run nosuchname\n"); });
        instance->endJob();
    }
    // The first job's leftovers fall to the next begin, the second's to this destruction. Counting
    // before it would include the context the instance still owns.
    instance.reset();
    EXPECT_EQ(vmLeakedBlocks(), before);
}

}  // namespace
}  // namespace KPL::test
