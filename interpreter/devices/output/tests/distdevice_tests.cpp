// The "dist" device: its options, the job record it makes in both set-ups,
// the page set-up (resolution, user unit, thumbnail formats) and the
// control codes of "@distpage"; every job's end leaves no block behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "distdevice.h"
#include "distlayers.h"
#include "distpaint.h"
#include "domadapter.h"
#include "filters.h"
#include "forms.h"
#include "gfxtest.h"
#include "orvojob.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmdevicekinds.h"

namespace {

// Runs the "dist" output device inside a scratch interpreter job, from its option string to the
// page set-up, and checks the state it leaves. Each case builds a DistJob, opens the device
// through distDeviceOpen or setpagedevice, then reads the job record back through a control call
// on the current device chain. A DistJob has two set-ups: PostScript, whose chain ends in "@page",
// and DOM, which adds adapter state and ends in "@distpage". The environment and the services hook
// are shared by the whole process, so a test that changes them puts them back or clears them.
const IODevice kDevices[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {"%temp%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                             {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// The function-local static makes the registrations run once per process, however many jobs are
// built. DistJob calls this while initialising its trace member, so the filters, forms and devices
// are registered before the first interpreter job exists.
vmtest::JobOptions jobOptions() {
    static bool once = [] {
        gfxtest::registerOnce();
        filterInstall();
        formsRegister();
        pageRasterRegister();
        distDeviceRegister();
        return true;
    }();
    (void)once;
    vmtest::JobOptions o;
    o.devices = kDevices;
    return o;
}

// A job of the SDK: the job record, and with dom the adapter state of a DOM-painting job.
class DistJob {
public:
    // The host record and the adapter state can only be attached once trace has been built,
    // because the context comes from it. The two switches are written only with dom; without it
    // they are ignored. Passing record as false leaves the job without the SDK's record, which
    // makes opening fail with E_undefined.
    explicit DistJob(bool dom, uint8_t switchA = 0, uint8_t switchB = 0, bool record = true)
        : trace(0, 7, 200, 200, jobOptions()) {
        if (record) ctx()->g->hostJob = &priv;
        if (dom) {
            EXPECT_EQ(KPL::domMakeAdapterState(ctx(), 0), 0);
            KPL::domAdapterStateOf(ctx())->distSwitchA = switchA;
            KPL::domAdapterStateOf(ctx())->distSwitchB = switchB;
        }
    }
    // Teardown order matters: "nulldevice" drops the dist chain while the adapter state and host
    // record are still in place, then the adapter state goes, then the pointer to priv is cleared.
    // It runs for PostScript jobs too, where no adapter state was made.
    ~DistJob() {
        // The chain goes (and with it the job) before the job record.
        trace.job().run("nulldevice");
        KPL::domFreeAdapterState(ctx());
        ctx()->g->hostJob = nullptr;
    }
    // The result is one of three things: a page device, an E_ error code, or plain 0 for a refused
    // option string. A device comes with a reference that the caller gives back with objRelease;
    // this class does not release it.
    VmContext* ctx() { return trace.ctx(); }
    // The constructor's answer; the page device it gives becomes the current one.
    VmValue open(const char* options) {
        result = distDeviceOpen(ctx(), options);
        return result;
    }
    // Control code 0x13805 makes the device write a pointer to its DistContent into c, hence the
    // size of a pointer as the length. A nonzero answer or an empty pointer gives null. The record
    // belongs to the device, so the pointer must not be used after another device replaces this
    // one.
    DistState* job() {
        DistContent* c = nullptr;
        if (devControl(ctx(), 0x13805, &c, sizeof c) != 0 || !c) return nullptr;
        return c->job;
    }
    // Joins the device names from the top of the chain down with single spaces, for example "@dist
    // @page", so one string comparison checks both the members and their order.
    std::string chain() {
        std::string names;
        for (DeviceNode* n = gsCurrent(ctx())->chain; n; n = n->next)
            names += std::string(names.empty() ? "" : " ") + n->desc->name;
        return names;
    }
    // Declared before trace on purpose: members are destroyed in reverse order, so the record that
    // hostJob pointed to outlives the interpreter job.
    KPL::OrvoPrivate priv{};
    gfxtest::TraceJob trace;
    VmValue result = 0;
};


// The tolerance is relative for large values and absolute below 1: for b = 1000 it is 0.001, for b
// = 0.005 it is 1e-6.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::fmax(1.0, std::fabs(b)); }

TEST(DistDevice, OptionsGivePageSizeAndFileName) {
    struct Case {
        const char* options;
        bool accepted;
        int32_t width, height;
        const char* file;
    };
    // These two strings sit on either side of the file name limit: 512 characters are accepted,
    // 513 refuse the whole option string. They are named locals because the table keeps only their
    // c_str() pointers.
    const std::string longName = "dist;filename=" + std::string(513, 'a');
    const std::string longest = "dist;filename=" + std::string(512, 'b');
    // Sizes become whole points. A bare number is in inches, 8.5 x 72 = 612; "p" counts pixels,
    // 1000 x 72 / 288 = 250 and 2001 gives 500.25, cut to 500; "m" is millimetres, 25.4 being one
    // inch or 72. A side that is not given is 14400.
    const Case cases[] = {
        {"dist", true, 14400, 14400, "tuln.pdf"},
        {"dist;width=8.5;height=11", true, 612, 792, "tuln.pdf"},
        {"dist;height=11;width=8.5;filename=%ram%out.pdf;temp=x", true, 612, 792, "%ram%out.pdf"},
        {"dist;width=1000p;height=2001p", true, 250, 500, "tuln.pdf"},  // pixels at 288 dpi, truncated
        {"dist;width=25.4m", true, 72, 14400, "tuln.pdf"},
        {longest.c_str(), true, 14400, 14400, nullptr},
        {"dist;dpi=72", false, 0, 0, nullptr},
        {"dist;width=0", false, 0, 0, nullptr},
        {"dist;width=abc", false, 0, 0, nullptr},
        {"dist;width=1e30", false, 0, 0, nullptr},
        {"dist;width=-3", false, 0, 0, nullptr},
        {longName.c_str(), false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options).substr(0, 60));
        // A new job for each row, so no device or job record from the previous option string can
        // influence the next.
        DistJob j(false);
        const VmValue r = j.open(c.options);
        if (!c.accepted) {
            EXPECT_EQ(r, VmValue(0));
            continue;
        }
        ASSERT_FALSE(vmIsCode(r));
        PageDeviceRecord* pd = pageRecordOf(r);
        ASSERT_NE(pd, nullptr);
        EXPECT_EQ(pd->pageSize[0], float(c.width));
        EXPECT_EQ(pd->pageSize[1], float(c.height));
        EXPECT_EQ(pd->xres, 288.f);
        EXPECT_EQ(pd->pageFlags & 0x88180u, 0x88180u);
        EXPECT_EQ(pd->pageFlags & 0x400000u, 0u);
        EXPECT_EQ(pd->flags2 & 2u, 2u);
        DistState* s = j.job();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->device.pageWidth, c.width);
        EXPECT_EQ(s->device.pageHeight, c.height);
        if (c.file) EXPECT_STREQ(s->outputName, c.file);
        else EXPECT_EQ(std::strlen(s->outputName), 512u);
        objRelease(j.ctx(), r);
    }
}

TEST(DistDevice, JobRecordOfEachSetUp) {
    {
        DistJob j(false);
        ASSERT_EQ(vmSetSwitch(j.ctx(), 1), 0);
        const VmValue r = j.open("dist");
        ASSERT_FALSE(vmIsCode(r));
        objRelease(j.ctx(), r);
        // The switch was set to 1 before opening and reads 0 afterwards: opening the device resets
        // it.
        EXPECT_EQ(vmSwitch(), 0u);
        EXPECT_EQ(j.chain(), "@dist @page");
        DistState* s = j.job();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->device.rasterMemoryLimit, 0xE00000);
        EXPECT_EQ(s->device.count, 256);
        EXPECT_EQ(s->kernDecimals, 0);
        EXPECT_EQ(s->device.kernMultiplier, 1.f);
        EXPECT_EQ(s->device.kernStep, 0.5f);
        EXPECT_NE(s->storedParams, nullptr);
        EXPECT_EQ(s->compatLevel, 13);  // the defaults applied
        EXPECT_NE(s->jobFlags & DIST_JOB_RAM_DEVICE, 0u);
        EXPECT_EQ(s->jobFlags & (uint32_t(DIST_JOB_NO_CULLING) | uint32_t(DIST_JOB_SDK_NUMBERING)), 0u);
        EXPECT_EQ(s->device.text[0], 'Z');
        EXPECT_EQ(s->device.text[1], 'Z');
        EXPECT_EQ(s->device.text[2], 0);
        EXPECT_EQ(s->device.settings[2], 0.015f);
        EXPECT_NE(s->host.security, nullptr);
        EXPECT_NE(s->host.encryptDict, nullptr);
        EXPECT_EQ(s->host.opened(j.ctx(), s, nullptr), 0);
        EXPECT_EQ(s->device.encodings[0], nameFromCString(j.ctx(), "MacRomanEncoding"));
        EXPECT_EQ(s->device.encodings[1], nameFromCString(j.ctx(), "WinAnsiEncoding"));
        EXPECT_EQ(s->device.below->desc->name, std::string("@page"));
    }
    {
        // The second switch without the SDK glue's numbering services: nothing could number the update.
        DistJob j(true, 1, 1);
        // The hook is a process-wide pointer, so it is saved and put back. The check between uses
        // EXPECT, which does not leave the test on failure, so the restore below it still runs.
        const DistSdkServices* installed = distSdkServicesHook;
        distSdkServicesHook = nullptr;
        EXPECT_EQ(j.open("dist;width=8.5;height=11"), VmValue(E_configurationerror));
        distSdkServicesHook = installed;
    }
    {
        // The job keeps this table's address after the hook is restored, as the comparison with
        // s->sdk shows. Its entries are all empty: opening asks only that a table is installed.
        static const DistSdkServices kServices = {};
        const DistSdkServices* installed = distSdkServicesHook;
        distSdkServicesHook = &kServices;
        DistJob j(true, 1, 1);
        const VmValue r = j.open("dist;width=8.5;height=11");
        // Restored before the first ASSERT, which would return from the test and leave the hook
        // pointing at this table.
        distSdkServicesHook = installed;
        ASSERT_FALSE(vmIsCode(r));
        objRelease(j.ctx(), r);
        EXPECT_EQ(j.chain(), "@dist @distpage");
        DistState* s = j.job();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->device.domSetup, 1);
        EXPECT_NE(s->jobFlags & DIST_JOB_NO_CULLING, 0u);
        EXPECT_NE(s->jobFlags & DIST_JOB_SDK_NUMBERING, 0u);
        // An incremental update: the glue's services number it and the catalog writer ends it.
        EXPECT_EQ(s->sdk, &kServices);
        EXPECT_EQ(s->incrementalUpdate, 1);
        // Marks outside the clip box reach the distiller.
        EXPECT_EQ(gsCurrent(j.ctx())->devFlags & DEV_CLIP_TEST, 0u);
        for (DeviceNode* n = gsCurrent(j.ctx())->chain; n; n = n->next)
            if (n == gsCurrent(j.ctx())->chain) { EXPECT_EQ(n->desc->flags & DEV_CLIP_TEST, 0u); }
    }
    {
        DistJob j(true, 0, 0);
        const VmValue r = j.open("dist");
        ASSERT_FALSE(vmIsCode(r));
        objRelease(j.ctx(), r);
        EXPECT_EQ(j.job()->jobFlags & (uint32_t(DIST_JOB_NO_CULLING) | uint32_t(DIST_JOB_SDK_NUMBERING)), 0u);
        EXPECT_EQ(j.job()->sdk, nullptr);
        EXPECT_EQ(j.job()->incrementalUpdate, 0);
        EXPECT_NE(gsCurrent(j.ctx())->devFlags & DEV_CLIP_TEST, 0u);
    }
    {
        // No job record of the SDK: the second switch cannot be read.
        DistJob j(false, 0, 0, false);
        EXPECT_EQ(j.open("dist"), VmValue(E_undefined));
    }
    // vmSetSwitch answers 0 when it takes a value. It answers 1 when there is no context, even for
    // the valid value 0, and when the value is 2.
    EXPECT_EQ(vmSetSwitch(nullptr, 0), 1);
    {
        DistJob j(false);
        EXPECT_EQ(vmSetSwitch(j.ctx(), 2), 1);
    }
}

