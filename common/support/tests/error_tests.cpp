/*
 * Checks KPL errors from the message table through to the text a catcher reads, and the warning
 * callback beside them. An error carries a code, a place and a line; the code selects a template,
 * and the parameters set on the error fill its placeholders when a description is asked for.
 * Errors are built directly or thrown by the helper functions and caught as IKPLError. The warning
 * callback is state shared by the whole process, so its test expects none at the start and clears
 * it at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "kplerror.h"

using namespace KPL;

namespace {
// The converted string is a temporary that lives until the end of the return expression, long
// enough for std::string to copy its characters.
std::string utf8(const KPLString& s) { return std::string(toUTF8SysString(s).c_str()); }
}  // namespace

// Besides plain texts, the rows cover uneven input: code 6 ignores a parameter its text has no
// place for, 99 without one ends in empty text, and 501 stays empty although a parameter is set.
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
        {5, {"CRC error"}, "Corrupt PNG image CRC error"},
        {20, {}, "A page was too large to be used"},
        {101, {}, "An attempt was made to revert a page that could not be performed"},
        {118, {"/no/such"}, "A required directory does not exist on disk: /no/such"},
        {507, {"Glyph ID 7"}, "A Type 3 glyph was not found: Glyph ID 7"},
        {1002, {"/Documents/1"}, "Error getting content type for /Documents/1 part"},
        {1008, {"space", "Canvas"}, "Invalid attribute space in Canvas element"},
        {1019, {"doc.fdoc", "3", "0", "no element found"},
         "XML Parser Error in doc.fdoc at line:3, column:0 no element found"},
        {1021, {"Path", "Path.Data"}, "Path contains more than one instance of Path.Data sub-element"},
        {1043, {"/a.xml"}, "Duplicate URI encountered /a.xml"},
        {2701, {}, "An expected entry in a ZIP package was not found"},
        {2603, {"bad depth"}, "An error occurred during image encoding: bad depth"},
        {501, {"x"}, ""},  // no template
        {502, {}, ""},
        {424242, {}, ""},
    };
    for (const Case& c : cases) {
        CKPLError e(c.code, "test\\place", 42);
        // Parameter indices count from 0 while placeholders count from 1. For code 127, index 0
        // gives "Object 12" and index 1 gives "Generation 0".
        for (size_t i = 0; i < c.params.size(); ++i) e.setParameterUTF8(int(i), c.params[i]);
        EXPECT_EQ(utf8(e.getDescription()), c.expect) << "code " << c.code;
        EXPECT_EQ(e.getErrorCode(), c.code);
    }
}

TEST(Error, ParametersBeyondSixIgnoredAndIntegers) {
    CKPLError e(127, "p", 1);
    // The setters return the error, so they chain. 1234567890123 does not fit in 32 bits and must
    // arrive whole, and index 6 lies one past the last slot, so its text is dropped without an
    // error.
    e.setParameterInt(0, -5).setParameterInt64(1, 1234567890123ll).setParameterUTF8(6, "lost");
    EXPECT_EQ(utf8(e.getDescription()), "An expected PDF object was not found (Object -5, Generation 1234567890123)");
    EXPECT_TRUE(e.getParameter(6).empty());
}

TEST(Error, WhatNamesPlaceAndCode) {
    try {
        throwKPLError(16, "dom\\domnode", 77);
    } catch (const IKPLError& e) {
        // Shown as a path of this platform; the place itself stays as given.
        EXPECT_EQ(std::string(e.what()), "KPL error dom/domnode(77): 16");
        EXPECT_EQ(std::string(e.getPlace()), "dom\\domnode");
        EXPECT_EQ(e.getLine(), 77);
        return;
    }
    // Reached only when nothing was thrown, because the handler returns. Without it, a helper that
    // came back normally would let the test pass.
    FAIL();
}

TEST(Error, VectorAccessErrorPlace) {
    try {
        // The helper takes no arguments, so the code 17 and the place must both come from inside
        // it.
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
        // The UTF-16 message becomes parameter 0, which is %1 in the template of code 99. Its
        // trailing newline is kept.
        throwKPLErrorWithMessage(99, u"Found no Vulkan devices!\n");
    } catch (const IKPLError& e) {
        EXPECT_EQ(utf8(e.getDescription()), "A general error occurred: Found no Vulkan devices!\n");
        return;
    }
    FAIL();
}

namespace {
// The call counter is needed because the strings keep their last values: only the count shows that
// a dropped warning never reached the callback.
struct Seen {
    std::string function, message;
    int calls = 0;
};
// The user pointer is the one given to setWarningCallback and must point to a Seen. Returning 7
// rather than 0 lets the test tell the callback's own result from the 0 reported when nothing is
// called.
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
    // A null function or a null message ends the report before the callback, with the result 0.
    // The counter therefore still stands at 1 below.
    EXPECT_EQ(reportWarningMessage(nullptr, "m"), 0);
    EXPECT_EQ(reportWarningMessage("f", nullptr), 0);
    EXPECT_EQ(seen.calls, 1);
    reportWarning("fmt", "Failed to load glyph %u!", 12u);
    EXPECT_EQ(seen.message, "Failed to load glyph 12!");
    // The callback holds the address of a local variable, so it must be cleared before seen goes
    // out of scope; a later warning would write to a dead object.
    setWarningCallback(nullptr, nullptr);
}

TEST(Error, TemplatesFillSixParametersOnly) {
    const KPLString p[6] = {kplStr(u"a"), kplStr(u"b"), kplStr(u"c"), kplStr(u"d"), kplStr(u"e"), kplStr(u"f")};
    // Reversed placeholders show that the digit picks the parameter, not the order of appearance.
    // %7, %0 and a lone % at the end are copied as they stand.
    EXPECT_EQ(fillKPLErrorTemplate(u"%6%5%4%3%2%1 %7 %0 %", p, 6), u"fedcba %7 %0 %");
    EXPECT_EQ(fillKPLErrorTemplate(u"[%1|%2]", p, 1), u"[a|]");  // missing parameters are empty
    // A null array is accepted together with a count of 0, and %1 then becomes empty.
    EXPECT_EQ(fillKPLErrorTemplate(u"%1", nullptr, 0), u"");
}

TEST(Error, TableIsOrderedAndComplete) {
    // Every code with a template answers it; codes without one answer nothing.
    const int withTemplate[] = {1,    2,    4,    5,    6,    7,    10,   11,   12,   14,   15,   16,   17,   18,   19,   20,
                                99,   100,  101,  102,  103,  104,  105,  106,  107,  108,  109,  110,  111,  112,
                                113,  114,  115,  117,  118,  120,  121,  122,  123,  124,  125,  126,  127,  128,
                                129,  130,  131,  132,  133,  134,  503,  504,  505,  506,  507,  508,  510,  511,
                                512,  513,  514,  1001, 1002, 1003, 1006, 1008, 1013, 1014, 1018, 1019, 1020, 1021,
                                1022, 1024, 1025, 1026, 1028, 1030, 1038, 1042, 1043, 2000, 2300, 2301, 2402, 2403,
                                2404, 2500, 2501, 2600, 2601, 2602, 2603, 2700, 2701};
    for (int code : withTemplate) EXPECT_FALSE(getKPLErrorMsg(code).empty()) << code;
    // Zero, numbers in gaps such as 13 between 12 and 14, and 3000 beyond the last listed code
    // must give an empty string, not the text of a neighbour.
    for (int code : {0, 3, 13, 116, 501, 502, 509, 3000}) EXPECT_TRUE(getKPLErrorMsg(code).empty()) << code;
    EXPECT_EQ(getKPLErrorMsg(1), u"Panic - KPL in unstable state!");
}

TEST(Error, NamedCodesHaveTheirTexts) {
    struct Case {
        EKPLErrorCode code;
        int value;
        const char16_t* text;  // null: the table has none
    } cases[] = {
        {KPL_ERR_COMPRESSION, 12, u"Compression error: %1"},
        {KPL_ERR_FONT_EMBEDDING, 14, u"The font's embedding rights do not allow it to be embedded"},
        {KPL_ERR_FILE_OPEN_FOR_INPUT, 131,
         u"An attempt was made to open a writable stream on a file referenced by an open input: %1"},
        {KPL_ERR_NODE_EDIT, 510, u"An error was encountered while manipulating a node: %1"},
        {KPL_ERR_INVALID_ZIP, 1001, u"Invalid ZIP"},
        {KPL_ERR_ZIP_WRITE_ONLY, 2700, u"An attempt was made to retrieve a stream from a write-only ZIP file"},
        {KPL_ERR_ZIP_ENTRY_NOT_FOUND, 2701, u"An expected entry in a ZIP package was not found"},
        {KPL_ERR_DOM_PAGE_SIZE, 501, nullptr},
        {KPL_ERR_DOM_NULL_NODE, 502, nullptr},
    };
    for (const Case& c : cases) {
        // The numeric values are pinned because getKPLErrorMsg looks texts up by number;
        // renumbering an enumerator would select another text.
        EXPECT_EQ(int(c.code), c.value);
        EXPECT_EQ(getKPLErrorMsg(c.code), c.text ? KPLString(c.text) : KPLString()) << c.value;
    }
}

TEST(Error, ErrorDescriptionIsPlaceThenFilledTemplate) {
    CKPLError e(KPL_ERR_NODE_EDIT, "dom\\domnode", 77);
    e.setParameterUTF8(0, "cycle");
    // The caller supplies the template here, and the error adds its place and line in front and
    // fills in its own parameters.
    EXPECT_EQ(utf8(e.getErrorDescription(getKPLErrorMsg(e.getErrorCode()))),
              "dom/domnode(77): An error was encountered while manipulating a node: cycle");
    EXPECT_EQ(utf8(e.getErrorDescription(u"[%1]")), "dom/domnode(77): [cycle]");
    // Through the interface no template is passed; the result must equal the one obtained with the
    // template of the error's own code.
    const IKPLError& base = e;
    EXPECT_EQ(base.getErrorDescription(), e.getErrorDescription(getKPLErrorMsg(KPL_ERR_NODE_EDIT)));
    // A code without a template still names its place.
    EXPECT_EQ(utf8(CKPLError(KPL_ERR_DOM_PAGE_SIZE, "dom\\dompage", 17).getErrorDescription()), "dom/dompage(17): ");
}

TEST(Error, PlaceIsOwnedByTheError) {
    std::string place = "tulnorvo\\made\\at\\run\\time";
    CKPLError e(KPL_ERR_UNDEFINED, place.c_str(), 3);
    // The source string is overwritten and then released, so an error that had kept only the
    // pointer could not return the original text.
    place.assign(place.size(), 'x');
    place.clear();
    place.shrink_to_fit();
    EXPECT_STREQ(e.getPlace(), "tulnorvo\\made\\at\\run\\time");
    CKPLError copy = e;
    EXPECT_STREQ(copy.getPlace(), "tulnorvo\\made\\at\\run\\time");
    // Different addresses show that the copy has its own buffer and does not depend on the
    // lifetime of the first error.
    EXPECT_NE(static_cast<const void*>(copy.getPlace()), static_cast<const void*>(e.getPlace()));
}
