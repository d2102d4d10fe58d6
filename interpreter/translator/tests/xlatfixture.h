// A translator device over a file in memory for the writer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "disclist.h"
#include "filters.h"
#include "fonts.h"
#include "forms.h"
#include "gfxtest.h"
#include "harness.h"
#include "vmdevicekinds.h"
#include "vmnames.h"
#include "xlatdevice.h"
#include "xlattranslator.h"

namespace xlattest {

// The graphics, the page recorder and the two translator devices, before the first job.
inline void registerTranslator() {
    static bool once = [] {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
        formsRegister();
        disclistRegister();
        xlatRegister();
        return true;
    }();
    (void)once;
}

inline const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                    {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                                    {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
inline vmtest::JobOptions jobOptions() {
    // A graphics state: the open installs the translator's layers in its chain.
    registerTranslator();
    vmtest::JobOptions o;
    o.devices = kDevices;
    return o;
}

class Out {
public:
    explicit Out(const char* options = "xlat") : job(jobOptions()) {
        EXPECT_EQ(xlatParseOptions(job.ctx, options, 0, &state), 0);
        dev.ctx = job.ctx;
        dev.job = state;
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        for (int k = 0; k < 6; ++k) dev.defaultMatrix[k] = dev.writtenMatrix[k] = identity[k];
        open();
    }
    ~Out() {
        closeFile();
        job.clearStack();
        xlatFreeJob(job.ctx, state);
    }
    VmContext* ctx() const { return job.ctx; }
    void open() {
        closeFile();
        const VmValue f = fsOpenFile(ctx(), "%ram%out.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(f));
        dev.pageFile = f;
        state->column = 0;
    }
    void closeFile() {
        if (!dev.pageFile) return;
        fileClose(ctx(), vmFileOf(dev.pageFile), 0);
        objRelease(ctx(), dev.pageFile);
        dev.pageFile = 0;
    }
    // What was written since open (the file is closed; open again to write more).
    std::string bytes() {
        closeFile();
        const VmValue f = fsOpenFile(ctx(), "%ram%out.ps", FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int c; (c = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(c);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    // Runs PostScript and takes the top operand (the reference is the caller's).
    VmValue eval(const std::string& code) {
        job.clearStack();
        job.run(code);
        if (!vmHas(ctx(), 1)) return VM_NULL;
        const VmValue v = vmArg(ctx(), 0);
        objAddRef(v);
        job.clearStack();
        return v;
    }

    vmtest::Job job;
    XlatJob* state = nullptr;
    XlatDevice dev{};
};

}  // namespace xlattest