TEST(DistDevice, KerningPrecisionFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        int32_t digits;
        float multiplier, step;
    };
    // With d digits the multiplier is 10^d and the step half a unit of the last digit: 3 gives
    // 1000 and 0.5 / 1000 = 0.0005. Unset or negative falls back to 2, "1x" is read up to its
    // first non-digit, and a huge number is held at 9.
    const Case cases[] = {
        {nullptr, 2, 100, 0.005f}, {"3", 3, 1000, 0.0005f}, {"-1", 2, 100, 0.005f},
        {"0", 0, 1, 0.5f},         {"1x", 1, 10, 0.05f},    {"999999999999", 9, 1e9f, 0.5f / 1e9f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The variable has to be set before the device is opened. Registration happens once per
        // process, yet each row gets its own precision, so the value is read per job and not at
        // registration.
        if (c.value) setenv("Q_KERN_PRECISION_DIGITS", c.value, 1);
        else unsetenv("Q_KERN_PRECISION_DIGITS");
        DistJob j(true);
        const VmValue r = j.open("dist");
        ASSERT_FALSE(vmIsCode(r));
        objRelease(j.ctx(), r);
        DistState* s = j.job();
        EXPECT_EQ(s->kernDecimals, c.digits);
        EXPECT_TRUE(near(s->device.kernMultiplier, c.multiplier));
        EXPECT_TRUE(near(s->device.kernStep, c.step));
    }
    unsetenv("Q_KERN_PRECISION_DIGITS");
    // The PostScript set-up ignores the variable.
    setenv("Q_KERN_PRECISION_DIGITS", "3", 1);
    {
        DistJob j(false);
        const VmValue r = j.open("dist");
        objRelease(j.ctx(), r);
        EXPECT_EQ(j.job()->kernDecimals, 0);
    }
    unsetenv("Q_KERN_PRECISION_DIGITS");
    for (const char* v : {"1", "0"}) {
        setenv("Q_REMOVE_DUPLICATE_CNTRMASK", v, 1);
        DistJob j(false);
        const VmValue r = j.open("dist");
        objRelease(j.ctx(), r);
        EXPECT_EQ((j.job()->jobFlags & DIST_JOB_REMOVE_DUP_CNTRMASK) != 0, v[0] == '1');
    }
    unsetenv("Q_REMOVE_DUPLICATE_CNTRMASK");
}

