// The option strings of the translator devices and the job state they give.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "harness.h"
#include "vmsysnamesidx.h"
#include "xlatjob.h"

namespace {

using vmtest::Job;

// Feeds option strings to xlatParseOptions and checks the XlatJob that comes out, or the refusal.
// Most strings sit in one table of Case entries, each with a function that inspects the parsed
// job; runCase parses, checks and frees. The remaining tests cover what a table of successes
// cannot: items that exclude each other, paths that are too long, and an injection callback that
// is honoured only when xlatRecordJobSetup has noted the same pair for the same context. A job
// that was handed out must be freed with the context that parsed it, and a recorded setup must be
// forgotten before the next case.
struct Case {
    const char* name;
    int separations;
    std::string options;
    std::function<void(const XlatJob&)> check;
};

// An ASSERT returns from this function only, so a case that fails to parse does not keep the later
// ones from running. The check comes before the free because it reads the job and its strings.
void runCase(Job& job, const Case& c) {
    SCOPED_TRACE(c.name);
    XlatJob* j = nullptr;
    ASSERT_EQ(xlatParseOptions(job.ctx, c.options.c_str(), c.separations, &j), 0) << c.options;
    ASSERT_NE(j, nullptr);
    c.check(*j);
    xlatFreeJob(job.ctx, j);
}

// A long string with many items at once. The injection items hold "(nil)", which is what glibc
// prints for a null pointer with %p, and the file name has percent signs that must come through
// unchanged.
const char* kSdkPreserve =
    "xlat;level3;injectioncallback=(nil);injectioncallbackusr=(nil);type42;embedallfonts;usebmask;ccitt_m;dct_c;"
    "dct_g;lzw_s;jpegquality=3;subsample_m;bicubic_c;bicubic_g;dpi=600.000000;res=600.000000;streamable;"
    "reusableimages;filename=%kpl%out.ps";

TEST(XlatOptions, TableOfStrings) {
    Job job;
    const Case cases[] = {
        {"xlat alone", 0, "xlat",
         [](const XlatJob& j) {
             // The baseline for the flag words below: later cases are easiest to read as bits
             // added to or taken from 0x121.
             EXPECT_EQ(j.options, 0x121u);
             EXPECT_EQ(j.noCie, 1);
             EXPECT_EQ(j.noIcc, 1);
             EXPECT_EQ(j.noDeviceN, 1);
             EXPECT_EQ(j.useBitmapMask, 0);
             EXPECT_EQ(j.outputMode, 0);
             EXPECT_STREQ(j.fileName, "kpl.ps");
             EXPECT_STREQ(j.tempPrefix, "%temp%kpltmp");
             EXPECT_EQ(j.epsDir, nullptr);
             // 7128 is 99 times 72, so the default is 99 inches at the 72 units an inch that the
             // "inches" case shows.
             EXPECT_EQ(j.width, 7128);
             EXPECT_EQ(j.height, 7128);
             EXPECT_EQ(j.widthInPixels, 0);
             EXPECT_FLOAT_EQ(j.dpi, 300.0f);
             EXPECT_EQ(j.procsets, 1);
             EXPECT_EQ(j.prefSpace, 4);
             EXPECT_EQ(j.firstPage, 1);
             EXPECT_EQ(j.jpegColour, 2);
             EXPECT_EQ(j.jpegGray, 2);
             EXPECT_FLOAT_EQ(j.resMono, 1200.0f);
             EXPECT_EQ(j.filterColour, 0);
             EXPECT_EQ(j.injectionCallback, nullptr);
         }},
        {"xlatsep level3", 1, "xlatsep;level3",
         [](const XlatJob& j) {
             // 0x1139 is the 0x121 of a bare "xlat" with 0x18 and 0x1000 added.
             EXPECT_EQ(j.options, 0x1139u);
             EXPECT_EQ(j.noIcc, 1);
         }},
        {"xlatsep level3 profiles", 1, "xlatsep;level3;profiles",
         [](const XlatJob& j) {
             EXPECT_EQ(j.options, 0x1939u);
             // With the profiles bit masked out the word is that of the case before, so the item
             // adds 0x800 and changes no other flag. It does not lift noIcc either.
             EXPECT_EQ(j.options & ~XLAT_OPT_PROFILES, 0x1139u);
             EXPECT_EQ(j.noIcc, 1);
             EXPECT_EQ(j.noCie, 0);
             EXPECT_EQ(j.noDeviceN, 0);
         }},
        {"sdk preserve string", 0, kSdkPreserve,
         [](const XlatJob& j) {
             EXPECT_EQ(j.options, 0x200539u);
             // Mode 2 needs streamable, type42 and level3 together; the two "streamable without"
             // cases below each drop one and get mode 0.
             EXPECT_EQ(j.outputMode, 2);
             EXPECT_EQ(j.reusableImages, 1);
             EXPECT_EQ(j.useBitmapMask, 1);
             EXPECT_EQ(j.filterMono, SN_CCITTFaxEncode);
             EXPECT_EQ(j.filterColour, SN_DCTEncode);
             EXPECT_EQ(j.filterGray, SN_DCTEncode);
             EXPECT_EQ(j.filterRendered, SN_LZWEncode);
             // The four flags are summed to check them in one line: 4 means one for each of mono,
             // colour, gray and rendered.
             EXPECT_EQ(j.compressMono + j.compressColour + j.compressGray + j.compressRendered, 4);
             // The quality is stored one lower than it is written, so jpegquality=3 gives 2.
             EXPECT_EQ(j.jpegColour, 2);
             EXPECT_EQ(j.methodMono, XLAT_RESAMPLE_SUBSAMPLE);
             EXPECT_EQ(j.methodColour, XLAT_RESAMPLE_BICUBIC);
             EXPECT_EQ(j.methodGray, XLAT_RESAMPLE_BICUBIC);
             // Only three classes have a resampling flag here, set by subsample_m, bicubic_c and
             // bicubic_g.
             EXPECT_EQ(j.resampleMono + j.resampleColour + j.resampleGray, 3);
             EXPECT_FLOAT_EQ(j.dpi, 600.0f);
             // The plain res item reaches the mono resolution too, replacing its default of 1200.
             EXPECT_FLOAT_EQ(j.resMono, 600.0f);
             EXPECT_STREQ(j.fileName, "%kpl%out.ps");
         }},
        {"reusable images off with binary", 0, "xlat;level3;type42;streamable;binary;reusableimages",
         [](const XlatJob& j) {
             // The binary item switches off the reusable images but leaves the streamed mode as it
             // is.
             EXPECT_EQ(j.outputMode, 2);
             EXPECT_EQ(j.reusableImages, 0);
         }},
        {"reusable images off per page", 0, "xlat;level3;multiple;reusableimages",
         [](const XlatJob& j) { EXPECT_EQ(j.reusableImages, 0); }},
        {"reusable images off with separations", 1, "xlatsep;level3;reusableimages",
         [](const XlatJob& j) { EXPECT_EQ(j.reusableImages, 0); }},
        {"streamable without type42", 0, "xlat;level3;streamable", [](const XlatJob& j) { EXPECT_EQ(j.outputMode, 0); }},
        {"streamable without level3", 0, "xlat;type42;streamable", [](const XlatJob& j) { EXPECT_EQ(j.outputMode, 0); }},
        {"inches", 0, "xlat;width=8.5;height=11",
         [](const XlatJob& j) {
             // A number without a unit is in inches: 8.5 * 72 = 612 and 11 * 72 = 792. With an "m"
             // it is millimetres: 210 / 25.4 * 72 = 595.3, kept as 595.
             EXPECT_EQ(j.width, 612);
             EXPECT_EQ(j.height, 792);
         }},
        {"millimetres", 0, "xlat;width=210m", [](const XlatJob& j) { EXPECT_EQ(j.width, 595); }},
        {"pixels", 0, "xlat;width=2480p;height=3508p",
         [](const XlatJob& j) {
             EXPECT_EQ(j.width, 2480);
             // A "p" keeps the number as it stands and sets the flag, since width alone does not
             // tell pixels from points.
             EXPECT_EQ(j.widthInPixels, 1);
             EXPECT_EQ(j.height, 3508);
             EXPECT_EQ(j.heightInPixels, 1);
         }},
        {"unparsed numbers keep defaults", 0, "xlat;width=abc;dpi=;pagenum=x;res_m=q",
         [](const XlatJob& j) {
             // Text that is no number, and an empty value, leave the default in place and do not
             // fail the parse.
             EXPECT_EQ(j.width, 7128);
             EXPECT_FLOAT_EQ(j.dpi, 300.0f);
             EXPECT_EQ(j.firstPage, 1);
             EXPECT_FLOAT_EQ(j.resMono, 1200.0f);
         }},
        {"jpegquality 7", 0, "xlat;jpegquality=7",
         [](const XlatJob& j) {
             // 7 is outside the steps, so the default index 2 stays; it is not held to the highest
             // step, which would give 4.
             EXPECT_EQ(j.jpegColour, 2);
             EXPECT_EQ(j.jpegGray, 2);
         }},
        {"jpegquality 1", 0, "xlat;jpegquality=1",
         [](const XlatJob& j) {
             EXPECT_EQ(j.jpegColour, 0);
             EXPECT_EQ(j.jpegGray, 0);
         }},
        {"jpegquality per class", 0, "xlat;jpegquality_c=5;jpegquality_g=2.5",
         [](const XlatJob& j) {
             EXPECT_EQ(j.jpegColour, 4);
             // 2.5 ends at index 2, the same as jpegquality=3.
             EXPECT_EQ(j.jpegGray, 2);
         }},
        {"prefspace DeviceRGB", 0, "xlat;prefspace=DeviceRGB", [](const XlatJob& j) { EXPECT_EQ(j.prefSpace, 3); }},
        {"prefspace empty", 0, "xlat;prefspace=", [](const XlatJob& j) { EXPECT_EQ(j.prefSpace, 1); }},
        {"prefspace unknown", 0, "xlat;prefspace=Lab", [](const XlatJob& j) { EXPECT_EQ(j.prefSpace, 4); }},
        {"empty filename then level3", 0, "xlat;filename=;level3",
         [](const XlatJob& j) {
             // An empty file name falls back to the default, and the item after it is still read.
             EXPECT_STREQ(j.fileName, "kpl.ps");
             EXPECT_EQ(j.options & XLAT_OPT_LEVEL3, XLAT_OPT_LEVEL3);
         }},
        {"dct_m and ccitt_c change nothing", 0, "xlat;dct_m;ccitt_c",
         [](const XlatJob& j) {
             // Neither filter is taken for that class of image: both the filter and its compress
             // flag stay 0.
             EXPECT_EQ(j.filterMono, 0);
             EXPECT_EQ(j.filterColour, 0);
             EXPECT_EQ(j.compressMono, 0);
             EXPECT_EQ(j.compressColour, 0);
         }},
        {"dct keeps the mono filter", 0, "xlat;ccitt_m;dct",
         [](const XlatJob& j) {
             // A plain dct sets the colour filter but does not replace the CCITT filter chosen for
             // mono.
             EXPECT_EQ(j.filterMono, SN_CCITTFaxEncode);
             EXPECT_EQ(j.filterColour, SN_DCTEncode);
             EXPECT_EQ(j.compressMono, 1);
         }},
        {"rle fallback", 0, "xlat;rle_fallback",
         [](const XlatJob& j) {
             EXPECT_EQ(j.rleFallback, SN_RunLengthEncode);
             EXPECT_EQ(j.compressRendered, 1);
         }},
        {"last path wins", 0, "xlat;filename=a.ps;temp=t1;epsdir=e1;filename=b.ps;temp=t2;epsdir=e2",
         [](const XlatJob& j) {
             EXPECT_STREQ(j.fileName, "b.ps");
             EXPECT_STREQ(j.tempPrefix, "t2");
             EXPECT_STREQ(j.epsDir, "e2");
         }},
        {"empty temp resets", 0, "xlat;temp=x;temp=", [](const XlatJob& j) { EXPECT_STREQ(j.tempPrefix, "%temp%kpltmp"); }},
        {"escaped item", 0, "xlat;temp=a\\;filename=evil.ps",
         [](const XlatJob& j) {
             // The backslash does not join the two parts: the temp value ends at the semicolon and
             // keeps its backslash, and the text after it is not taken as a file name item.
             EXPECT_STREQ(j.fileName, "kpl.ps");
             EXPECT_STREQ(j.tempPrefix, "a\\");
         }},
        {"level2 clears cid", 0, "xlat;level2",
         [](const XlatJob& j) {
             // Against 0x121 the bit 0x100 is gone and 0x08 is added. CIE output becomes allowed
             // while DeviceN stays off.
             EXPECT_EQ(j.options, 0x29u);
             EXPECT_EQ(j.noCie, 0);
             EXPECT_EQ(j.noDeviceN, 1);
         }},
        {"opi needs comments", 0, "xlat;opi;nocomments", [](const XlatJob& j) { EXPECT_EQ(j.options, 0x120u); }},
        {"eps", 0, "xlat;eps;epsdir=%tmp%eps",
         [](const XlatJob& j) {
             EXPECT_EQ(j.options & XLAT_OPT_EPS, XLAT_OPT_EPS);
             EXPECT_EQ(j.outputMode, 1);
             EXPECT_STREQ(j.epsDir, "%tmp%eps");
         }},
        {"unknown items skipped", 0, "xlat;;bogus;=1;level3x",
         [](const XlatJob& j) { EXPECT_EQ(j.options, 0x139u); }},
        {"resampling and thresholds", 0, "xlat;average;res=150;res_m=600;downsamplethresh=1.5;downsamplethresh_m=2",
         [](const XlatJob& j) {
             EXPECT_EQ(j.methodGray, XLAT_RESAMPLE_AVERAGE);
             // A plain item sets every class and a suffixed one after it overrides its own:
             // res=150 followed by res_m=600 leaves colour at 150 and mono at 600. The thresholds
             // work alike.
             EXPECT_FLOAT_EQ(j.resColour, 150.0f);
             EXPECT_FLOAT_EQ(j.resMono, 600.0f);
             EXPECT_FLOAT_EQ(j.threshGray, 1.5f);
             EXPECT_FLOAT_EQ(j.threshMono, 2.0f);
         }},
        {"page numbers", 0, "xlat;pagenum=7.9",
         [](const XlatJob& j) {
             // The fraction is cut off, not rounded, and the running page number starts at the
             // first page.
             EXPECT_EQ(j.firstPage, 7);
             EXPECT_EQ(j.nextPage, 7);
         }},
    };
    for (const Case& c : cases) runCase(job, c);
}

TEST(XlatOptions, BoundingBoxItemsExcludeEachOther) {
    Job job;
    // A non-null start value, so that the null check below proves the parser cleared the pointer
    // on refusal.
    XlatJob* j = reinterpret_cast<XlatJob*>(1);
    EXPECT_EQ(xlatParseOptions(job.ctx, "xlat;preservebbox;pagebbox;level3", 0, &j), XLAT_NO_DEVICE);
    EXPECT_EQ(j, nullptr);
    EXPECT_EQ(xlatParseOptions(job.ctx, "xlat;pagebbox;preservebbox", 0, &j), XLAT_NO_DEVICE);
    // Repeating one item is no conflict; only the two different box items exclude each other, in
    // either order.
    ASSERT_EQ(xlatParseOptions(job.ctx, "xlat;pagebbox;pagebbox", 0, &j), 0);
    EXPECT_EQ(j->pageBBox, 1);
    xlatFreeJob(job.ctx, j);
}

TEST(XlatOptions, LongPathsRefused) {
    Job job;
    // 511 characters plus the terminating zero make 512 bytes, so these two lengths lie on either
    // side of the limit.
    const std::string fits(511, 'a'), over(512, 'a');
    for (const char* key : {";filename=", ";temp=", ";epsdir="}) {
        SCOPED_TRACE(key);
        XlatJob* j = nullptr;
        ASSERT_EQ(xlatParseOptions(job.ctx, ("xlat" + std::string(key) + fits).c_str(), 0, &j), 0);
        xlatFreeJob(job.ctx, j);
        EXPECT_EQ(xlatParseOptions(job.ctx, ("xlat" + std::string(key) + over + ";level3").c_str(), 0, &j),
                  E_limitcheck);
        // A refusal hands out no job, so there is nothing to free here.
        EXPECT_EQ(j, nullptr);
        // A long value of an earlier occurrence is refused even when a later one would win.
        EXPECT_EQ(xlatParseOptions(job.ctx, ("xlat" + std::string(key) + over + key + "b").c_str(), 0, &j),
                  E_limitcheck);
    }
}

int hook(void*, int32_t, int32_t, XlatWriterContext*, XlatHookWriter) { return 0; }
// Its body differs from hook's so that the two cannot be merged into one function; the test tells
// them apart by address alone.
int otherHook(void*, int32_t, int32_t, XlatWriterContext*, XlatHookWriter) { return 1; }

std::string injection(XlatInjectionHook cb, void* user) {
    char text[128];
    // The callback is passed as printed addresses, the same form as in kSdkPreserve. With 64-bit
    // pointers of up to 18 characters each the text needs 89 bytes, so 128 hold it.
    std::snprintf(text, sizeof text, "xlat;injectioncallback=%p;injectioncallbackusr=%p;level3",
                  reinterpret_cast<void*>(cb), user);
    return text;
}

// The addresses in an option string count only when they equal the pair recorded for this context,
// because a job can write such a string itself. Otherwise both fields stay null and the parse
// still succeeds.
TEST(XlatOptions, InjectionOnlyFromTheRecordedSetup) {
    Job job;
    int user = 0, otherUser = 0;
    const struct {
        const char* name;
        bool record;
        XlatInjectionHook cb;
        void* user;
        bool honoured;
    } cases[] = {
        {"no record: a job's own setpagedevice", false, hook, &user, false},
        {"matching record", true, hook, &user, true},
        {"other callback", true, otherHook, &user, false},
        {"other user", true, hook, &otherUser, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.record) {
            // The record is the same in each case that makes one; the cases vary what the string
            // claims, first the callback and then the user pointer.
            ASSERT_EQ(xlatRecordJobSetup(job.ctx, hook, &user), 0);
        }
        XlatJob* j = nullptr;
        ASSERT_EQ(xlatParseOptions(job.ctx, injection(c.cb, c.user).c_str(), 0, &j), 0);
        EXPECT_EQ(j->injectionCallback, c.honoured ? hook : nullptr);
        EXPECT_EQ(j->injectionUser, c.honoured ? &user : nullptr);
        // level3 stands behind the injection items, so this shows that a refused pair does not end
        // the parse.
        EXPECT_EQ(j->options & XLAT_OPT_LEVEL3, XLAT_OPT_LEVEL3);
        xlatFreeJob(job.ctx, j);
        // Without this the record would outlive its case and could match the string of a later
        // one.
        xlatForgetJobSetup(job.ctx);
    }
    // A record of another context does not count for this one.
    Job other;
    // The pair matches the string exactly here; only the context differs.
    ASSERT_EQ(xlatRecordJobSetup(other.ctx, hook, &user), 0);
    XlatJob* j = nullptr;
    ASSERT_EQ(xlatParseOptions(job.ctx, injection(hook, &user).c_str(), 0, &j), 0);
    EXPECT_EQ(j->injectionCallback, nullptr);
    xlatFreeJob(job.ctx, j);
    xlatForgetJobSetup(other.ctx);
}

}  // namespace
