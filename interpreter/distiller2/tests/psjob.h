// A PostScript job distilled as a job is: the program selects the "dist"
// output device (its file a temporary one on "%ram%"), its setpagedevice and
// setdistillerparams go to the distiller, its showpage ends pages through the
// page device, and the end of the job is the request "distendjob". The job
// answers the written PDF's bytes; each job checks that no VM block is left.
// A PDF file takes the same road through the PDF reader, page by page.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devices.h"
#include "distdevice.h"
#include "distlayers.h"
#include "distpaint.h"
#include "filters.h"
#include "fonts.h"
#include "forms.h"
#include "gfxtest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "pageraster.h"
#include "pdfread.h"
#include "vmdevicekinds.h"
#include "vmnames.h"

namespace disttest {

inline const IODevice kPsJobDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                         {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

inline vmtest::JobOptions psJobOptions() {
    static const bool once = [] {
        gfxtest::registerOnce();
        filterInstall();
        formsRegister();
        fontsRegister();
        pageRasterRegister();
        distDeviceRegister();
        // The PDF reader's operators, for PDF input.
        pdfReadInstall();
        return true;
    }();
    (void)once;
    vmtest::JobOptions o;
    o.devices = kPsJobDevices;
    return o;
}

// distendjob: the end of the job, as the job server sends it.
inline int opPsEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// The devices of a PDF job (the start-up library with its font substitution, the
// base 35 in "%font%"), with "%temp%" on RAM as the plain job has it. A PDF job
// has them: without them the reader has no substitutes for unembedded fonts.
inline vmtest::JobOptions libraryJobOptions() {
    static IODevice devices[kVmPdfJobDeviceCount + 1];
    static const bool once = [] {
        (void)psJobOptions();
        const int n = vmPdfJobDevices(devices, nullptr, nullptr);
        if (n <= 0) return false;
        devices[n + 1] = devices[n];
        devices[n] = kPsJobDevices[1];
        return true;
    }();
    vmtest::JobOptions o = psJobOptions();
    if (once) o.devices = devices;
    return o;
}

inline constexpr bool kStartupLibrary = true;

class PsJob {
public:
    explicit PsJob(bool library = false) : trace(0, 7, 200, 200, library ? libraryJobOptions() : psJobOptions()) {
        ctx()->g->hostJob = &host;
        EXPECT_EQ(vmDefineHostOperator(ctx(), "distendjob", opPsEndJob, 0), 0);
        // The start-up file's TarvikDict: the end of the job shows a last page that was marked.
        run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 /DoImplicitEOJshowpage true "
            "/CustomColours << >> >> put setglobal");
    }
    ~PsJob() {
        VmContext* c = ctx();
        // The chain goes (and with it the job record) before the host record.
        run("nulldevice");
        for (const char* n : {"distendjob", "TarvikDict"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        c->g->hostJob = nullptr;
        trace.job().clearStack();
    }
    VmContext* ctx() { return trace.ctx(); }
    void run(const std::string& code) { trace.job().run(code); }
    // The last error's name, or "".
    std::string err(const std::string& code) {
        trace.job().messages.clear();
        run(code);
        return trace.lastError();
    }
    // Distils the program: the device selected first, the parameters (a dictionary's
    // entries, or "") set before the program runs, the end of the job after it. The
    // bytes of the file, or "<none>" when none was left; *error takes the first error.
    std::string distil(const std::string& program, const std::string& params = "", std::string* error = nullptr) {
        std::string first = err("<< /OutputDevice (dist;filename=" + std::string(kFile) + ") >> setpagedevice");
        if (first.empty() && !params.empty()) first = err("<< " + params + " >> setdistillerparams");
        if (first.empty()) first = err(program);
        const std::string end = err("distendjob");
        if (first.empty()) first = end;
        if (error) *error = first.empty() ? "" : first + ": " + trace.job().messages;
        return file();
    }
    // Distils every page of a PDF (its bytes) read by the PDF reader: each page's media box
    // becomes the page size, the job's own save around the pages (as the start-up file makes it).
    // The boxes are read as reals, as the SDK's PDF job reads them: the reader's integers would
    // round a page of 425.197 points to 425.
    std::string distilPdf(const std::string& bytes, const std::string& params = "", std::string* error = nullptr) {
        std::string first = err("<< /OutputDevice (dist;filename=" + std::string(kFile) + ") >> setpagedevice");
        if (first.empty()) first = err("<< /FloatingPointPDFBBoxes true >> setuserparams");
        if (first.empty() && !params.empty()) first = err("<< " + params + " >> setdistillerparams");
        if (first.empty()) first = err("/jobsave save def");
        VmString* s = first.empty() ? vmNewStringFrom(ctx(), bytes.data(), bytes.size(), 0) : nullptr;
        if (s) {
            trace.job().clearStack();
            const VmValue f = fileOpenString(ctx(), s, 0);
            objRelease(ctx(), vmVal(s));
            if (vmIsCode(f) || vmPush(ctx(), f) != 0) first = "no file";
        }
        if (first.empty())
            first = err("PDFfile /src exch def 1 1 src PDFpagecount { /n exch def "
                        "src n PDFpagebbox /ury exch def /urx exch def /lly exch def /llx exch def "
                        "<< /PageSize [urx llx sub ury lly sub] >> setpagedevice src n PDFpage showpage } for");
        const std::string end = err("distendjob");
        if (first.empty()) first = end;
        if (error) *error = first.empty() ? "" : first + ": " + trace.job().messages;
        return file();
    }
    std::string file() {
        const VmValue f = fsOpenFile(ctx(), kFile, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int ch; (ch = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(ch);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    static constexpr const char* kFile = "%ram%psjob.pdf";
    KPL::OrvoPrivate host{};
    // Checks at its end that the context gave every block back.
    gfxtest::TraceJob trace;
};

}  // namespace disttest
