/*
 * Builds interpreter jobs whose page output is turned into text that tests can compare. A job sets
 * up the context, a recording device and optionally the library devices; the device then appends
 * trace lines through a callback and passes control codes to a second one. PDF bytes go onto the
 * operand stack as a file, a PostScript line opens them and runs a page, and trace, error and
 * stack are read afterwards. Small PDFs are assembled from strings by the free functions at the
 * end. Destroying the job counts the memory blocks that were left behind.
 */
#include "pdftest.h"
#include "testbytes.h"

#include "fakehost.h"
#include "fonts.h"
#include "forms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "devrecord.h"
#include "filters.h"
#include "graphics.h"
#include "vmdevicekinds.h"

#ifndef ORVO_TESTFILES
#error "ORVO_TESTFILES names the folder of the test PDFs"
#endif

namespace pdftest {

namespace {
// The traced operators receive a context but no user pointer, so the job that takes their notes is
// found here. One job at a time can hold it: the last to install the tracer gets the lines.
PdfJob* gShfillTraceJob = nullptr;
}  // namespace

// Runs the registrations once per process, however many jobs are made. The constructor calls this
// before taking its leak baseline, so blocks the registrations keep are not charged to the first
// job.
void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        filterInstall();
        gsRegister();
        fontsRegister();
        formsRegister();
        pdfReadInstall();
    });
}

namespace {

void collect(void* user, const char* text, size_t length) { static_cast<PdfJob*>(user)->trace.append(text, length); }

// Logs each code in hexadecimal before anything answers it, so codes 13 and 38 in turn leave "d
// 26". The test's own hook comes next, and a nonzero result from it ends the call; with 0 the
// default answers below still apply.
int answerControl(VmContext* ctx, int code, void* block, size_t size, void* user) {
    auto* t = static_cast<PdfJob*>(user);
    char b[24];
    std::snprintf(b, sizeof b, "%s%x", t->controls.empty() ? "" : " ", code);
    t->controls += b;
    if (t->answer) {
        const int r = t->answer(t, code, block, size);
        if (r) return r;
    }
    // The size check makes sure the block can hold the path pointer written to it. The new path is
    // not released here: its reference leaves through the block.
    if (code == 13 && size == sizeof(PathObj*)) {
        const VmValue p = pathNewRect(ctx, 0, 0, 612, 792);
        if (vmIsCode(p)) return int(p);
        *static_cast<PathObj**>(block) = pathOf(p);
        return 0;
    }
    return 0;
}

void setupConfig(VmConfig* cfg) { pdfInstallSecurityHandler(cfg); }

const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

}  // namespace

namespace {
// The devices are set up with a pointer to the host's record, so both live in one allocation and
// go away together, after the job.
struct LibraryDevices {
    vmtest::FakeHost host;
    IODevice devices[kVmPdfJobDeviceCount];
};
}  // namespace

PdfJob::PdfJob(bool withLibrary) {
    registerOnce();
    // Taken before the context exists, so that whatever the job allocates counts against it in the
    // destructor.
    m_leakBase = vmLeakedBlocks();
    vmtest::JobOptions o;
    o.setup = setupConfig;
    o.devices = kDevices;
    if (withLibrary) {
        auto* lib = new LibraryDevices;
        vmPdfJobDevices(lib->devices, &lib->host.record, nullptr);
        o.devices = lib->devices;
        m_library = lib;
    }
    m_job = new vmtest::Job(o);
    auto* options = new DevRecordOptions{};
    // The recording device takes patterns whole, as the pages here were traced.
    options->flags = DEV_PATTERNS;
    options->processModel = 7;
    options->write = collect;
    // The device's callbacks get this address back, so a PdfJob has to stay where it was
    // constructed.
    options->user = this;
    options->control = answerControl;
    m_options = options;
    devRecordInstall(m_job->ctx, options);
    // CIE-based colours render through a colour rendering, as the start-up
    // library gives one to the jobs of the bridge.
    // The glyph cache off, as the bridge's PDF jobs set it up: glyphs reach the device as outlines.
    m_job->run("/setcachelimit where { pop 0 setcachelimit } if");
    m_job->run("initgraphics << /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{} {} {}] "
               "/MatrixLMN [3.2406 -0.9689 0.0557 -1.5372 1.8758 -0.2040 -0.4986 0.0415 1.0570] "
               "/RangeLMN [0 1 0 1 0 1] >> setcolorrendering");
    // The set-up code above may already have reached the device; clearing here leaves tests with
    // output of their own code alone.
    trace.clear();
    controls.clear();
}

