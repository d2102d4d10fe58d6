// Function dictionaries written from the interpreter's function records:
// the exact text of each type, the long-data form, hostile records, and gs
// shading with the written dictionaries as with the job's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "function.h"
#include "xlatfixture.h"
#include "xlatrender.h"
#include "xlatshading.h"

namespace {

using xlattest::Out;

// The record the interpreter compiles from the dictionary's text, written.
std::string written(Out& out, const std::string& dict, int* error = nullptr) {
    // funcCreate compiles the record from this dictionary and funcOf then looks it up through the
    // same value, so d is released only after the record is written.
    const VmValue d = out.eval(dict);
    EXPECT_EQ(funcCreate(out.ctx(), d), 0) << dict;
    const FuncRecord* f = funcOf(out.ctx(), d);
    EXPECT_NE(f, nullptr);
    out.open();
    // EXPECT does not stop the helper, so a missing record has to be turned into -1 here instead
    // of being passed to the writer.
    const int e = f ? xlatWriteFunction(&out.dev, out.dev.pageFile, f) : -1;
    // A caller that passes error gets the code to judge for itself; without it the write must
    // succeed.
    if (error) *error = e;
    else EXPECT_EQ(e, 0);
    objRelease(out.ctx(), d);
    return out.bytes();
}

// Each dictionary with the exact text expected for it, line breaks included. The sampled cases
// also pin the entries filled in when the job leaves them out: Order 1, an Encode of 0 to size - 1
// for each input (Size [2 2] gives [0 1 0 1]) and a Decode equal to the Range. Widening shows in
// the data length: 2 x 2 samples of 4 bits are 2 bytes in the job and 4 bytes at 8 bits.
const struct {
    const char* name;
    const char* dict;
    const char* text;
} kExact[] = {
    {"exponential", "<< /FunctionType 2 /Domain [0 1] /C0 [0 0.5 1] /C1 [1 0 0.25] /N 1 >>",
     "<</FunctionType 2/Domain[0 1]\n/N 1/C0[0 0.5 1]\n/C1[1 0 0.25]\n>>\n"},
    {"exponential with a range and an exponent",
     "<< /FunctionType 2 /Domain [0 2] /Range [0 1] /C0 [0.25] /C1 [0.75] /N 2.5 >>",
     "<</FunctionType 2/Domain[0 2]\n/Range[0 1]\n/N 2.5/C0[0.25]\n/C1[0.75]\n>>\n"},
    {"stitching",
     "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 1 0]\n"
     "   /Functions [<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>\n"
     "               << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>] >>",
     "<</FunctionType 3/Domain[0 1]\n/Bounds[0.5]\n/Encode[0 1 1 0]\n/Functions["
     "<</FunctionType 2/Domain[0 1]\n/N 1/C0[0]\n/C1[1]\n>>\n"
     "<</FunctionType 2/Domain[0 1]\n/N 1/C0[1]\n/C1[0]\n>>\n]>>\n"},
    {"sampled, 16 bits: the decode maximum is 65535 steps",
     "<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 16 /DataSource <0000ffff> >>",
     "<</FunctionType 0/Domain[0 1]\n/Range[0 1]\n/Order 1 /BitsPerSample 16/Size[2]\n/Encode[0 1]\n"
     "/Decode[0 1] /DataSource\n<~!!*'!~>\n>>\n"},
    {"sampled, 4 bits widened to 8, two inputs and a decode",
     "<< /FunctionType 0 /Domain [0 1 0 2] /Range [0 1] /Decode [1 0] /Size [2 2] /BitsPerSample 4 "
     "/DataSource <0f5a> >>",
     "<</FunctionType 0/Domain[0 1 0 2]\n/Range[0 1]\n/Order 1 /BitsPerSample 8/Size[2 2]\n/Encode[0 1 0 1]\n"
     "/Decode[1 0] /DataSource\n<~!<6'!~>\n>>\n"},
};

TEST(XlatFunctions, TextOfEachType) {
    for (const auto& c : kExact) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no state of one dictionary's translation reaches the
        // next.
        Out out("xlat;level3");
        EXPECT_EQ(written(out, c.dict), c.text);
    }
}

TEST(XlatFunctions, CalculatorProgramAsItsProcedure) {
    Out out("xlat;level3");
    // The head is compared exactly from position 0, but the procedure only by its run of
    // operators, so the layout around them may change without failing the test.
    const std::string text =
        written(out, "<< /FunctionType 4 /Domain [0 1] /Range [0 1 0 1] /DataSource {dup 1 exch sub} >>");
    EXPECT_EQ(text.rfind("<</FunctionType 4/Domain[0 1]\n/Range[0 1 0 1]\n/DataSource", 0), 0u) << text;
    EXPECT_NE(text.find("dup 1 exch sub"), std::string::npos) << text;
}

// Samples over 65,535 bytes go after the dictionary's text as a stream of
// their own; up to that, in a string.
TEST(XlatFunctions, LongSampleDataThroughCurrentfile) {
    for (const char* options : {"xlat;level3", "xlat;level3;binary"}) {
        SCOPED_TRACE(options);
        Out out(options);
        // The two sizes sit on either side of the limit: 21846 samples of 3 outputs at one byte
        // are 65538 bytes, and 21845 are 65535, the longest that still goes in a string.
        const std::string big = written(out, "<< /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [21846] "
                                             "/BitsPerSample 8 /DataSource 65538 string >>");
        EXPECT_NE(big.find("/DataSource\ncurrentfile <</Intent 2/Filter["), std::string::npos);
        // The same fixture is used again: written() opens the page file anew, so the currentfile
        // of the big dictionary cannot show up in this text.
        const std::string small = written(out, "<< /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [21845] "
                                               "/BitsPerSample 8 /DataSource 65535 string >>");
        EXPECT_EQ(small.find("currentfile"), std::string::npos);
        // Raw bytes have no end mark of their own, so the binary form must give the exact count,
        // 65538. ASCII85 data ends at its own mark and needs no count.
        if (std::string(options).find("binary") != std::string::npos)
            EXPECT_NE(big.find("/SubFileDecode]/DecodeParms[<</EODString()/EODCount 65538>>]>>"), std::string::npos);
        else
            EXPECT_NE(big.find("/Filter[/ASCII85Decode]>>/ReusableStreamDecode filter\n"), std::string::npos);
    }
}

