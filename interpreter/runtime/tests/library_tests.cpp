// The start-up library in a PDF job's device table: resources per category,
// the error report the bridge reads, font substitution, restricted runs.
#include <gtest/gtest.h>

#include <cstring>

#include "fakehost.h"
#include "harness.h"

using vmtest::Job;
using vmtest::JobOptions;

namespace {

struct PdfJob {
    vmtest::FakeHost kpl;
    IODevice devices[kVmPdfJobDeviceCount];
    Job* job = nullptr;
    explicit PdfJob(void (*setup)(VmConfig*) = nullptr) {
        EXPECT_GT(vmPdfJobDevices(devices, &kpl.record, nullptr), 0);
        JobOptions o;
        o.devices = devices;
        o.setup = setup;
        job = new Job(o);
    }
    ~PdfJob() { delete job; }
    std::string run(const std::string& text) {
        job->clearStack();
        job->messages.clear();
        job->messageList.clear();
        job->run(text);
        return job->stack();
    }
};

TEST(Library, StartsWithoutMessages) {
    PdfJob p;
    EXPECT_EQ(p.job->messages, "");
    EXPECT_EQ(p.run("systemdict /categorydict known errordict /handleerror get type"), "true arraytype");
}

TEST(Library, ResourcesPerCategory) {
    PdfJob p;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"/Identity-H /CMap findresource dup /CMapName get exch /WMode get", "/Identity-H 0"},
        {"/Identity-V /CMap findresource /WMode get", "1"},
        {"/Identity-H /CMap resourcestatus", "0 -1 true"},
        {"/UniJIS-UCS2-H /CMap findresource /CIDSystemInfo get /Ordering get", "(Japan1)"},
        {"/90ms-RKSJ-H /CMap findresource /CodeSpaceRange get length 0 gt", "true"},
        {"/Adobe-GB1-UCS2 /CMap resourcestatus pop pop", "2"},
        {"/Helvetica /Font resourcestatus exch 0 gt", "2 true true"},
        {"/NimbusSans-Regular /Font resourcestatus exch 0 gt", "2 true true"},
        {"/NoSuchFont /Font resourcestatus", "false"},
        {"/WinAnsiEncoding findencoding dup length exch 128 get", "256 /Euro"},
        {"/ExpertEncoding findencoding dup length exch dup 97 get exch 60 get", "256 /Asmall /commasuperior"},
        {"/MacExpertEncoding findencoding dup 35 get exch dup 190 get exch 251 get", "/centoldstyle /AEsmall /Ringsmall"},
        {"/ExpertSubsetEncoding findencoding dup 97 get exch 86 get", "/.notdef /ff"},
        {"/NotDefEncoding findencoding dup length exch 65 get", "256 /.notdef"},
        // The expert glyphs, each once: 165 in both expert encodings, 86 in the subset.
        {"[ /ExpertEncoding /MacExpertEncoding /ExpertSubsetEncoding ] { findencoding 0 exch { /.notdef ne { 1 add } if } forall } forall",
         "165 165 86"},
        {"/ExpertEncoding findencoding 200 dict begin { true def } forall currentdict length 0 /MacExpertEncoding findencoding "
         "{ dup /.notdef ne { currentdict exch known { 1 add } if } { pop } ifelse } forall end",
         "166 165"},
        {"/StandardEncoding /Encoding findresource 65 get", "/A"},
        {"/CIDInit /ProcSet findresource type", "dicttype"},
        {"/FontType /Category findresource /Instances get 42 known", "true"},
        {"/Category /Category resourcestatus", "0 -1 true"},
        {"(Identity*) { dup length string copy } 100 string /CMap resourceforall 2 copy gt { exch } if", "(Identity-H) (Identity-V)"},
        {"0 (Uni*-UCS2-H) { pop 1 add } 100 string /CMap resourceforall 4 ge", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.run(c.text), c.stack) << c.text << "\n" << p.job->messages;
}

TEST(Library, MissingResourceLeavesItsOperands) {
    PdfJob p;
    EXPECT_EQ(p.run("{ /NoSuchCMap /CMap findresource } stopped $error /errorname get"), "/NoSuchCMap /CMap true /undefinedresource");
    EXPECT_EQ(p.run("{ /X /NoSuchCategory findresource } stopped $error /errorname get $error /errorinfo get"),
              "/X /NoSuchCategory true /undefined [/NoSuchCategory /Category]");
    // An instance of another type than the category's InstanceType is refused before its procedure runs.
    EXPECT_EQ(p.run("{ /X 5 /Font defineresource } stopped $error /errorname get"), "/X 5 /Font true /typecheck");
    // exit in the procedure of resourceforall ends the enumeration.
    EXPECT_EQ(p.run("0 (Identity*) { pop 1 add exit } 100 string /CMap resourceforall countdictstack"), "1 3");
}