PdfJob::~PdfJob() {
    // Another job may have installed the tracer since, and its pointer must survive this
    // destructor.
    if (gShfillTraceJob == this) gShfillTraceJob = nullptr;
    // The job goes first because its device was given the options and its context the library's
    // devices. The leak count comes last, when nothing of the job should be left.
    delete m_job;
    delete static_cast<DevRecordOptions*>(m_options);
    delete static_cast<LibraryDevices*>(m_library);
    const int64_t left = vmLeakedBlocks() - m_leakBase;
    if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
}

// Flags are added to those set before and none is taken away, so repeated calls accumulate. The
// device is installed again with the same options object.
void PdfJob::recordWithFlags(uint32_t flags) {
    auto* options = static_cast<DevRecordOptions*>(m_options);
    options->flags |= flags;
    EXPECT_EQ(devRecordInstall(m_job->ctx, options), 0);
}

void PdfJob::recordDeepSamples() {
    auto* options = static_cast<DevRecordOptions*>(m_options);
    options->flags |= DEV_DEPTH_AWARE;
    EXPECT_EQ(devRecordInstall(m_job->ctx, options), 0);
}

// The error name is reset in front of the code, so lastError speaks of this run alone. Trace and
// controls start empty too; a caller who needs the earlier ones must copy them first.
std::string PdfJob::run(const std::string& code) {
    trace.clear();
    controls.clear();
    m_job->messages.clear();
    m_job->run("$error /errorname null put " + code);
    return trace;
}

// Unlike run, this keeps trace and controls, so whatever the code draws is appended to the output
// of the run before.
std::string PdfJob::eval(const std::string& code) {
    m_job->messages.clear();
    m_job->run("$error /errorname null put " + code);
    const std::string s = m_job->stack();
    m_job->clearStack();
    return s;
}

std::string PdfJob::lastError() const {
    const std::string e = m_job->errorEntry("errorname");
    return e == "null" ? "" : e;
}

// The assertions return from this function alone; a caller goes on after a failure. Closing does
// not give up the reference to the file object, hence the separate release.
void PdfJob::putFile(const std::string& name, const std::string& bytes) {
    VmContext* c = m_job->ctx;
    VmValue f = fsOpenFile(c, name.c_str(), FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(f)) << "cannot create " << name;
    ASSERT_EQ(fileWriteBytes(c, f, reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size())), 0);
    fileClose(c, vmFileOf(f), 0);
    objRelease(c, f);
}

void PdfJob::pushBytes(const std::string& bytes) {
    VmContext* c = m_job->ctx;
    VmString* str = vmNewStringFrom(c, bytes.data(), bytes.size(), 0);
    ASSERT_TRUE(str);
    const VmValue f = fileOpenString(c, str, 0);
    // Released before the check, so the string is given back whether or not the file could be
    // opened.
    objRelease(c, vmVal(str));
    ASSERT_FALSE(vmIsCode(f));
    ASSERT_EQ(vmPush(c, f), 0);
}

namespace {

void note(const std::string& line) {
    if (gShfillTraceJob) gShfillTraceJob->trace += line + "\n";
}

// "type=<ShadingType>" and what the reader gave the shading.
std::string describeShading(VmContext* ctx, VmValue d) {
    // Parts are added only when the shading has them: a type 5 mesh with 40 bytes of data and a
    // background gives "type=5 data=40 background".
    std::string line = "type=" + vmtest::show(ctx, dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "ShadingType")));
    // The length of the mesh data and of a sampled function's samples.
    const VmValue data = dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "DataSource"));
    if (vmIsType(data, VT_STRING)) line += " data=" + std::to_string(vmObj(data)->length);
    const VmValue fn = dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "Function"));
    const VmValue samples = vmIsType(fn, VT_DICT) ? dictGet(ctx, vmDictOf(fn), nameFromCString(ctx, "DataSource")) : VM_EMPTY;
    if (vmIsType(samples, VT_STRING)) line += " samples=" + std::to_string(vmObj(samples)->length);
    // An Indexed space's lookup as the reader made it (a string of its bytes).
    const VmValue space = dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "ColorSpace"));
    // An Indexed space is [/Indexed base hival lookup], so the lookup is element 3. One that is no
    // string shows as "?" instead of vanishing from the trace.
    if (vmIsType(space, VT_ARRAY) && vmObj(space)->length == 4 &&
        vmtest::show(ctx, objArrayGet(vmArr(space), 0)) == "/Indexed") {
        const VmValue lookup = objArrayGet(vmArr(space), 3);
        line += vmIsType(lookup, VT_STRING) ? " lookup=" + std::to_string(vmObj(lookup)->length) : " lookup=?";
    }
    if (dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "Background")) != VM_EMPTY) line += " background";
    return line;
}