TEST(DistDevice, PageSetUpResolutionAndUserUnit) {
    DistJob j(false);
    VmContext* c = j.ctx();
    const VmValue r = j.open("dist");
    ASSERT_FALSE(vmIsCode(r));
    DistState* s = j.job();
    PageDeviceRecord* pd = pageRecordOf(r);
    // The resolution is clamped and taken out of the request; the request is kept.
    VmDict* keys = vmNewDict(c, 4, 0);
    // The two axes are clamped separately to 72 through 2400: 50 rises to 72 and 5000 falls to
    // 2400. The key then disappears from the request but is still found in pageParams, so the kept
    // copy has to be a different dictionary from keys.
    VmArray* hw = vmNewArray(c, 2, 0);
    hw->elems[0] = vmInt(50);
    hw->elems[1] = vmInt(5000);
    ASSERT_EQ(dictPut(c, keys, nameFromCString(c, "HWResolution"), vmVal(hw)), 0);
    ASSERT_EQ(distPageSetup(c, s, pd, keys), 0);
    EXPECT_EQ(pd->xres, 72.f);
    EXPECT_EQ(pd->yres, 2400.f);
    EXPECT_EQ(dictGet(c, keys, nameFromCString(c, "HWResolution")), VM_EMPTY);
    ASSERT_TRUE(vmIsType(s->device.pageParams, VT_DICT));
    EXPECT_NE(dictGet(c, vmDictOf(s->device.pageParams), nameFromCString(c, "HWResolution")), VM_EMPTY);
    objRelease(c, vmVal(keys));

    struct Case {
        float width, height;
        int32_t level;
        int expected;
        int32_t unit;
        float newWidth, newHeight;
    };
    // The unit is the smallest whole number that brings the longer side to 14400 or less: 20000 /
    // 14400 is 1.39, so 2, and 40000 / 14400 is 2.78, so 3; both sides are divided by it. Level 14
    // refuses a page that needs a unit above 1 but takes exactly 14400. A side of 1e30 is refused
    // even at level 17.
    const Case cases[] = {
        {20000, 10000, 17, 0, 2, 10000, 5000},
        {20000, 10000, 14, E_configurationerror, 0, 0, 0},
        {10000, 40000, 16, 0, 3, 10000.f / 3, 40000.f / 3},
        {14400, 14400, 14, 0, 1, 14400, 14400},
        {1e30f, 100, 17, E_configurationerror, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.width);
        // distPageSetup rewrites the page size and the user unit in place, so every input is set
        // again for each row; otherwise a row would start from the size its predecessor had
        // already divided.
        pd->pageSize[0] = pd->requestedSize[0] = k.width;
        pd->pageSize[1] = pd->requestedSize[1] = k.height;
        pd->media[0].width = pd->media[0].height = 14400;
        s->compatLevel = k.level;
        s->userUnit = 1;
        EXPECT_EQ(distPageSetup(c, s, pd, nullptr), k.expected);
        if (k.expected) continue;
        EXPECT_EQ(s->userUnit, k.unit);
        EXPECT_FLOAT_EQ(pd->pageSize[0], k.newWidth);
        EXPECT_FLOAT_EQ(pd->pageSize[1], k.newHeight);
    }
    objRelease(c, r);

    // The DOM set-up never takes a user unit.
    DistJob d(true);
    const VmValue dr = d.open("dist");
    ASSERT_FALSE(vmIsCode(dr));
    PageDeviceRecord* dpd = pageRecordOf(dr);
    // Level 17 accepts a 20000 point side in the PostScript set-up, as the first row above shows,
    // so the refusal here comes from the DOM set-up and not from the level.
    dpd->pageSize[0] = 20000;
    d.job()->compatLevel = 17;
    EXPECT_EQ(distPageSetup(d.ctx(), d.job(), dpd, nullptr), E_configurationerror);
    objRelease(d.ctx(), dr);
}