// A category procedure that switches to global VM leaves the caller's mode as
// it was, whether it succeeds or fails.
TEST(Library, ACategoryProcedureLeavesTheVMModeAsItWas) {
    PdfJob p;
    p.run("true setglobal /ModeCat 10 dict dup begin /DefineResource { exch pop true setglobal } def "
          "/FindResource { true setglobal nosuchname } def /ResourceStatus { pop false } def "
          "/UndefineResource { pop } def /ResourceForAll { pop pop pop } def end /Category defineresource pop false setglobal");
    EXPECT_EQ(p.run("false setglobal /k 5 /ModeCat defineresource currentglobal"), "5 false") << p.job->messages;
    EXPECT_EQ(p.run("false setglobal { /k /ModeCat findresource } stopped currentglobal"), "/k /ModeCat true false");
}

// A ROM image device whose procedures a caller wraps in a copy of its own
// (to serve some files itself) still finds its files: the device is known
// as an image by its flag, not by its procedures' address.
TEST(Library, AWrappedImageDeviceStillFindsItsFiles) {
    PdfJob p;
    const std::string first = "/F () def (%resource%Encoding/*) { dup length string copy /F exch def } 200 string filenameforall F";
    const std::string name = p.run(first);
    ASSERT_GT(name.size(), 12u) << name;
    const std::string status = "(" + name.substr(1, name.size() - 2) + ") status { pop pop exch pop true } if";
    const std::string before = p.run(status);
    ASSERT_NE(before.find("true"), std::string::npos) << name << " " << before;
    IODevice* device = nullptr;
    for (IODevice* d = p.job->ctx->g->devices; d && d->name; ++d)
        if (std::strcmp(d->name, "%resource%") == 0) device = d;
    ASSERT_NE(device, nullptr);
    const IODeviceProcs* own = device->procs;
    IODeviceProcs wrapped = *own;
    device->procs = &wrapped;
    EXPECT_EQ(p.run(status), before);
    device->procs = own;
}

TEST(Library, ErrorReachesTheBridgeAsSeparateMessagesWithoutOperands) {
    PdfJob p;
    p.run("(password) 1 add");
    ASSERT_GE(p.job->messageList.size(), 3u) << p.job->messages;
    EXPECT_EQ(p.job->messageList[0], "%%[ Error: ");
    EXPECT_EQ(p.job->messageList[1], "typecheck");
    EXPECT_EQ(p.job->messages, "%%[ Error: typecheck; OffendingCommand: add ]%%\n");
    EXPECT_EQ(p.job->messages.find("password"), std::string::npos);
    // The job goes on after the error.
    EXPECT_EQ(p.run("2 3 add"), "5");
    p.run("(secret) nosuchname");
    EXPECT_EQ(p.job->messages, "%%[ Error: undefined; OffendingCommand: nosuchname ]%%\n");
}

TEST(Library, SubstituteFonts) {
    PdfJob p;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"/TimesNewRoman,Bold vdxsubstitutefont", "/Times-Bold"},
        {"/Arial,BoldItalic vdxsubstitutefont", "/Helvetica-BoldOblique"},
        {"/CourierNewPSMT vdxsubstitutefont", "/Courier"},
        {"/Helvetica vdxsubstitutefont", "/Helvetica"},
        {"/NoSuchFont vdxsubstitutefont", "/Helvetica"},
        {"(TimesNewRoman) vdxsubstitutefont", "/Times-Roman"},
        // The base 35 are their own substitutes, not Helvetica.
        {"/Times-Roman vdxsubstitutefont", "/Times-Roman"},
        {"/Bookman-Light vdxsubstitutefont", "/Bookman-Light"},
        {"/NewCenturySchlbk-Italic vdxsubstitutefont", "/NewCenturySchlbk-Italic"},
        {"/ZapfChancery-MediumItalic vdxsubstitutefont", "/ZapfChancery-MediumItalic"},
        {"/Symbol vdxsubstitutefont", "/Symbol"},
        {"/ZapfDingbats vdxsubstitutefont", "/ZapfDingbats"},
        {"/Courier-BoldOblique vdxsubstitutefont", "/Courier-BoldOblique"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.run(c.text), c.stack) << c.text << "\n" << p.job->messages;
    EXPECT_EQ(p.run("<< /BlockFontFallback true >> setuserparams { /NoSuchFont vdxsubstitutefont } stopped "
                    "$error /errorname get"),
              "/NoSuchFont true /undefinedresource");
}

