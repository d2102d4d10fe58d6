// The job's form records and the Transforms dictionary written from the
// definitions the form captures left in their temporary files.
#include <gtest/gtest.h>

#include <string>

#include "xlatfixture.h"
#include "xlatlayers.h"

namespace {

using xlattest::Out;

const float kIdentity[6] = {1, 0, 0, 1, 0, 0};
// The third value, 50, differs from that of the other box registered below, so a test can tell
// which registration was kept.
const float kBox[4] = {0, 0, 50, 40};

// A definition as a capture leaves it in the form's temporary file.
void define(Out& out, int32_t form, int32_t separation, const std::string& body) {
    // form is the record's index in order of registration, not the id it was registered under: id
    // 7 registered third is form 2.
    char tag[32];
    xlatFormTag(form, separation, tag);
    const VmValue f = xlatTempOpen(&out.dev, tag);
    // A failed ASSERT returns from this helper only, so the calling test would run on without the
    // file.
    ASSERT_FALSE(vmIsCode(f));
    int32_t column = 0;
    EXPECT_EQ(xlatWriteText(out.ctx(), f, body.c_str(), &column), 0);
    fileClose(out.ctx(), vmFileOf(f), 0);
    objRelease(out.ctx(), f);
}

// Built from the same tag as in define, so it names the file define wrote for that form and
// separation.
std::string fileName(Out& out, int32_t form, int32_t separation) {
    char tag[32], name[512];
    xlatFormTag(form, separation, tag);
    return xlatTempName(&out.dev, name, tag);
}

// Tests by opening for reading: a failure code of whatever kind counts as absent.
bool exists(Out& out, const std::string& name) {
    const VmValue f = fsOpenFile(out.ctx(), name.c_str(), FM_READ, 0);
    if (vmIsCode(f)) return false;
    fileClose(out.ctx(), vmFileOf(f), 0);
    objRelease(out.ctx(), f);
    return true;
}

// Opens the page file afresh at each call, so a second call returns its own text alone.
std::string transforms(Out& out) {
    out.open();
    EXPECT_EQ(xlatWriteTransforms(&out.dev, out.dev.pageFile), 0);
    return out.bytes();
}

TEST(XlatForms, RegisteringAFormTwiceKeepsOneRecord) {
    Out out("xlat;temp=%ram%xt");
    EXPECT_EQ(xlatRegisterForm(&out.dev, 11, kIdentity, kBox), 0);
    const float other[4] = {1, 1, 2, 2};
    EXPECT_EQ(xlatRegisterForm(&out.dev, 11, kIdentity, other), 0);
    EXPECT_EQ(xlatRegisterForm(&out.dev, 12, kIdentity, kBox), 0);
    ASSERT_EQ(out.state->formCount, 2);
    EXPECT_EQ(out.state->forms[0].id, 11);
    EXPECT_EQ(out.state->forms[0].bbox[2], 50);  // the first registration holds
    EXPECT_EQ(out.state->forms[1].id, 12);
    EXPECT_EQ(out.state->forms[0].used, 0);
    EXPECT_EQ(out.state->forms[0].separationMask, 0u);
}

TEST(XlatForms, FormsNeverPaintedWriteNoTransformsAndTheirFilesAreDeleted) {
    Out out("xlat;temp=%ram%xt");
    for (int32_t id : {5, 6}) EXPECT_EQ(xlatRegisterForm(&out.dev, id, kIdentity, kBox), 0);
    define(out, 0, 0, "/FormType 1 ;");
    define(out, 1, 0, "/FormType 1 ;");
    EXPECT_EQ(transforms(out), "");
    // The names are taken while the job is open, because fileName asks the device for them.
    const std::string a = fileName(out, 0, 0), b = fileName(out, 1, 0);
    EXPECT_TRUE(exists(out, a));
    out.closeFile();
    xlatCloseJob(&out.dev);
    out.state = nullptr;
    EXPECT_FALSE(exists(out, a));
    EXPECT_FALSE(exists(out, b));
}

// Form 1 is registered but unused and has no file. It is passed over, and the third form keeps its
// index in its key, F2 and not F1. The 7 after /Transforms, for three forms, and the 10 of the
// separated test, for two forms on three plates, both fit forms times plates plus 4.
TEST(XlatForms, CompositeFormsAreCopiedUnderTheirKeys) {
    Out out("xlat;temp=%ram%xt");
    for (int32_t id : {5, 6, 7}) EXPECT_EQ(xlatRegisterForm(&out.dev, id, kIdentity, kBox), 0);
    define(out, 0, 0, "/FormType 1 ;/A 1 ;\n");
    define(out, 2, 0, "/FormType 1 ;/C 3 ;\n");
    out.state->forms[0].used = out.state->forms[2].used = 1;
    // A composite capture is marked by bit 0 of the mask, although its file carries separation 0.
    out.state->forms[0].separationMask = out.state->forms[2].separationMask = 1;
    const std::string expected = "/Transforms 7 ^\n/F0 8 ^/FormType 1 ;/A 1 ;\nend\n/F2 8 ^/FormType 1 ;/C 3 ;\nend\nend\n";
    EXPECT_EQ(transforms(out), expected);
    // Written again (each page of a streamed document), the files are still there.
    EXPECT_EQ(transforms(out), expected);
}

TEST(XlatForms, SeparatedFormsAreKeyedBySeparation) {
    Out out("xlat;temp=%ram%xt");
    out.state->options |= XLAT_OPT_SEPARATIONS;
    out.dev.plateCount = 3;
    for (int32_t id : {5, 6}) EXPECT_EQ(xlatRegisterForm(&out.dev, id, kIdentity, kBox), 0);
    out.state->forms[0].used = 1;
    // Separation s is bit s - 1: 0x5 is binary 101, bits 0 and 2, which gives F0-01 and F0-03 and
    // no F0-02.
    out.state->forms[0].separationMask = 0x5;  // separations 1 and 3 captured
    define(out, 0, 1, "(one)\n");
    define(out, 0, 3, "(three)\n");
    EXPECT_EQ(transforms(out), "/Transforms 10 ^\n/F0-01 8 ^(one)\nend\n/F0-03 8 ^(three)\nend\nend\n");
    const std::string one = fileName(out, 0, 1), three = fileName(out, 0, 3);
    out.closeFile();
    xlatCloseJob(&out.dev);
    out.state = nullptr;
    EXPECT_FALSE(exists(out, one));
    EXPECT_FALSE(exists(out, three));
}

TEST(XlatForms, AMissingDefinitionIsAnError) {
    Out out("xlat;temp=%ram%xt");
    EXPECT_EQ(xlatRegisterForm(&out.dev, 5, kIdentity, kBox), 0);
    out.state->forms[0].used = 1;
    out.state->forms[0].separationMask = 1;
    // The page file is opened by hand, since transforms() expects the write to succeed.
    out.open();
    EXPECT_NE(xlatWriteTransforms(&out.dev, out.dev.pageFile), 0);
}

}  // namespace