// Both checks come before the pop, so a refused operand stays on the stack.
int tracedShfill(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue d = vmArg(ctx, 0);
    if (!vmIsType(d, VT_DICT)) return E_typecheck;
    note("ps shfill " + describeShading(ctx, d));
    vmPop(ctx, 1);
    return 0;
}

// makepattern as it is, a shading pattern's shading noted first.
int tracedMakepattern(VmContext* ctx, VmOperator* op) {
    // The pattern dictionary lies below the matrix, hence argument 1. Missing or wrong operands
    // are passed over silently here, and the operator called below deals with them.
    if (vmHas(ctx, 2) && vmIsType(vmArg(ctx, 1), VT_DICT)) {
        const VmValue sh = dictGet(ctx, vmDictOf(vmArg(ctx, 1)), nameFromCString(ctx, "Shading"));
        if (vmIsType(sh, VT_DICT)) note("ps shading pattern " + describeShading(ctx, sh));
    }
    return vmExecObject(ctx, op->arg);
}

}  // namespace

void PdfJob::installShfillTracer() {
    VmContext* c = m_job->ctx;
    gShfillTraceJob = this;
    vmDefineHostOperator(c, "shfill", tracedShfill, 0);
    const VmValue makepattern = dictGet(c, c->g->systemdict, nameFromCString(c, "makepattern"));
    // Without the comparison a second call would put the tracer around itself. The operator found
    // is handed over as the argument that tracedMakepattern executes.
    if (vmIsType(makepattern, VT_OPERATOR) && reinterpret_cast<VmOperator*>(vmObj(makepattern))->proc != tracedMakepattern)
        vmDefineHostOperator(c, "makepattern", tracedMakepattern, makepattern);
}

// The file is pushed first, so the code finds it as the operand of PDFfile; page 2 without options
// runs "PDFfile 2 PDFpage". A PostScript error does not fail the test here, so callers look at
// lastError.
std::string PdfJob::runPage(const std::string& pdf, int page, const std::string& options) {
    job().clearStack();
    pushBytes(pdf);
    run("PDFfile " + (options.empty() ? std::to_string(page) : "<< /PageNumber " + std::to_string(page) + " " + options + " >>") +
        " PDFpage");
    return trace;
}

// Objects 1, 2, 3 and 5 are taken by the catalog, page tree, page and content.
std::string onePage(const std::string& content, const std::string& resources,
                    const std::vector<std::pair<int, std::string>>& objects, const std::string& catalogExtra) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << " + resources +
                    " >> /Contents 5 0 R >>");
    b.stream(5, "", content);
    for (const auto& [n, body] : objects) {
        // The first bar divides entries from data, so the data may contain more bars: "stream:/N
        // 3|abc" gives the entries "/N 3" and the data "abc".
        if (body.rfind("stream:", 0) == 0) {
            const size_t bar = body.find('|');
            b.stream(n, body.substr(7, bar - 7), body.substr(bar + 1));
        } else {
            b.object(n, body);
        }
    }
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// The page run resets the error name and clears the stack, so an error or operands left by setUp
// do not show in the result.
Ran run(const std::string& pdf, const std::string& setUp) {
    PdfJob job(true);
    if (!setUp.empty()) job.run(setUp);
    Ran r;
    r.trace = job.runPage(pdf);
    r.error = job.lastError();
    r.stack = job.job().stack();
    return r;
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The search advances by the length of what,
// which must therefore not be empty.
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

std::string testFile(const std::string& relative) { return std::string(ORVO_TESTFILES) + "/" + relative; }

std::string readFile(const std::string& path) { return KPL::test::readFileBytes(path); }

}  // namespace pdftest
