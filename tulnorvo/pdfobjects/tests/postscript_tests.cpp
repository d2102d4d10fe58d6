/*
 * Pins the exact PostScript text that PDF objects write for themselves, separators and line ends
 * included. Scalars come first, then arrays and dictionaries, whose text is built from that of
 * their entries, so a change to a scalar form also changes the container expectations. The last
 * tests cover kinds without a PostScript form, streams that are null or fail part way, and an
 * operator without a name; for containers they also check how much text was written before the
 * error.
 */
#include <cmath>

#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

namespace {

// An unknown spelling raises error 16, so a mistyped operator fails while the test builds its
// input.
Obj Op(const char* name) { return IPDFOperator::create(name); }

}  // namespace

// Reals print six decimals and no exponent, so 1e-7 comes out as zero and 1e20 in full. A name
// with special characters is written as a string that cvn turns into a name, and an executable one
// then needs cvx exec to run as the bare token would.
TEST(PDFPostScript, Scalars) {
    struct Case {
        Obj object;
        std::string text;
    } cases[] = {
        {I(-12), "-12 "},
        {I(INT32_MIN), "-2147483648 "},
        {R(0.5), "0.500000 "},
        {R(-0.1), "-0.100000 "},
        {R(1e20), "100000000000000000000.000000 "},
        {R(2.0), "2.000000 "},
        {R(1e-7), "0.000000 "},
        {IPDFBoolean::create(true), "true "},
        {IPDFBoolean::create(false), "false "},
        {IPDFNull::create(), "null "},
        {Op("mul"), "mul "},
        {IPDFName::createUncached("A#B", false), "/A#B "},
        {IPDFName::createUncached("", false), "/ "},
        {IPDFName::createUncached("\x1F", false), "/\x1F "},
        {IPDFName::createUncached("add", true), "add "},
        {IPDFName::createUncached("A B", false), "(A B) cvn\n"},
        {IPDFName::createUncached("a(b", true), "(a\\050b) cvn\ncvx exec\n"},
        {IPDFName::createUncached("x/y", false), "(x/y) cvn\n"},
        {IPDFName::createUncached("[", false), "([) cvn\n"},
        {IPDFName::createUncached("caf\xC3\xA9", false), "(caf\\303\\251) cvn\n"},
        {IPDFName::createUncached("~\x7F", false), "(~\\177) cvn\n"},
        // Every PostScript delimiter makes a name special: as a bare token
        // "x{}quit{}" would run quit.
        {IPDFName::createUncached("x{}quit{}", false), "(x{}quit{}) cvn\n"},
        {IPDFName::createUncached("<a>", true), "(<a>) cvn\ncvx exec\n"},
        {IPDFName::createUncached("}", false), "(}) cvn\n"},
        {IPDFString::create("a)b\n", false, false), "(a\\051b\\012) "},
        {IPDFString::create(std::string_view("%(\\\0\xE9 ~", 7), false, false), "(\\045\\050\\134\\000\\351 ~) "},
        {IPDFString::create("", false, false), "() "},
        {IPDFString::create("x", true, false), "(x) cvx exec "},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, postScript(c.object)) << summary(c.object);
}

// Each element brings its own trailing space, so the array adds no separators. The executable flag
// chooses braces over brackets, for the outer array and a nested one independently.
TEST(PDFPostScript, Arrays) {
    EXPECT_EQ("[ ] ", postScript(IPDFArray::create(0, false)));
    EXPECT_EQ("{ } ", postScript(IPDFArray::create(0, true)));
    EXPECT_EQ("{ 2 1 mul add } ", postScript(arrayOf({I(2), I(1), Op("mul"), Op("add")}, true)));
    EXPECT_EQ("[ null 0.100000 (s) [ /N ] { true } ] ",
              postScript(arrayOf({IPDFNull::create(), R(0.1), IPDFString::create("s", false, false),
                                  arrayOf({IPDFName::createUncached("N", false)}), arrayOf({IPDFBoolean::create(true)}, true)})));
    // A calculator procedure with a nested conditional.
    auto proc = arrayOf({I(0), Op("gt"), arrayOf({R(1.5)}, true), arrayOf({I(-1)}, true), Op("ifelse")}, true);
    // Read as PostScript, this tests the number on the stack against 0 and leaves 1.5 if it is
    // greater, otherwise -1.
    EXPECT_EQ("{ 0 gt { 1.500000 } { -1 } ifelse } ", postScript(proc));
}

