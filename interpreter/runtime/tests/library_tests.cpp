// The start-up library in a PDF job's device table: resources per category,
// the error report the bridge reads, font substitution, restricted runs.
#include <gtest/gtest.h>

#include "fakehost.h"
#include "harness.h"

using vmtest::Job;
using vmtest::JobOptions;

namespace {

struct PdfJob {
    vmtest::FakeHost kpl;
    IODevice devices[kVmPdfJobDeviceCount];
    Job* job = nullptr;
    PdfJob() {
        EXPECT_GT(vmPdfJobDevices(devices, &kpl.record, nullptr), 0);
        JobOptions o;
        o.devices = devices;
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
        {"/StandardEncoding /Encoding findresource 65 get", "/A"},
        {"/CIDInit /ProcSet findresource type", "dicttype"},
        {"/FontType /Category findresource /Instances get 42 known", "true"},
        {"/Category /Category resourcestatus", "0 -1 true"},
        {"(Identity*) { dup length string copy } 100 string /CMap resourceforall", "(Identity-H) (Identity-V)"},
        {"0 (Uni*-UCS2-H) { pop 1 add } 100 string /CMap resourceforall 4 ge", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.run(c.text), c.stack) << c.text << "\n" << p.job->messages;
}

TEST(Library, MissingResourceLeavesItsOperands) {
    PdfJob p;
    EXPECT_EQ(p.run("{ /NoSuchCMap /CMap findresource } stopped $error /errorname get"), "/NoSuchCMap /CMap true /undefinedresource");
    EXPECT_EQ(p.run("{ /X /NoSuchCategory findresource } stopped $error /errorname get $error /errorinfo get"),
              "/X /NoSuchCategory true /undefined [/NoSuchCategory /Category]");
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
    };
    for (const auto& c : cases) EXPECT_EQ(p.run(c.text), c.stack) << c.text << "\n" << p.job->messages;
    EXPECT_EQ(p.run("<< /BlockFontFallback true >> setuserparams { /NoSuchFont vdxsubstitutefont } stopped "
                    "$error /errorname get"),
              "/NoSuchFont true /undefinedresource");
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
