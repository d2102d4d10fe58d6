// The open of the two translator devices: its answers, the Type 42 mark in
// xlatstuff and the JPEG quality factors.
#include <gtest/gtest.h>

#include <string>

#include "xlatfixture.h"
#include "xlattranslator.h"

namespace {

using xlattest::Out;

// Opens translator devices through xlatOpen and checks the kinds of value that come back: a
// dictionary, a boolean or an error code. defineStuff puts a PostScript value into systemdict
// under xlatstuff and stuffEntry reads one key of it back, so a test can set the input and then
// see what the open left there. The same entry feeds xlatQualityFactors, which fills the two JPEG
// factors of a state. defineStuff has to run before the call under test, and each case takes its
// own Out so that no entry is carried over.
void defineStuff(Out& out, const std::string& source) {
    // Made in global VM, as systemdict may only hold global values.
    const VmValue v = out.eval("true setglobal " + source + " false setglobal");
    // The dictionary takes the reference.
    ASSERT_EQ(dictPut(out.ctx(), out.ctx()->g->systemdict, nameFromCString(out.ctx(), "xlatstuff"), v), 0);
}

VmValue stuffEntry(Out& out, const char* key) {
    const VmValue stuff = dictGet(out.ctx(), out.ctx()->g->systemdict, nameFromCString(out.ctx(), "xlatstuff"));
    // A missing xlatstuff gives the same VM_EMPTY as a dictionary without the key, so the table
    // below can expect one value for both.
    if (!vmIsType(stuff, VT_DICT)) return VM_EMPTY;
    return dictGet(out.ctx(), vmDictOf(stuff), nameFromCString(out.ctx(), key));
}

TEST(XlatOpen, Answers) {
    Out out;
    const VmValue d = xlatOpen(out.ctx(), "xlat;level3", 0);
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    EXPECT_EQ(vmDictOf(d)->storage->capacity, 1u);
    EXPECT_EQ(vmDictOf(d)->storage->count, 0u);
    objRelease(out.ctx(), d);
    EXPECT_EQ(xlatOpen(out.ctx(), "xlat;preservebbox;pagebbox", 0), VmValue(VM_TRUE));
    // 512 characters is one more than the longest path the parser takes; the error is the answer
    // itself.
    EXPECT_EQ(xlatOpen(out.ctx(), ("xlatsep;epsdir=" + std::string(512, 'd')).c_str(), 1), VmValue(E_limitcheck));
}

TEST(XlatOpen, Type42MarksXlatstuff) {
    const struct {
        const char* name;
        const char* stuff;  // null: none
        const char* options;
        VmValue answer;     // 0: a dictionary
        VmValue produce;
    } cases[] = {
        {"no xlatstuff", nullptr, "xlat;type42", 0, VM_EMPTY},
        {"writable", "10 dict", "xlat;type42", 0, VM_TRUE},
        {"without type42", "10 dict", "xlat", 0, VM_EMPTY},
        {"read-only", "10 dict readonly", "xlat;type42", E_typecheck, VM_EMPTY},
        {"not a dictionary", "[1 2]", "xlat;type42", E_typecheck, VM_EMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out;
        if (c.stuff) defineStuff(out, c.stuff);
        const VmValue r = xlatOpen(out.ctx(), c.options, 0);
        if (c.answer) {
            EXPECT_EQ(r, c.answer);
        } else {
            EXPECT_TRUE(vmIsType(r, VT_DICT));
            if (vmIsHeap(r)) objRelease(out.ctx(), r);
        }
        // The null test comes first because c.stuff[0] would read through the pointer. The array
        // has no keys to look up, but the read-only dictionary is checked: the refused open must
        // leave it without the mark.
        if (c.stuff && c.stuff[0] != '[') {
            EXPECT_EQ(stuffEntry(out, "ProduceType42Fonts"), c.produce);
        }
    }
}

TEST(XlatOpen, QualityFactors) {
    const struct {
        const char* name;
        const char* stuff;
        const char* options;
        float colour, gray;
    } cases[] = {
        {"defaults", nullptr, "xlat", 0.76f, 0.76f},
        {"steps", nullptr, "xlat;jpegquality_c=1;jpegquality_g=5", 2.4f, 0.15f},
        {"low and high", nullptr, "xlat;jpegquality_c=2;jpegquality_g=4", 1.3f, 0.4f},
        {"from xlatstuff", "<< /QfactorNormal 0.5 /QfactorMin 2000000 /QfactorMax (x) >>",
         "xlat;jpegquality_c=1;jpegquality_g=5", 1000000.0f, 0.15f},
        {"normal from xlatstuff", "<< /QfactorNormal 1 >>", "xlat", 1.0f, 1.0f},
        {"clamped below", "<< /QfactorLow -3 >>", "xlat;jpegquality=2", 0.0f, 0.0f},
    };
    // Step 1 reads QfactorMin, so 2000000 is held to 1000000; step 5 reads QfactorMax, whose
    // string is passed over for the built-in 0.15.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out out(c.options);
        if (c.stuff) defineStuff(out, c.stuff);
        ASSERT_EQ(xlatQualityFactors(out.ctx(), out.state), 0);
        EXPECT_FLOAT_EQ(out.state->jpegFactorColour, c.colour);
        EXPECT_FLOAT_EQ(out.state->jpegFactorGray, c.gray);
    }
    Out out;
    defineStuff(out, "[1]");
    EXPECT_EQ(xlatQualityFactors(out.ctx(), out.state), E_typecheck);
}

}  // namespace