// A stitching record that holds itself ends at the nesting limit.
TEST(XlatFunctions, StitchingCycleIsLimitcheck) {
    // The record is built by hand, with itself as its only subfunction. Without a limit on nesting
    // the writer would recurse without end.
    Out out("xlat;level3");
    float domain[2] = {0, 1}, bounds[2] = {0, 1}, encode[2] = {0, 1};
    FuncRecord f{};
    FuncRecord* subs[1] = {&f};
    FuncStitching s{1, bounds, encode, subs};
    f.type = 3, f.m = 1, f.n = 1, f.domain = domain, f.data = &s;
    EXPECT_EQ(xlatWriteFunction(&out.dev, out.dev.pageFile, &f), E_limitcheck);
    // Sizes that overflow the sample count are refused before any sample is read.
    int32_t sizes[2] = {0x10000, 0x10000};
    // 0x10000 x 0x10000 is 2^32, which wraps to 0 in 32 bits, so an unchecked product would pass
    // for a small count.
    float dec[2] = {0, 1};
    uint8_t one = 0;
    FuncSampled sampled{sizes, encode, dec, &one, 1};
    float domain2[4] = {0, 1, 0, 1};
    FuncRecord g{};
    g.type = 0, g.m = 2, g.n = 1, g.domain = domain2, g.data = &sampled;
    EXPECT_EQ(xlatWriteFunction(&out.dev, out.dev.pageFile, &g), E_limitcheck);
}

// gs shades with each written dictionary as with the dictionary of the job.
TEST(XlatFunctions, GsShadesWithTheWrittenDictionaries) {
    // Over 65,535 bytes of samples (of two inputs: gs refuses so many of one).
    const char* const kLong =
        "<< /FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [128 171] /BitsPerSample 8 "
        "/DataSource 65664 string 0 1 65663 { 1 index exch dup 7 mul 255 and put } for >>";
    // inputs must match the Domain of dict, since it picks the shading type below. The long
    // dictionary has 128 x 171 x 3 = 65664 bytes of samples, just over the limit, and is run in
    // both encodings. The short cases cover the other types and the 8, 12 and 16 bit depths.
    const struct {
        const char* space;
        const char* dict;
        const char* options = "xlat;level3";
        int inputs = 1;
    } cases[] = {
        {"/DeviceRGB", kLong, "xlat;level3", 2},
        {"/DeviceRGB", kLong, "xlat;level3;binary", 2},
        {"/DeviceRGB", "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0.5 1] /N 1.7 >>"},
        {"/DeviceGray",
         "<< /FunctionType 3 /Domain [0 1] /Bounds [0.3 0.6] /Encode [0 1 1 0 0 1]\n"
         "   /Functions [<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>\n"
         "               << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0.2] /N 2 >>\n"
         "               << /FunctionType 2 /Domain [0 1] /C0 [0.5] /C1 [1] /N 1 >>] >>"},
        {"/DeviceRGB",
         "<< /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [4] /BitsPerSample 8 /Order 1 "
         "/DataSource <ff0000 00ff00 0000ff ffff00> >>"},
        {"/DeviceGray",
         "<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [3] /BitsPerSample 16 /DataSource <0000 c000 4000> >>"},
        {"/DeviceCMYK",
         "<< /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1 0 1] /Size [2] /BitsPerSample 12 "
         "/DataSource <fff000000000 000fff000000> >>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dict);
        // The long dictionary appears twice, so the options are needed to tell which run failed.
        SCOPED_TRACE(c.options);
        Out out(c.options);
        const std::string text = written(out, c.dict);
        // The same page for both dictionaries, so a difference between the renderings comes from
        // the function text alone. Two inputs need a function-based shading, whose matrix spreads
        // the unit square over 190 x 90 points from (5, 5); one input runs along x from 10 to 190.
        // The text is spliced into the program itself, so a long dictionary's currentfile reads
        // its samples from this page.
        auto page = [&](const std::string& function) {
            return std::string("%!PS\n<< /PageSize [200 100] >> setpagedevice\n<< /ColorSpace ") + c.space +
                   (c.inputs == 2 ? " /ShadingType 1 /Matrix [190 0 0 90 5 5]" : " /ShadingType 2 /Coords [10 0 190 0]") +
                   " /Function\n" + function + "\n>> shfill showpage\n";
        };
        const std::vector<xlattest::Raster> job = xlattest::gsRender(page(c.dict), 72);
        const std::vector<xlattest::Raster> ours = xlattest::gsRender(page(text), 72);
        // Both counts are asserted before the first pages are indexed: a job gs refuses may give
        // no page at all.
        ASSERT_EQ(job.size(), 1u);
        ASSERT_EQ(ours.size(), 1u);
        // The message is cut to 400 characters because the long dictionaries carry all their
        // samples in the text.
        EXPECT_GE(xlattest::psnrBox4(job[0], ours[0]), 45.0) << text.substr(0, 400);
    }
}

}  // namespace