TEST(Library, SubstitutionDropsAnInstanceDefinedUnderTheCandidatesName) {
    PdfJob p;
    EXPECT_EQ(p.run("/Courier 1 dict /Font defineresource pop userdict /Resources get /Font get /Courier known"), "true");
    EXPECT_EQ(p.run("/CourierNewPSMT vdxsubstitutefont userdict /Resources get /Font get /Courier known"), "/Courier false");
    EXPECT_EQ(p.run("/Courier /Font resourcestatus exch pop"), "2 true");
}

// A job runs inside the job server's save: startjob ends it, undoing what it
// changed (in local and in global VM), and starts the next one encapsulated
// or, with true, unencapsulated.
TEST(Library, StartjobEndsTheEncapsulatedJob) {
    PdfJob p;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"vmstatus pop pop serverdict /.jobsave get type", "1 savetype"},
        {"/a 1 def true setglobal globaldict /g 1 put false setglobal 5 6 false 0 startjob", "true"},
        {"userdict /a known globaldict /g known vmstatus pop pop", "false false 1"},
        {"save false 0 startjob exch restore", "false"},
        {"{ false 0 startjob 1 pop } exec", "false"},
        {"/b 2 def true 0 startjob", "true"},
        {"userdict /b known vmstatus pop pop serverdict /.jobsave get", "false 0 null"},
        {"/c 3 def false 0 startjob userdict /c known", "true true"},
        {"vmstatus pop pop", "1"},
        {"true 0 startjob", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.run(c.text), c.stack) << c.text << "\n" << p.job->messages;
}

TEST(Library, StartjobAndExitserverCheckThePassword) {
    PdfJob p([](VmConfig* cfg) {
        static const uint8_t pw[] = {'p', 'w'};
        cfg->startJobPassword = pw;
        cfg->startJobPasswordLength = 2;
    });
    // Without a system password, system parameters are open but the job password still holds.
    EXPECT_EQ(p.run("(no) checkpassword (no) checkjobpassword (pw) checkjobpassword"), "true false true");
    EXPECT_EQ(p.run("/a 1 def false (no) startjob userdict /a known"), "false true");
    EXPECT_EQ(p.run("{ (no) serverdict /exitserver get exec } stopped $error /errorname get"), "true /invalidaccess");
    EXPECT_EQ(p.run("false (pw) startjob userdict /a known"), "true false");
    EXPECT_EQ(p.run("(pw) serverdict /exitserver get exec vmstatus pop pop"), "0");
}

TEST(Library, RunOfAFile) {
    PdfJob p;
    p.kpl.files["prog.ps"] = "/fromFile 7 def fromFile 6 mul\n";
    EXPECT_EQ(p.run("(%kpl%prog.ps) run fromFile"), "42 7");
    EXPECT_EQ(p.run("{ (%kpl%missing.ps) run } stopped $error /errorname get"), "(%kpl%missing.ps) true /undefinedfilename");
}

TEST(Library, RestrictedRunsTakeNoHostWritesAndEndAtTheirTimeBound) {
    PdfJob p;
    EXPECT_EQ(p.run("{ (%kpl%out.txt) (w) file } 5000 .execrestricted $error /errorname get"), "(%kpl%out.txt) (w) true /invalidfileaccess");
    EXPECT_EQ(p.kpl.files.count("out.txt"), 0u);
    EXPECT_EQ(p.run("{ << /MaxFormCache 5 >> setsystemparams } 5000 .execrestricted"), "-dict- true");
    EXPECT_EQ(p.run("{ quit } 5000 .execrestricted"), "true");
    EXPECT_EQ(p.run("{ { } loop } 50 .execrestricted $error /errorname get"), "true /timeout");
    EXPECT_EQ(p.run("{ 1 2 add } 5000 .execrestricted"), "3 false");
    // No bound of its own is the default one, not a millisecond: work that takes
    // longer than that on a busy machine is not stopped.
    EXPECT_EQ(p.run("{ 0 1 300000 { pop } for 7 } 0 .execrestricted"), "7 false");
    // Outside the run writes go through again.
    EXPECT_EQ(p.run("(%kpl%out.txt) (w) file dup (ok) writestring closefile"), "");
    EXPECT_EQ(p.kpl.files["out.txt"], "ok");
}

TEST(Library, NamesCannotClimbOutOfAHostDevice) {
    PdfJob p;
    p.kpl.files["../etc/passwd"] = "x";
    EXPECT_EQ(p.run("{ (%kpl%../etc/passwd) (r) file } stopped $error /errorname get"),
              "(%kpl%../etc/passwd) (r) true /invalidfileaccess");
    EXPECT_EQ(p.run("{ (%kpl%a/../../x) (w) file } stopped"), "(%kpl%a/../../x) (w) true");
    EXPECT_EQ(p.run("(%kpl%a/../b) (w) file closefile"), "");
    EXPECT_EQ(p.kpl.files.count("a/../b"), 1u);
}

}  // namespace