TEST(DistDevice, ThumbnailFormatsByPageArea) {
    DistJob j(false);
    struct Case {
        int64_t area;
        bool mono;
        std::vector<uint32_t> formats;
    };
    // The limit passed below is 0xE00000 = 14,680,064. Three times 4,893,354 is 14,680,062 and
    // fits, giving one format; one unit of area more makes 14,680,065 and the page is split into
    // three. Larger areas drop to a single smaller format and then to none. For 2^62 the product
    // 3A would not fit in 64 signed bits, and the answer must still be none.
    const Case cases[] = {
        {1000000, false, {0xC00104Fu}},
        {4893354, false, {0xC00104Fu}},  // 3A = 14,680,062
        {4893355, false, {0x801021u, 0x881021u, 0x901021u}},
        {10000000, false, {0x801021u, 0x881021u, 0x901021u}},
        {50000000, false, {0x801022u}},
        {200000000, false, {}},
        {1000000, true, {0x801022u}},
        {int64_t(1) << 62, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.area);
        PageRasterFormat f[3];
        const int n = distThumbnailFormats(j.ctx(), k.area, 0xE00000, k.mono, f);
        // ASSERT, not EXPECT: the loop below indexes k.formats with n, so a wrong count has to
        // stop the test first.
        ASSERT_EQ(size_t(n), k.formats.size());
        for (int i = 0; i < n; ++i) EXPECT_EQ(f[i].format, k.formats[size_t(i)]);
        if (n == 3) {
            EXPECT_EQ(f[0].colourant, nameFromCString(j.ctx(), "Red"));
            EXPECT_EQ(f[2].colourant, nameFromCString(j.ctx(), "Blue"));
        }
    }
}

