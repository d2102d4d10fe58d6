// The translator's start-up files: the library files in their order, the
// fatal message for a missing one, and the server's dictionaries, the
// comment handlers and the font hook in a job of the built-in library.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices.h"
#include "gfxtest.h"
#include "harness.h"
#include "vmdevicekinds.h"
#include "xlatfixture.h"

namespace {

using vmtest::Job;
using vmtest::JobOptions;

std::string sourceFile(const char* name) {
    std::ifstream in(std::string(ORVO_TRANSLATOR_LIB) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(XlatStartup, LibraryFilesRunInOrderAndAMissingOneIsFatal) {
    static const std::string init = sourceFile("xlatinit.ps");
    ASSERT_FALSE(init.empty());
    // Each fake library file prints its name; fnutil.ps is missing.
    static const vmtest::MemoryFile files[] = {
        {"xlatinit.ps", init.c_str()},
        {"utils.ps", "(utils ) print"},
        {"kplutils.ps", "(kplutils ) print"},
        {"errordict.ps", "(errordict ) print"},
        {"resources.ps", "(resources ) print"},
        {"glyphencoding.ps", "(glyphencoding ) print"},
        {"statusdict.ps", "(statusdict ) print"},
        {"xscs.ps", "(xscs ) print"},
        {nullptr, nullptr},
    };
    static const IODevice devices[] = {
        {"%lib%", nullptr, const_cast<vmtest::MemoryFile*>(files), nullptr, 0, -1, &vmtest::kMemoryDeviceProcs},
        {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    JobOptions o;
    o.startFile = "%lib%xlatinit.ps";
    o.devices = devices;
    Job job(o);
    EXPECT_EQ(job.output,
              "utils kplutils errordict resources glyphencoding statusdict "
              "%%[ Fatal error in init. Cannot find essential file: %lib%fnutil.ps ]%%\n")
        << job.messages;
}

// A job of the built-in library started from xlatinit.ps, with the graphics state over the
// recording device: the test's text is the server's first job.
JobOptions instanceOptions() {
    // The operators a translator instance has (makepattern among them, which the hooks keep), whichever test runs first.
    xlattest::registerTranslator();
    static IODevice devices[kVmPdfJobDeviceCount];
    static const int n = vmPdfJobDevices(devices, nullptr, nullptr);
    EXPECT_GT(n, 0);
    JobOptions o;
    o.startFile = "%lib%xlatinit.ps";
    o.devices = devices;
    return o;
}

class Instance {
public:
    Instance() : trace(0, 7, 200, 200, instanceOptions()), job(&trace.job()) {}
    std::string eval(const std::string& text) {
        job->clearStack();
        job->output.clear();
        job->run(text);
        const std::string s = job->stack();
        job->clearStack();
        return s;
    }
    gfxtest::TraceJob trace;
    Job* job;
};

TEST(XlatStartup, ServerDictionaries) {
    Instance in;
    ASSERT_TRUE(in.job->alive()) << in.job->messages;
    EXPECT_EQ(in.job->messages, "");
    const struct {
        const char* query;
        const char* value;
    } cases[] = {
        {"serverdict /onejobonly get", "false"},
        {"serverdict /initialdevicedict get /PageSize get aload pop", "792 1224"},
        {"serverdict /initialdevicedict get /OutputDevice get",
         "(xlat;bicubic;dct;res=300;level3;dpi=300;outputfile=out.ps)"},
        {"serverdict /initialdevicedict get /Policies get dup /PolicyNotFound get exch /PageSize get", "1 3"},
        {"serverdict /initialdevicedict get /PageDeviceName get", "/Default"},
        {"serverdict /initialdevicedict get dup /ImagingBBox get exch /NumCopies get", "null null"},
        {"5 2 serverdict /initialdevicedict get /EndPage get exec 5 0 serverdict /initialdevicedict get /EndPage get exec",
         "false true"},
        {"serverdict /initialuserparams get dup /MaxFontItem get exch /DefaultBlendSpace get", "33554432 /DeviceCMYK"},
        {"serverdict /initialuserparams get dup /StrictCommentParsing get exch /CJKBadHints get", "true false"},
        {"serverdict /initialuserparams get length", "19"},
        {"serverdict /serversave get type", "savetype"},
        {"systemdict /endjob known serverdict /endjob known", "false true"},
        {"xlatstuff dup /PageDepth get exch /QfactorNormal get 0.76 eq", "0 true"},
        {"xlatstuff dup /monochrome get exch /whitespace get length", "/monochrome 6"},
        {"xlatstuff dup /OPI1.3 get length exch /xlat_opi_type get", "0 null"},
        {"xlatstuff /ProduceType42Fonts known", "false"},
        {"xlatstuff gcheck systemdict wcheck", "true false"},
        {"userdict /xlatsetupdefaultdevice get", "true"},
        {"{1 2 add} fn_function_type_self_dict /fn_check_for_self_contained_function get exec", "true"},
        {"{1 myproc} fn_function_type_self_dict /fn_check_for_self_contained_function get exec", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(in.eval(c.query), c.value) << c.query << "\n" << in.job->messages;
}

TEST(XlatStartup, ServerRunsJobsInTurn) {
    Instance in;
    // An error ends its job with the message; the server goes on with the next job, which
    // does not see what the failed one defined.
    in.job->messages.clear();
    in.eval("/mine 1 def 1 0 div");
    EXPECT_NE((in.job->output + in.job->messages).find("%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%"),
              std::string::npos)
        << in.job->output << in.job->messages;
    std::string answer;
    for (int k = 0; k < 3 && answer != "42 false"; ++k) answer = in.eval("6 7 mul userdict /mine known");
    EXPECT_EQ(answer, "42 false");
    EXPECT_TRUE(in.job->alive());
    in.job->messages.clear();
    in.eval("() serverdict /exitserver get exec");
    EXPECT_NE((in.job->output + in.job->messages).find("%%[ exitserver: permanent state may be changed ]%%"),
              std::string::npos)
        << in.job->output << in.job->messages;
}

TEST(XlatStartup, CommentHandlers) {
    Instance in;
    // The requests are recorded by procedures of the job's own (a defined name runs instead of the
    // request); every text is a job of the server, so each defines them again.
    const std::string recorders =
        "/log [] def /app { log length 1 add array dup 0 log putinterval dup dup length 1 sub 4 -1 roll put "
        "userdict /log 3 -1 roll put } def /rec { counttomark array astore exch pop app } def "
        "/tulnboundingbox { (bb) rec } def /tulndscmark { (dsc) rec } def "
        "/tulndefinecustomcolor { 2 array astore app } def /tulnemitopicomment { (opi) rec } def "
        "/tulnemitascomment { (as) rec } def /tulnflushoutput { } def ";
    const std::string strict = in.eval("currentuserparams /StrictCommentParsing known");
    const std::string prefix = strict == "true" ? "%" : "";
    const auto handler = [&](const std::string& key) {
        return "serverdict /initialuserparams get /CommentDict get (" + prefix + key + ") cvn get exec ";
    };
    const struct {
        std::string run;
        const char* log;
    } cases[] = {
        {"(%%BoundingBox: (atend)) " + handler("BoundingBox"), "[]"},
        {"(%%BoundingBox: ?) " + handler("BoundingBox"), "[]"},
        {"(%%BoundingBox: 0 0 612 792) " + handler("BoundingBox"), "[[[0 0 612 792] (bb)]]"},
        {"(%%BoundingBox: 0 0 \\) 612) " + handler("BoundingBox"), "[]"},
        {"(%%Title: T) " + handler("Title"), "[[(%%Title: T) /DSC (dsc)]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(in.eval(recorders + c.run + " log"), c.log) << c.run << "\n" << in.job->messages;
    // An OPI 1.3 object with a file name and one other value writes nothing.
    EXPECT_EQ(in.eval(recorders +
                      "(%ALDImageFileName: \\(a.tif\\)) serverdict /initialuserparams get /CommentDict get /ALDImageFileName get exec "
                      "(%ALDImageID: 12) serverdict /initialuserparams get /CommentDict get /ALDImageID get exec "
                      "xlatstuff /OPI1.3 get length "
                      "(%%BeginObject: image) serverdict /initialuserparams get /CommentDict get (" + prefix + "BeginObject) cvn get exec "
                      "log xlatstuff /xlat_opi_type get"),
              "2 [] null")
        << in.job->messages;
    // With the strict key set no custom-colour comment is handled.
    if (strict == "true") {
        EXPECT_EQ(in.eval("serverdict /initialuserparams get /CommentDict get /CMYKCustomColor known"), "false");
    }
    // The plain handlers parse custom colours, but not inside an embedded document.
    EXPECT_EQ(in.eval(recorders +
                      "(%%CMYKCustomColor: 0 1 0 0 \\(Spot One\\) 1 0 0 0 Cyan2 x) xlatstuff begin DoCMYKCustomColor end log"),
              "[[/Spot One [0 1 0 0]] [/Cyan2 [1 0 0 0]]]")
        << in.job->messages;
    EXPECT_EQ(in.eval(recorders + "IncreasePageDepth (%%CMYKCustomColor: 0 1 0 0 Spot) xlatstuff begin "
                                  "DoCMYKCustomColor end DecreasePageDepth log xlatstuff /PageDepth get"),
              "[] 0")
        << in.job->messages;
    EXPECT_EQ(in.eval(recorders + "(%%RGBCustomColor: 1 0 0 Red) xlatstuff begin DoRGBCustomColor end log length"), "1");
}

// A device in front of the chain that answers control 12 for the translator's requests: it notes
// the name with the operands it takes (down to the mark, or a custom colour's two) and takes them.
std::string* gRequests = nullptr;
Job* gRequestJob = nullptr;

int requestControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if (code == 12 && size == sizeof(VmValue) && gRequests) {
        const VmValue name = *static_cast<VmValue*>(block);
        const std::string text(nameText(name), nameLength(name));
        if (text.rfind("tuln", 0) == 0) {
            int64_t taken = 0;
            if (text == "tulndefinecustomcolor") {
                taken = 2;
            } else {
                while (taken < vmStackCount(ctx) && (vmArg(ctx, int(taken)) & ~VmValue(VM_EXECBIT)) != VM_MARK) ++taken;
                taken = taken < vmStackCount(ctx) ? taken + 1 : 0;
            }
            *gRequests += text + ": " + gRequestJob->stack() + "\n";
            vmPop(ctx, int(taken));
            return VM_NOTHANDLED;
        }
    }
    return devForwardControl(ctx, code, block, size, n->next);
}

DeviceDescriptor requestDevice() {
    DeviceDescriptor d{};
    d.name = "@requests";
    d.control = requestControl;
    return d;
}

// The comments of a job, read by the interpreter's comment reader, reach the device as requests.
// Each job goes on with a line of its own, which ends its last comment.
const char* const kNextLine = "0 pop";
TEST(XlatStartup, CommentsOfAJobBecomeRequestsOfTheDevice) {
    Instance in;
    static const DeviceDescriptor kRequests = requestDevice();
    std::string requests;
    gRequests = &requests;
    gRequestJob = in.job;
    const std::string strict = in.eval("currentuserparams /StrictCommentParsing known");
    const struct {
        const char* job;
        const char* requests;
        bool plainOnly;
    } cases[] = {
        {"%%Title: T\n", "tulndscmark: -mark- (%Title: T) /DSC\n", false},
        {"%%BoundingBox: 0 0 612 792\n", "tulnboundingbox: -mark- [0 0 612 792]\n", false},
        {"%%HiResBoundingBox: 0 0 612.5 792\n", "tulnhiresboundingbox: -mark- [0 0 612.5 792]\n", false},
        // Each job that should make no request ends with a title, which shows the device was there.
        {"%%BoundingBox: (atend)\n%%PageBoundingBox: ?\n%%Title: T\n", "tulndscmark: -mark- (%Title: T) /DSC\n", false},
        // An OPI 1.3 object with a file name and one other value writes no OPI comments.
        {"%ALDImageFileName: (a.tif)\n%ALDImageID: 12\n%%BeginObject: image\n%%EndObject\n%%Title: T\n",
         "tulndscmark: -mark- (%Title: T) /DSC\n", false},
        {"%%CMYKCustomColor: 0 1 0 0 (Spot One)\n", "tulndefinecustomcolor: /Spot One [0 1 0 0]\n", true},
        {"%%BeginDocument: inner.eps\n%%CMYKCustomColor: 0 1 0 0 Spot\n%%EndDocument\n",
         "tulndscmark: -mark- (%BeginDocument: inner.eps) /DSC\ntulndscmark: -mark- (%EndDocument) /DSC\n", true},
    };
    for (const auto& c : cases) {
        if (c.plainOnly && strict == "true") continue;
        requests.clear();
        in.job->run("gsave\n");
        ASSERT_EQ(devPush(in.job->ctx, &kRequests), 0);
        // A comment line is complete once the next line shows it is no "%%+" continuation.
        in.job->run(std::string(c.job) + kNextLine);
        EXPECT_EQ(requests, c.requests) << c.job << in.job->messages;
    }
    // Under the strict key set no custom-colour comment is handled.
    if (strict == "true") {
        requests.clear();
        in.job->run("gsave\n");
        ASSERT_EQ(devPush(in.job->ctx, &kRequests), 0);
        in.job->run(std::string("%%CMYKCustomColor: 0 1 0 0 Spot\n%%RGBCustomColor: 1 0 0 Red\n%%Title: T\n") + kNextLine);
        EXPECT_EQ(requests, "tulndscmark: -mark- (%Title: T) /DSC\n");
    }
    gRequests = nullptr;
    gRequestJob = nullptr;
}

// An OPI 1.3 object writes its values back, then its own BeginObject comment
// as the job gave it.
TEST(XlatStartup, AnOpiObjectWritesBackItsOwnBeginObjectComment) {
    Instance in;
    static const DeviceDescriptor kRequests = requestDevice();
    std::string requests;
    gRequests = &requests;
    gRequestJob = in.job;
    in.job->run("gsave\n");
    ASSERT_EQ(devPush(in.job->ctx, &kRequests), 0);
    in.job->run(std::string("%ALDImageFileName: (a.tif)\n%ALDImageDimensions: 10 20\n%ALDImageCropRect: 0 0 10 20\n"
                            "%ALDImagePosition: 0 0 0 20 10 20 10 0\n%%BeginObject: image 7\n%%EndObject\n") +
                kNextLine);
    EXPECT_NE(requests.find("-mark- /a.tif /ALDImageFileName\n"), std::string::npos) << requests;
    EXPECT_NE(requests.find("tulnemitascomment: -mark- (BeginObject: image 7)\n"), std::string::npos) << requests;
    EXPECT_NE(requests.find("tulnemitascomment: -mark- (EndObject)\n"), std::string::npos) << requests;
    gRequests = nullptr;
    gRequestJob = nullptr;
}

}  // namespace

// A Type 42 font is defined with DisableType42Hints set unless the translator writes Type 42
// fonts; a definition that fails (a Type 42 font without outlines) gives invalidfont and leaves the
// job's own value of the parameter and nothing of the hook's on the stack (it kept hints disabled
// and left the saved value below the operands).
TEST(XlatStartup, AFailedType42DefinitionKeepsTheJobsHintsParameter) {
    Instance in;
    const std::string define =
        "mark {/T42 << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontBBox [0 0 1 1] >> definefont} "
        "stopped $error /errorname get counttomark 1 add 2 roll cleartomark currentuserparams /DisableType42Hints get";
    EXPECT_EQ(in.eval(define), "true /invalidfont false") << in.job->messages;
    EXPECT_EQ(in.eval("<< /DisableType42Hints true >> setuserparams " + define), "true /invalidfont true") << in.job->messages;
    EXPECT_EQ(in.eval("<< /DisableType42Hints false >> setuserparams xlatstuff /ProduceType42Fonts true put " + define),
              "true /invalidfont false")
        << in.job->messages;
}
