// Names: the hash, interning, system names, error names.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"

using vmtest::Job;

namespace {

TEST(Names, HashOfShortTexts) {
    EXPECT_EQ(nameHash(reinterpret_cast<const uint8_t*>("a"), 1), 97);
    EXPECT_EQ(nameHash(reinterpret_cast<const uint8_t*>(""), 0), 0);
    for (const char* t : {"moveto", "Times-Roman", "x", "a much longer name than most"})
        EXPECT_LT(nameHash(reinterpret_cast<const uint8_t*>(t), std::strlen(t)), kVmNameBuckets);
}

TEST(Names, InterningAndSystemNames) {
    Job job;
    VmContext* ctx = job.ctx;
    const VmValue a = nameFromCString(ctx, "someUserName");
    EXPECT_EQ(nameFromCString(ctx, "someUserName"), a);
    EXPECT_EQ(nameSystemIndex(ctx, a), -1);
    EXPECT_EQ(nameFromCString(ctx, "moveto"), nameSystem(ctx, SN_moveto));
    EXPECT_EQ(nameSystemIndex(ctx, nameSystem(ctx, SN_abs)), 418);
    EXPECT_STREQ(nameSystemString(0), ".notdef");
    EXPECT_STREQ(nameSystemString(SN_at_fork), "@fork");
    EXPECT_EQ(nameSystemIndex(ctx, VM_NULL), -1);
    EXPECT_EQ(nameFromBinaryToken(ctx, 0), nameSystem(ctx, SN_abs));
    EXPECT_EQ(nameFromBinaryToken(ctx, 256), nameSystem(ctx, SN_sym_equal));
    EXPECT_EQ(nameFromBinaryToken(ctx, 230), VmValue(0));
    EXPECT_EQ(nameFromBinaryToken(ctx, 503), VmValue(0));
    EXPECT_EQ(objTypeName(ctx, VT_HOST2), nameSystem(ctx, SN_userdef2type));
    // An empty system name is never entered: the empty text interns to a name of its own.
    EXPECT_EQ(nameSystemIndex(ctx, nameIntern(ctx, "", 0)), -1);
}

// The empty name comes without bytes from the scanners ("//" in PDF): every
// way of spelling it is the one name, and none reads through the null
// pointer (the sanitizer build checks the comparison).
TEST(Names, TheEmptyNameWithoutBytes) {
    Job job;
    VmContext* ctx = job.ctx;
    const VmValue empty = nameIntern(ctx, nullptr, 0);
    ASSERT_FALSE(vmIsCode(empty));
    EXPECT_EQ(nameIntern(ctx, nullptr, 0), empty);
    EXPECT_EQ(nameIntern(ctx, "", 0), empty);
    EXPECT_NE(nameIntern(ctx, "a", 1), empty);
    job.run("() cvn /e exch def e length e () cvn eq");
    EXPECT_EQ(job.stack(), "0 true");
}

TEST(Names, ErrorCodesAndErrorNames) {
    Job job;
    VmContext* ctx = job.ctx;
    EXPECT_EQ(errorFromName(ctx, nameFromCString(ctx, "rangecheck")), 138);
    EXPECT_EQ(errorFromName(ctx, nameFromCString(ctx, "none")), 0);
    EXPECT_EQ(errorFromName(ctx, nameFromCString(ctx, "moveto")), 18);
    EXPECT_STREQ(nameText(nameOfError(ctx, 138)), "rangecheck");
    for (int code : {0, 2, 8, 10}) EXPECT_STREQ(nameText(nameOfError(ctx, code)), "none");
    for (int code = 18; code <= 314; code += 8) EXPECT_EQ(errorFromName(ctx, nameOfError(ctx, code)), code);
}

TEST(Names, PdfEscapes) {
    Job job;
    VmContext* ctx = job.ctx;
    auto text = [&](const char* in) {
        const VmValue n = nameInternPdf(ctx, in, std::strlen(in));
        return std::string(nameText(n), nameLength(n));
    };
    EXPECT_EQ(text("A#20B"), "A B");
    EXPECT_EQ(text("A#2"), std::string("A\x02", 2));
    EXPECT_EQ(text("A#"), "A#");
    EXPECT_EQ(text("#G1"), "#G1");
    std::string many(1025 * 3, ' ');
    for (size_t i = 0; i < many.size(); i += 3) many.replace(i, 3, "#41");
    EXPECT_EQ(nameInternPdf(ctx, many.data(), many.size()), VmValue(E_limitcheck));
    // Number signs that escape nothing do not count towards the limit.
    const std::string signs(2000, '#');
    EXPECT_EQ(text(signs.c_str()), signs);
    std::string limit(1024 * 3, ' ');
    for (size_t i = 0; i < limit.size(); i += 3) limit.replace(i, 3, "#41");
    EXPECT_EQ(text(limit.c_str()), std::string(1024, 'A'));
}
}  // namespace