TEST(DistDevice, DistPageAnswersItsControlCodes) {
    DistJob j(false);
    VmContext* c = j.ctx();
    DeviceDescriptor copy = kDistPageDevice;
    // The node is zeroed and stands alone, with no job record and nothing below it, so each answer
    // comes from "@distpage" itself.
    DeviceNode node{};
    node.desc = &copy;
    EXPECT_STREQ(kDistPageDevice.name, "@distpage");
    EXPECT_EQ(kDistPageDevice.flags, 0x10C06012u);
    // Without a job record the page requests are configurationerror.
    EXPECT_EQ(copy.control(c, 5, nullptr, 0, &node), E_configurationerror);
    EXPECT_EQ(copy.control(c, 8, nullptr, 0, &node), E_configurationerror);
    for (int code : {1, 2, 3, 6, 9, 10, 11, 14, 16, 32, 0x10501, 0x10505, 0x10509, 0x10A0F, 0x10A12, 0x14012, 0x14013})
        EXPECT_EQ(copy.control(c, code, nullptr, 0, &node), 0) << code;
    // Other codes go down the chain.
    DeviceDescriptor belowDesc{};
    belowDesc.name = "below";
    belowDesc.control = [](VmContext*, int code, void*, size_t, DeviceNode*) { return code == 0x12345 ? 77 : 0; };
    DeviceNode below{};
    below.desc = &belowDesc;
    node.next = &below;
    EXPECT_EQ(copy.control(c, 0x12345, nullptr, 0, &node), 77);
    EXPECT_EQ(copy.control(c, 0x10504, nullptr, 0, &node), 0);
    // Unlinked again, so the drawing procedures and close run with no device beneath them.
    node.next = nullptr;
    for (auto proc : {copy.fill, copy.stroke, copy.imageEnd, copy.beginPage}) EXPECT_EQ(proc(c, &node), 0);
    EXPECT_EQ(copy.setHalftone, nullptr);
    EXPECT_EQ(copy.showGlyphs, nullptr);
    EXPECT_EQ(copy.linearBlend, nullptr);
    EXPECT_EQ(copy.close(c, &node), 0);  // nothing held
}