// The closing currentdict end leaves the finished dictionary on the operand stack, which is what
// lets a nested one stand as the value before def.
TEST(PDFPostScript, Dictionaries) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 0);
    d->put("Type", IPDFName::create(root.get(), "Font"));
    d->put("Size", I(12));
    EXPECT_EQ("2 dict begin\n/Type /Font def\n/Size 12 def\ncurrentdict end ", postScript(d));

    auto hinted = IPDFDictionary::create(root.get(), 3);
    hinted->put("K", IPDFName::createUncached("x", true));
    // The size hint of 3 wins over the single entry. The braces around x keep it from running
    // while the dictionary is built.
    EXPECT_EQ("3 dict begin\n/K { x } def\ncurrentdict end ", postScript(hinted));

    auto nested = IPDFDictionary::create(root.get(), 0);
    nested->put("A", I(1));
    nested->put("Gone", I(0));
    nested->put("P", Op("add"));
    nested->put("S", IPDFString::create("(t)", true, false));
    nested->put("N", IPDFName::createUncached("a b", true));
    nested->put("D", d);
    nested->put("F", arrayOf({R(0.25), IPDFNull::create()}, true));
    // Seven entries were put and six remain, yet the expected size stays 7: removal does not lower
    // it.
    nested->remove("Gone");
    EXPECT_EQ(
        "7 dict begin\n"
        "/A 1 def\n"
        "/P { add } def\n"
        "/S (\\050t\\051) cvx exec def\n"
        "/N { (a b) cvn\ncvx exec\n} def\n"
        "/D 2 dict begin\n/Type /Font def\n/Size 12 def\ncurrentdict end def\n"
        "/F { 0.250000 null } def\n"
        "currentdict end ",
        postScript(nested));

    auto specialKey = IPDFDictionary::create(root.get(), 0);
    specialKey->put("a b", IPDFBoolean::create(false));
    EXPECT_EQ("1 dict begin\n(a b) cvn\nfalse def\ncurrentdict end ", postScript(specialKey));

    // A key is a literal name whatever its flag: executing it would not define it.
    auto executableKeys = IPDFDictionary::create(root.get(), 0);
    executableKeys->put(IPDFName::createUncached("K", true), I(1));
    executableKeys->put(IPDFName::createUncached("a b", true), I(2));
    EXPECT_EQ("2 dict begin\n/K 1 def\n(a b) cvn\n2 def\ncurrentdict end ", postScript(executableKeys));
}

// Error 100 comes from the entry itself and passes up through the container, which does not undo
// its output.
TEST(PDFPostScript, ReferencesAndStreamsHaveNoForm) {
    auto root = makeRoot();
    EXPECT_KPL_ERROR(100, postScript(IPDFReference::create({1, 0})));
    EXPECT_KPL_ERROR(100, postScript(IPDFFarReference::create({1, 1, 1, 0})));
    // Nested: the text before the failing entry stays written.
    auto d = IPDFDictionary::create(root.get(), 0);
    d->put("A", I(1));
    d->put("R", IPDFReference::create({4, 0}));
    d->put("B", I(2));
    CTextOutputHandle out;
    EXPECT_KPL_ERROR(100, d->writePostScript(out.stream));
    // The size 3 counts entries that are never reached, and the key R is already out when its
    // value fails.
    EXPECT_EQ("3 dict begin\n/A 1 def\n/R ", out.impl->text);
    CTextOutputHandle out2;
    EXPECT_KPL_ERROR(100, arrayOf({I(1), IPDFStream::create(root.get(), nullptr, 0)})->writePostScript(out2.stream));
    EXPECT_EQ("[ 1 ", out2.impl->text);
}

// A null stream gives error 16 for most kinds but 2 for names, while a failing write gives 11 for
// all of them.
TEST(PDFPostScript, NullStreamsAndFailedWrites) {
    auto root = makeRoot();
    KPL::shared_ptr<KPL::IOutputStream> none;
    Obj objects[] = {I(1), R(1), IPDFBoolean::create(true), IPDFNull::create(), Op("add"),
                     IPDFString::create("s", false, false), IPDFArray::create(0, false),
                     IPDFDictionary::create(root.get(), 0)};
    for (const Obj& o : objects) EXPECT_KPL_ERROR(16, o->writePostScript(none));
    EXPECT_KPL_ERROR(2, IPDFName::createUncached("N", false)->writePostScript(none));
    EXPECT_KPL_ERROR(2, IPDFName::createUncached("a b", false)->writePostScript(none));

    for (const Obj& o : objects) {
        CTextOutputHandle out;
        out.impl->failAfter = 0;
        EXPECT_KPL_ERROR(11, o->writePostScript(out.stream));
    }
    CTextOutputHandle out;
    out.impl->failAfter = 0;
    EXPECT_KPL_ERROR(11, IPDFName::createUncached("a b", true)->writePostScript(out.stream));
    // A failure part way through a container.
    CTextOutputHandle partial;
    // failAfter is the number of writes that succeed: the bracket and the first integer use up
    // two, so the second integer fails.
    partial.impl->failAfter = 2;
    EXPECT_KPL_ERROR(11, arrayOf({I(1), I(2), I(3)})->writePostScript(partial.stream));
    EXPECT_EQ("[ 1 ", partial.impl->text);
    CTextOutputHandle executable;
    executable.impl->failAfter = 1;
    EXPECT_KPL_ERROR(11, IPDFString::create("s", true, false)->writePostScript(executable.stream));
    // The string body and its cvx exec suffix are separate writes, so the body can be out without
    // the suffix.
    EXPECT_EQ("(s) ", executable.impl->text);
}

// Creating an operator with id 0 succeeds; the error comes when writing needs its name.
TEST(PDFPostScript, UnknownOperatorIdIs128) {
    EXPECT_KPL_ERROR(128, postScript(IPDFOperator::createFromId(0)));
}
