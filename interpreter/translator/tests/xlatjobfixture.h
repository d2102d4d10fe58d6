// A PostScript-output instance started from the translator's start-up
// files, its "%temp%" and "%kpl%" in a host file system in memory, and the
// checks every written document goes through (the DSC checker and gs).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "disclist.h"
#include "dscchecker.h"
#include "fakehost.h"
#include "filters.h"
#include "forms.h"
#include "gfxtest.h"
#include "harness.h"
#include "vmdevicekinds.h"
#include "xlatfixture.h"
#include "xlatlayers.h"
#include "xlattranslator.h"

namespace xlattest {

class Instance {
public:
    Instance() {
        registerTranslator();
        const int n = vmPdfJobDevices(devices, &host.record, nullptr);
        EXPECT_GT(n, 0);
        vmtest::JobOptions o;
        o.startFile = "%lib%xlatinit.ps";
        o.devices = devices;
        trace = std::make_unique<gfxtest::TraceJob>(0, 7, 200, 200, o);
        job = &trace->job();
    }
    VmContext* ctx() const { return job->ctx; }
    // Runs one job of the server; the operand stack it left.
    std::string run(const std::string& text) {
        job->clearStack();
        job->output.clear();
        job->messages.clear();
        job->run(text);
        const std::string s = job->stack();
        job->clearStack();
        return s;
    }
    // Runs the text as one job of the server on the device and ends the
    // device (another device taking its place, as the next job's would: the
    // page device of a job stays the server's until then); the messages it printed.
    std::string translate(const std::string& options, const std::string& body) {
        run("<< /OutputDevice (" + options + ") >> setpagedevice " + body);
        std::string said = job->output + job->messages;
        endDevice();
        return said;
    }
    void endDevice() { run("<< /OutputDevice (xlat;filename=%ram%next.ps;temp=%ram%next) >> setpagedevice"); }
    // A file of the host, or "<none>".
    std::string file(const std::string& name) const {
        const auto it = host.files.find(name);
        return it == host.files.end() ? "<none>" : it->second;
    }
    // The host's files whose names start with the prefix.
    std::vector<std::string> files(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& [name, data] : host.files)
            if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
        return names;
    }

    vmtest::FakeHost host;
    IODevice devices[kVmPdfJobDeviceCount];
    std::unique_ptr<gfxtest::TraceJob> trace;
    vmtest::Job* job = nullptr;
};

// The options that put a translation in the host's out.ps, on a letter page.
inline const char* const kLetterOutput = "filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11";

// A job translated by a fresh server through the device with the items; the text of out.ps.
inline std::string translateJob(const std::string& job, const std::string& items, const char* device = "xlat") {
    Instance in;
    EXPECT_EQ(in.translate(std::string(device) + ";" + kLetterOutput + ";" + items, job), "");
    return in.file("out.ps");
}

// The page body after the page set-up, up to the page restore.
inline std::string pageBody(const std::string& doc) {
    const size_t at = doc.find("%%EndPageSetup\n");
    if (at == std::string::npos) return "<no page>";
    const size_t end = doc.find("pr\n", at);
    return end == std::string::npos ? "<no end>" : doc.substr(at + 15, end - at - 15);
}

inline const IODevice kRamDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                       {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                       {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// A job on a translator device installed with the options (the output file
// "%ram%out.ps" and the temporary prefix "%ram%t" come first, so the
// options may name others), kept across runs.
class Direct {
public:
    explicit Direct(const std::string& options) {
        registerTranslator();
        vmtest::JobOptions o;
        o.devices = kRamDevices;
        trace = std::make_unique<gfxtest::TraceJob>(0, 7, 200, 200, o);
        const std::string name = options.substr(0, options.find(';'));
        const std::string items = options.size() > name.size() ? options.substr(name.size()) : "";
        run("<< /OutputDevice (" + name + ";filename=%ram%out.ps;temp=%ram%t" + items + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
    }
    VmContext* ctx() const { return trace->ctx(); }
    void run(const std::string& code) {
        trace->run(code);
        error = trace->lastError();
    }
    VmValue eval(const std::string& code) {
        trace->job().clearStack();
        run(code);
        if (!vmHas(ctx(), 1)) return VM_NULL;
        const VmValue v = vmArg(ctx(), 0);
        objAddRef(v);
        trace->job().clearStack();
        return v;
    }
    std::string stack(const std::string& code) {
        trace->job().clearStack();
        run(code);
        const std::string s = trace->job().stack();
        trace->job().clearStack();
        return s;
    }
    DeviceNode* base() const { return xlatFindNode(ctx(), "@xlatsep"); }
    XlatDevice* dev() const { return xlatDeviceOf(base()); }
    std::string ramFile(const std::string& name) const {
        const VmValue f = fsOpenFile(ctx(), name.c_str(), FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int c; (c = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(c);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    // What the current page's body holds so far (of the layer at the chain's top when it writes).
    std::string pageText() const {
        XlatDevice* d = xlatDeviceOf(xlatBaseNode(ctx()));
        if (!d || !d->pageFile) return "<none>";
        fileFlushBuffer(ctx(), vmFileOf(d->pageFile));
        char name[512];
        const XlatJob* j = d->job;
        const std::string tag = d->epsSubFile ? "ep" : "pg" + std::to_string(j->nextPage - j->firstPage);
        return ramFile(xlatTempName(d, name, tag.c_str()));
    }
    std::string error;
    std::unique_ptr<gfxtest::TraceJob> trace;
};

// gs's answer to a document: its exit status and what it printed.
struct GsResult {
    int status = -1;
    std::string output;
};

inline GsResult runGs(const std::string& document, const std::string& device = "nullpage") {
    const std::string path = "/tmp/tulnxlat-" + std::to_string(::getpid()) + ".ps";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(document.data(), 1, document.size(), f);
        std::fclose(f);
    }
    GsResult r;
    FILE* p = ::popen(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=" + device + " " + path + " 2>&1").c_str(), "r");
    if (p) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
        r.status = ::pclose(p);
    }
    std::remove(path.c_str());
    return r;
}

// The document is accepted by the DSC checker and runs in gs without an error.
inline void expectValidDocument(const std::string& document) {
    const orvotest::DscReport report = orvotest::dscCheck(document);
    EXPECT_EQ(report.error, "") << document;
    const GsResult r = runGs(document);
    EXPECT_EQ(r.status, 0) << r.output << "\n" << document;
    EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output << "\n" << document;
}

}  // namespace xlattest