TEST(DistDevice, SelectedBySetPageDevice) {
    for (bool dom : {false, true}) {
        SCOPED_TRACE(dom);
        DistJob j(dom);
        j.trace.job().clearStack();
        j.trace.job().messages.clear();
        // The same options as PostScript code would give them. The size is left on the operand
        // stack, which is why the stack is cleared before each run: the comparison is with its
        // whole contents.
        j.trace.job().run("<< /OutputDevice (dist;width=8.5;height=11;filename=%ram%a.pdf) >> setpagedevice "
                          "currentpagedevice /PageSize get aload pop");
        EXPECT_EQ(j.trace.job().stack(), "612 792") << j.trace.job().messages;
        j.trace.job().clearStack();
        EXPECT_EQ(j.chain(), dom ? "@dist @distpage" : "@dist @page");
        // A second selection ends the first job.
        j.trace.job().run("<< /OutputDevice (dist;filename=%ram%b.pdf) >> setpagedevice currentpagedevice /PageSize get aload pop");
        EXPECT_EQ(j.trace.job().stack(), "14400 14400");
        j.trace.job().clearStack();
        // An unknown key makes the constructor return 0 when called directly; through
        // setpagedevice the same refusal has to surface as a PostScript error.
        j.trace.job().run("<< /OutputDevice (dist;nokey) >> setpagedevice");
        EXPECT_NE(j.trace.lastError(), "");
    }
}

}  // namespace
