#include <gtest/gtest.h>

#include <string>

#include "kplerror.h"

using namespace KPL;

namespace {
std::string utf8(const KPLString& s) { return std::string(toUTF8SysString(s).c_str()); }
}  // namespace

TEST(Error, DescriptionTable) {
    struct Case {
        int code;
        std::vector<std::string> params;
        std::string expect;
    } cases[] = {
        {2, {}, "Undefined"},
        {6, {"ignored"}, "Out of memory"},
        {17, {}, "An error occurred attempting to access the content of a vector"},
        {99, {"the disk is on fire"}, "A general error occurred: the disk is on fire"},
        {99, {}, "A general error occurred: "},
        {127, {"12", "0"}, "An expected PDF object was not found (Object 12, Generation 0)"},
        {124, {"bad escape", "77"}, "PCL5 Processing Error: bad escape at stream position 77"},
        {133, {"libvulkan.so.1"}, "Failed to load Vulkan loader library libvulkan.so.1"},
        {501, {"x"}, ""},  // no template
        {424242, {}, ""},
    };
    for (const Case& c : cases) {
        CKPLError e(c.code, "test\\place", 42);
        for (size_t i = 0; i < c.params.size(); ++i) e.setParameterUTF8(int(i), c.params[i]);
        EXPECT_EQ(utf8(e.getDescription()), c.expect) << "code " << c.code;
        EXPECT_EQ(e.getErrorCode(), c.code);
    }
}

TEST(Error, ParametersBeyondSixIgnoredAndIntegers) {
    CKPLError e(127, "p", 1);
    e.setParameterInt(0, -5).setParameterInt64(1, 1234567890123ll).setParameterUTF8(6, "lost");
    EXPECT_EQ(utf8(e.getDescription()), "An expected PDF object was not found (Object -5, Generation 1234567890123)");
    EXPECT_TRUE(e.getParameter(6).empty());
}

TEST(Error, WhatNamesPlaceAndCode) {
    try {
        throwKPLError(16, "dom\\domnode", 77);
    } catch (const IKPLError& e) {
        EXPECT_EQ(std::string(e.what()), "KPL error dom\\domnode(77): 16");
        EXPECT_EQ(std::string(e.getPlace()), "dom\\domnode");
        EXPECT_EQ(e.getLine(), 77);
        return;
    }
    FAIL();
}

TEST(Error, VectorAccessErrorPlace) {
    try {
        throwVectorAccessError();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 17);
        EXPECT_EQ(std::string(e.getPlace()), "controller\\ckplvector");
        return;
    }
    FAIL();
}

TEST(Error, ThrowWithMessageFillsFirstParameter) {
    try {
        throwKPLErrorWithMessage(99, u"Found no Vulkan devices!\n");
    } catch (const IKPLError& e) {
        EXPECT_EQ(utf8(e.getDescription()), "A general error occurred: Found no Vulkan devices!\n");
        return;
    }
    FAIL();
}

namespace {
struct Seen {
    std::string function, message;
    int calls = 0;
};
int record(void* user, const char* f, const char* m) {
    auto* s = static_cast<Seen*>(user);
    s->function = f;
    s->message = m;
    ++s->calls;
    return 7;
}
}  // namespace

TEST(Warnings, CallbackReceivesPairAndNullsAreDropped) {
    EXPECT_EQ(reportWarningMessage("f", "m"), 0);  // no callback yet
    Seen seen;
    setWarningCallback(&record, &seen);
    EXPECT_EQ(reportWarningMessage("KPL::x", "Cache accounting incorrect!"), 7);
    EXPECT_EQ(seen.function, "KPL::x");
    EXPECT_EQ(seen.message, "Cache accounting incorrect!");
    EXPECT_EQ(reportWarningMessage(nullptr, "m"), 0);
    EXPECT_EQ(reportWarningMessage("f", nullptr), 0);
    EXPECT_EQ(seen.calls, 1);
    reportWarning("fmt", "Failed to load glyph %u!", 12u);
    EXPECT_EQ(seen.message, "Failed to load glyph 12!");
    setWarningCallback(nullptr, nullptr);
}
