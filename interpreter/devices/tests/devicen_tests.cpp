// The DeviceN converters: images whose colorants the device cannot all
// render arrive in the alternate space through a selection, a process pick
// or the transform's values at the corners of the unit cube.
#include <gtest/gtest.h>

#include <string>

#include "gfxtest.h"

namespace {

std::string dataOf(const std::string& trace) {
    std::string out;
    for (size_t at = 0; (at = trace.find("imagedata rows=", at)) != std::string::npos;) {
        const size_t sp = trace.find(' ', at + 15);
        const size_t end = trace.find('\n', at);
        if (sp < end) out += (out.empty() ? "" : "|") + trace.substr(sp + 1, end - sp - 1);
        at = end;
    }
    return out;
}

std::string image(const std::string& space, int n, int width, const std::string& data, std::string decode = "") {
    if (decode.empty())
        for (int i = 0; i < n; ++i) decode += "0 1 ";
    return space + " setcolorspace <</ImageType 1 /Width " + std::to_string(width) +
           " /Height 1 /BitsPerComponent 8 /Decode [" + decode + "] /ImageMatrix [" + std::to_string(width) +
           " 0 0 1 0 0] /DataSource <" + data + ">>> image";
}

// Nobody objects to the process pick.
int noObjection(gfxtest::TraceJob*, int code, void*, size_t) { return code == 51 ? VM_NOTHANDLED : 0; }

// A device that renders gray, RGB and separations it does not list: process
// CMYK and every spot colorant are missing.
struct Missing : gfxtest::TraceJob {
    Missing() : gfxtest::TraceJob(0, 0x13) { extraControl = noObjection; }
};

TEST(DeviceNConverter, SamplesArriveInTheAlternateSpace) {
    struct C {
        std::string code;
        const char* data;
    };
    const C cases[] = {
        // {exch} leaves names: a selection of inputs 0, 2, 1.
        {image("[/DeviceN [/A /B /C] /DeviceRGB {exch}]", 3, 2, "102030ff0080"), "103020ff8000"},
        // A constant transform: the corners, every sample 128.
        {image("[/DeviceN [/A /B] /DeviceGray {pop pop 0.5}]", 2, 2, "00ffff00"), "8080"},
        // Interpolation between the corners: (a + b) / 2, and (a + b + c) / 3 with inputs at 0, 1 and between.
        {image("[/DeviceN [/A /B] /DeviceGray {add 2 div}]", 2, 3, "0000ff00ffff"), "0080ff"},
        {image("[/DeviceN [/A /B /C] /DeviceGray {add add 3 div}]", 3, 3, "80ff00ff80ff333333"), "80d533"},
        // The process colorants picked by name: C = input 1, M = 0, Y = 3, K = 2.
        {image("[/DeviceN [/Magenta /Cyan /Black /Yellow] /DeviceCMYK {pop pop pop pop 0 0 0 0}]", 4, 1, "11223344"),
         "22114433"},
        // No Black among them: K is 0.
        {image("[/DeviceN [/Cyan /Magenta /Yellow /Red] /DeviceCMYK {pop pop pop pop 0 0 0 0}]", 4, 1, "11223344"),
         "11223300"},
        // A Decode on a selection applies to the selected input.
        {image("[/DeviceN [/A /B /C] /DeviceRGB {exch}]", 3, 1, "ff00ff", "1 0 0 1 0 0.5"), "008000"},
        // An Indexed space over DeviceN, hival 3: its 4 palette entries converted.
        {image("[/Indexed [/DeviceN [/A /B] /DeviceGray {add 2 div}] 3 <0000ff0000ffffff>]", 1, 4, "00010203",
               "0 255"),
         "008080ff"},
    };
    Missing job;
    for (const C& c : cases) {
        job.job().messages.clear();
        const std::string trace = job.run("1 2 3 " + c.code + " /depth count def clear");
        EXPECT_EQ(job.lastError(), "") << c.code << job.job().messages;
        EXPECT_EQ(dataOf(trace), c.data) << c.code << "\n" << trace;
        const size_t begin = trace.find("imagebegin");
        ASSERT_NE(begin, std::string::npos) << trace;
        const std::string line = trace.substr(begin, trace.find('\n', begin) - begin);
        EXPECT_EQ(line.find("DeviceN"), std::string::npos) << line;
        EXPECT_EQ(line.find("Indexed"), std::string::npos) << line;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.code;
        // The symbolic run's stacks were restored.
        EXPECT_EQ(job.eval("depth"), "4") << c.code;  // 1 2 3 and /depth
    }
}

TEST(DeviceNConverter, TheSymbolicRunLeavesTheStacksAsTheyWere) {
    // A transform that opens a dictionary and fails, or leaves extra results.
    Missing job;
    for (const char* proc : {"{dup type /nametype eq {1 dict begin add} {pop pop pop 0 0 0} ifelse}",
                             "{dup type /nametype eq {1 dict begin exch} {pop pop pop 0 0 0} ifelse}",
                             "{dup type /nametype eq {exch 0} {pop pop pop 0 0 0} ifelse}"}) {
        job.run("/before countdictstack def 7 " +
                image(std::string("[/DeviceN [/A /B /C] /DeviceRGB ") + proc + "]", 3, 1, "000000") +
                " /dd countdictstack before sub def /cc count def clear");
        EXPECT_EQ(job.lastError(), "") << proc << job.job().messages;
        // The dictionary stack as before; on the operand stack 7 and /cc.
        EXPECT_EQ(job.eval("dd cc"), "0 2") << proc;
    }
}

TEST(DeviceNConverter, ConversionIsPreparedOncePerSpace) {
    Missing job;
    const std::string img = " <</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1]"
                            " /ImageMatrix [1 0 0 1 0 0] /DataSource <0000>>> image ";
    // setcolorspace's call, one symbolic run, four corners; a second image runs none.
    EXPECT_EQ(job.eval("/n 0 def [/DeviceN [/A /B] /DeviceGray {/n n 1 add def pop pop 0.5}] setcolorspace" + img +
                       img + "n"),
              "6");
    EXPECT_EQ(job.lastError(), "");
}

TEST(DeviceNConverter, TooManyColorantsForCorners) {
    std::string names, decode;
    for (int i = 0; i < 32; ++i) {
        names += "/S" + std::to_string(i) + " ";
        decode += "0 1 ";
    }
    Missing job;
    job.run("[/DeviceN [" + names + "] /DeviceGray {32 {pop} repeat 0.5}] setcolorspace"
            " <</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [" + decode +
            "] /ImageMatrix [1 0 0 1 0 0] /DataSource <" + std::string(64, '0') + ">>> image");
    EXPECT_EQ(job.lastError(), "limitcheck");
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

}  // namespace
