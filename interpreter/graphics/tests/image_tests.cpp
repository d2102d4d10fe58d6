// Image rows at 1, 2, 4, 8, 12 and 16 bits with Decode arrays, image masks,
// colour keys, masked images and multiple data sources, traced through the
// recording device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "colourops.h"
#include "filters.h"
#include "gfxprivate.h"
#include "gfxtest.h"
#include "image.h"

namespace {

// The image dictionary on the stack painted as a PDF image would be (the
// graphics state's colour; nothing popped).
int opPdfImage(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_DICT)) return E_typecheck;
    return imageSetup(ctx, 0, vmArg(ctx, 0), nullptr, 0);
}

class ImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        filterInstall();
        job = new gfxtest::TraceJob(DEV_DEPTH_AWARE);
        job->gs()->chain->desc->flags |= DEV_DEPTH_AWARE;  // takes 16-bit samples
        // The converters of decoded and Indexed images pass the samples on, as under DOM output.
        colourRegisterPassThrough(job->ctx());
        devRegisterDescriptor(job->ctx(), "@frontind2base", &kDevDomPassThrough2Base);
        gfxtest::defineStringFile(job->ctx());
        vmDefineHostOperator(job->ctx(), "_pdfimage", opPdfImage, 0);
    }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    void SetUp() override {
        job->run("clear initgraphics /DeviceGray setcolorspace");
        job->job().clearStack();
    }
    struct Case {
        const char* code;
        const char* trace;
    };
    void check(const Case* cases, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            SetUp();
            const std::string t = job->run(cases[i].code);
            EXPECT_EQ(job->lastError(), "") << cases[i].code;
            EXPECT_EQ(t, cases[i].trace) << cases[i].code;
        }
    }
    static gfxtest::TraceJob* job;
};
gfxtest::TraceJob* ImageTest::job = nullptr;

#define CHECK_CASES(arr) check(arr, sizeof(arr) / sizeof(arr[0]))

TEST_F(ImageTest, RowsAtEveryDepth) {
    static const Case cases[] = {
        {"2 2 8 [2 0 0 2 0 0] <00FF8040> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[0.5 0 0 0.5 0 0]\n"
         "imagedata rows=0+1 00ff\nimagedata rows=1+1 8040\nimageend\n"},
        // 1 bit, three components: 0 or 255.
        {"2 1 1 [1 0 0 1 0 0] <C0> false 3 colorimage",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x1 DeviceRGB fam=0x3 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 ffff00000000\n"
         "imageend\n"},
        // 2 bits: x 85.
        {"1 1 2 [1 0 0 1 0 0] <E4> false 3 colorimage",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=1x1 DeviceRGB fam=0x3 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 ffaa55\nimageend\n"},
        // 4 bits: x 17.
        {"3 1 4 [1 0 0 1 0 0] <F81F> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=3x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 ff8811\nimageend\n"},
        // 12 bits widened to 16 (native order); 16 bits byte-swapped to native order.
        {"2 1 12 [1 0 0 1 0 0] <FFF800> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=16 size=2x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 ffff0880\nimageend\n"},
        {"2 1 16 [1 0 0 1 0 0] <1234ABCD> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=16 size=2x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 3412cdab\nimageend\n"},
        // image reads one gray component whatever the current space.
        {"/DeviceRGB setcolorspace 2 1 8 [1 0 0 1 0 0] <1020> image",
         "setcolour 0 DeviceRGB fam=0x3 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 1020\nimageend\n"},
    };
    CHECK_CASES(cases);
}

// Every depth, RGB samples from one interleaved source and from three
// sources (each through its planar row), as given and inverted by the
// Decode: both layouts deliver the same row, the expected one. Widths of 11
// leave part-filled bytes at the row ends.
TEST_F(ImageTest, OneSourceAndThreeSourcesDeliverTheSameRowsAtEveryDepth) {
    constexpr int kWidth = 11;
    const auto hex = gfxtest::hexBytes;
    // Samples of `bits` packed first-sample-first.
    auto pack = [](const std::vector<int>& v, int bits) {
        std::vector<uint8_t> out((v.size() * size_t(bits) + 7) / 8, 0);
        for (size_t i = 0; i < v.size(); ++i)
            for (int b = 0; b < bits; ++b)
                if ((v[i] >> (bits - 1 - b)) & 1) {
                    const size_t bit = i * size_t(bits) + size_t(b);
                    out[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
                }
        return out;
    };
    for (const int bits : {1, 2, 4, 8, 12, 16}) {
        for (const bool inverted : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (inverted ? " bits, inverted" : " bits"));
            const int maxv = (1 << bits) - 1;
            std::vector<int> interleaved;
            std::vector<int> planes[3];
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int v = (x * 7 + c * 5 + 3) * 2654435 % (maxv + 1);
                    interleaved.push_back(v);
                    planes[c].push_back(v);
                }
            // The delivered samples: bytes up to 8 bits, native 16-bit words above.
            std::vector<uint8_t> want;
            for (int v : interleaved) {
                const int w = inverted ? maxv - v : v;
                if (bits <= 8) {
                    want.push_back(uint8_t(w * (255 / maxv)));
                } else {
                    const uint16_t u = uint16_t(bits == 12 ? std::floor(w * 65535.0 / 4095.0 + 0.5) : w);
                    uint8_t b[2];
                    std::memcpy(b, &u, 2);
                    want.insert(want.end(), b, b + 2);
                }
            }
            const std::string decode = inverted ? "1 0 1 0 1 0" : "0 1 0 1 0 1";
            const std::string head = "/DeviceRGB setcolorspace <</ImageType 1 /Width " + std::to_string(kWidth) +
                                     " /Height 1 /BitsPerComponent " + std::to_string(bits) + " /Decode [" + decode +
                                     "] /ImageMatrix [1 0 0 1 0 0] ";
            const std::string one = head + "/DataSource <" + hex(pack(interleaved, bits)) + ">>> image";
            const std::string three = head + "/MultipleDataSources true /DataSource [<" + hex(pack(planes[0], bits)) +
                                      "> <" + hex(pack(planes[1], bits)) + "> <" + hex(pack(planes[2], bits)) +
                                      ">]>> image";
            const std::string expected = "imagedata rows=0+1 " + hex(want);
            for (const std::string& code : {one, three}) {
                SetUp();
                const std::string t = job->run(code);
                EXPECT_EQ(job->lastError(), "") << code;
                EXPECT_EQ(gfxtest::traceLines(t, "imagedata"), expected) << code << "\n" << t;
            }
        }
    }
}

TEST_F(ImageTest, DecodeArrays) {
    static const Case cases[] = {
        // An inverse Decode keeps no table and inverts 8-bit rows.
        {"<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [1 0] /ImageMatrix [1 0 0 1 0 0] "
         "/DataSource <00F0> >> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 ff0f\nimageend\n"},
        // With 4 bits the inversion is in the table.
        {"<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 4 /Decode [1 0] /ImageMatrix [1 0 0 1 0 0] "
         "/DataSource <0F> >> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 ff00\nimageend\n"},
        // An Indexed image delivers raw indices (its Decode range scaled to 255).
        {"[/Indexed /DeviceGray 15 <000102030405060708090A0B0C0D0E0F>] setcolorspace << /ImageType 1 /Width 2 "
         "/Height 1 /BitsPerComponent 4 /Decode [0 15] /ImageMatrix [1 0 0 1 0 0] /DataSource <1F> >> image",
         "setcolour 0 [Indexed ...] fam=0x201 values=0000,0000,0000,0000 "
         "dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x1 [Indexed ...] fam=0x201 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 010f\nimageend\n"},
        {"<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 1 0 0 1] /ImageMatrix [1 0 0 1 0 0] "
         "/DataSource <102030> >> /DeviceRGB setcolorspace image",
         "setcolour 0 DeviceRGB fam=0x3 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=1x1 DeviceRGB fam=0x3 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 102030\nimageend\n"},
    };
    CHECK_CASES(cases);
}

TEST_F(ImageTest, PassThroughConvertersLeaveAtImageEnd) {
    // A decoded image gets "@csd2base", here the DOM pass-through, which leaves at the image end.
    DeviceNode* head = job->gs()->chain;
    job->run("<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 0.5] /ImageMatrix [1 0 0 1 0 0] "
             "/DataSource <80> >> image");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->gs()->chain, head);
    EXPECT_EQ(head->next, nullptr);
    EXPECT_STREQ(head->desc->name, "@record");
}

TEST_F(ImageTest, StencilMasksAndTheOneBitShortcut) {
    static const Case cases[] = {
        {"2 1 true [1 0 0 1 0 0] <80> imagemask",
         "imagebegin kind=0 bpc=1 size=2x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 80\nimageend\n"},
        {"2 1 false [1 0 0 1 0 0] <80> imagemask",
         "imagebegin kind=0 bpc=1 size=2x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 40\nimageend\n"},
        {"<< /ImageType 1 /Width 10 /Height 1 /Decode [1 0] /BitsPerComponent 1 /ImageMatrix [1 0 0 1 0 0] "
         "/DataSource <FFFF> >> imagemask",
         "imagebegin kind=0 bpc=1 size=10x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 ffc0\nimageend\n"},
    };
    CHECK_CASES(cases);
    // A 1-bit gray image: a white fill of its outline, then a black stencil of its 0 samples.
    SetUp();
    const std::string t = job->run("0.5 setgray 4 1 1 [1 0 0 1 0 0] <A0> image");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(t.find("control 0x14003 size=12\n"), std::string::npos) << t;
    const size_t white = t.find("values=fffe,");
    const size_t fill = t.find("setpath rule=0 M 0 0 L 4 0 L 4 1 L 0 1 Z\nfill\n");
    const size_t black = t.find("values=0000,", white == std::string::npos ? 0 : white);
    const size_t begin = t.find("imagebegin kind=0 bpc=1 size=4x1");
    const size_t rows = t.find("imagedata rows=0+1 50\n");
    const size_t end = t.find("control 0x14004 size=0\n");
    EXPECT_TRUE(white < fill && fill < black && black < begin && begin < rows && rows < end && end != std::string::npos)
        << t;
    // The colour comes back after the image.
    EXPECT_EQ(job->gs()->colour.familyValues[0], 0x7fff);
}

// A 1-bit image in a gray-like space tells the devices it is coming (control
// 0x10803) when it is not taken by the 1-bit shortcut (here: under overprint).
TEST_F(ImageTest, OneBitGrayImagesAreAnnounced) {
    const struct {
        const char* space;
        bool announced;
    } cases[] = {
        {"/DeviceGray", true},
        {"[/Separation /Black /DeviceGray {}]", true},
        {"[/Separation /Spot /DeviceGray {}]", false},
        {"[/DeviceN [/Black] /DeviceGray {}]", true},
        {"[/DeviceN [/Spot] /DeviceGray {}]", false},
        {"[/Indexed /DeviceGray 1 <00ff>]", true},
        {"[/Indexed /DeviceGray 3 <00405080>]", false},
        {"[/Indexed [/Separation /Black /DeviceGray {}] 1 <00ff>]", true},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string t = job->run(std::string("true setoverprint ") + c.space +
                                       " setcolorspace << /ImageType 1 /Width 8 /Height 1 /BitsPerComponent 1"
                                       " /ImageMatrix [1 0 0 1 0 0] /Decode [0 1] /DataSource <A0> >> image");
        EXPECT_EQ(job->lastError(), "") << c.space;
        EXPECT_EQ(t.find("control 0x10803 size=4") != std::string::npos, c.announced) << c.space << "\n" << t;
        job->run("false setoverprint");
    }
}

// Image data read through a decoding filter of the input: the filter's end of
// data after the samples is consumed, so the job reads on after it.
TEST_F(ImageTest, AFilterOfTheInputIsReadToItsEndOfData) {
    // The last case's rest is longer than the filter reads ahead.
    const std::string longRest = "0102" + std::string(40000, '0') + "\n>";
    for (const std::string data : {"0102>", "0102\n>", "01 02 \n\n >", "010203040506>", "0102\n0304\n0506 >",
                                   longRest.c_str()}) {
        job->run("userdict /after undef 2 1 8 [1 0 0 1 0 0] currentfile /ASCIIHexDecode filter image\n" + data +
                 "\n/after 1 def");
        EXPECT_EQ(job->lastError(), "") << data.substr(0, 40);
        EXPECT_EQ(job->eval("/after where { pop after } { 0 } ifelse"), "1") << data.substr(0, 40);
        job->job().clearStack();
    }
    // A filter the job keeps is left as it is: the job reads the rest itself.
    job->run("/F (0102030405>) /ASCIIHexDecode filter def 2 1 8 [1 0 0 1 0 0] F image /b F read { } { -1 } ifelse def");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->eval("b"), "3");
}

// A restore inside a data source of the image is refused when a source was
// made after the save (the image still reads it); an older source lets it go on.
TEST_F(ImageTest, ARestoreUnderTheImageKeepsItsSources) {
    job->run("/p { s restore <00> } def /s save def 1 1 8 [1 0 0 1 0 0] /p load (\\000) (\\000) true 3 colorimage");
    EXPECT_EQ(job->lastError(), "invalidrestore");
    job->job().clearStack();
    job->run("/src { s restore <00> } def /s save def 1 1 8 [1 0 0 1 0 0] /src load image");
    EXPECT_EQ(job->lastError(), "");
}

// Under overprint simulation an image's colour is told to the devices
// (control 0x10A0F) before the image begins; without it, not.
TEST_F(ImageTest, OverprintSimulationTellsTheImageColourFirst) {
    for (const bool simulate : {false, true}) {
        SetUp();
        job->run(std::string("<< /SimulateOverprint ") + (simulate ? "true" : "false") + " >> setuserparams");
        const std::string t = job->run("2 1 8 [1 0 0 1 0 0] <00ff> image");
        EXPECT_EQ(job->lastError(), "");
        const size_t notice = t.find("control 0x10a0f"), begin = t.find("imagebegin");
        EXPECT_EQ(notice != std::string::npos, simulate) << t;
        if (simulate) EXPECT_LT(notice, begin) << t;
    }
    job->run("<< /SimulateOverprint false >> setuserparams");
}

// Under overprint simulation a stencil in a colour that changes no channel
// (the colorant None) reads its data and delivers nothing.
TEST_F(ImageTest, OverprintSimulationSkipsAStencilThatPaintsNothing) {
    for (const bool simulate : {true, false}) {
        SetUp();
        job->run(std::string("<< /SimulateOverprint ") + (simulate ? "true" : "false") + " >> setuserparams");
        for (const bool none : {true, false}) {
            job->run(none ? "[/Separation /None /DeviceGray {}] setcolorspace 1 setcolor" : "0 0 0 1 setcmykcolor");
            const std::string t = job->run("count /n exch def 8 1 true [1 0 0 1 0 0] <0f> imagemask count n sub");
            ASSERT_EQ(job->lastError(), "") << t;
            EXPECT_EQ(t.find("imagedata") == std::string::npos, simulate && none) << simulate << none << t;
            // The data is consumed all the same.
            ASSERT_TRUE(vmHas(job->ctx(), 1));
            EXPECT_EQ(vmArg(job->ctx(), 0), vmInt(0)) << t;
            job->job().clearStack();
        }
    }
    job->run("<< /SimulateOverprint false >> setuserparams");
}

// Under overprint simulation with overprint set, the image's colour copy
// carries the channels a fill in its colour leaves (family bits 19 to 24):
// a spot colour leaves the process channels.
TEST_F(ImageTest, OverprintSimulationMarksTheImageColoursChannels) {
    for (const bool simulate : {false, true}) {
        SetUp();
        job->run(std::string("<< /SimulateOverprint ") + (simulate ? "true" : "false") + " >> setuserparams");
        const std::string t = job->run("true setoverprint [/Separation /Spot /DeviceGray {}] setcolorspace 1 setcolor "
                                       "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1] "
                                       "/ImageMatrix [1 0 0 1 0 0] /DataSource <00ff> >> image");
        ASSERT_EQ(job->lastError(), "") << t << job->job().messages;
        const size_t at = t.find("imagebegin");
        ASSERT_NE(at, std::string::npos) << t;
        unsigned fam = 0;
        const size_t f = t.find("fam=0x", at);
        ASSERT_NE(f, std::string::npos) << t;
        std::sscanf(t.c_str() + f, "fam=0x%x", &fam);
        EXPECT_EQ((fam & 0x1F80000u) != 0, simulate) << t;
    }
    job->run("<< /SimulateOverprint false >> setuserparams false setoverprint");
}

TEST_F(ImageTest, ColourKeys) {
    static const Case cases[] = {
        // Every pixel but the pure black ones.
        {"/DeviceRGB setcolorspace << /ImageType 4 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
         "/MaskColor [0 0 0] /ImageMatrix [1 0 0 1 0 0] /DataSource <000000FF000000000100> >> image",
         "setcolour 0 DeviceRGB fam=0x3 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
         "control 0x10801 size=144\nimagebegin kind=2 bpc=8 size=3x1 mask=3x1 DeviceRGB fam=0x3 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 000000ff0000000001 mask=0:60\nimageend\n"},
        // Ranges, widened for 4 bits (bit replication to 8).
        {"<< /ImageType 4 /Width 4 /Height 1 /BitsPerComponent 4 /Decode [0 1] /MaskColor [2 3] "
         "/ImageMatrix [1 0 0 1 0 0] /DataSource <1234> >> image",
         "control 0x10801 size=144\nimagebegin kind=2 bpc=8 size=4x1 mask=4x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 11223344 mask=0:90\nimageend\n"},
        // A key outside the sample range drops the colour key.
        {"<< /ImageType 4 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1] /MaskColor [300] "
         "/ImageMatrix [1 0 0 1 0 0] /DataSource <00> >> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=1x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 00\nimageend\n"},
    };
    CHECK_CASES(cases);
    job->run("<< /ImageType 4 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1] /MaskColor [1 2 3] "
             "/ImageMatrix [1 0 0 1 0 0] /DataSource <00> >> image");
    EXPECT_EQ(job->lastError(), "rangecheck");
}

TEST_F(ImageTest, MaskedImages) {
    const char* dict =
        "/DataDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] "
        "/DataSource %s >> ";
    auto code = [&](const char* it, const char* mask, const char* data) {
        char b[1024];
        std::snprintf(b, sizeof b, dict, data);
        return std::string("<< /ImageType 3 /InterleaveType ") + it + " " + b + mask + " >> image";
    };
    static const Case unused[] = {{"", ""}};
    (void)unused;
    // Separate sources, equal heights.
    std::string t = job->run(code("3",
                                  "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [1 0] "
                                  "/ImageMatrix [1 0 0 1 0 0] /DataSource <8040> >>",
                                  "<10203040>"));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(t,
              "control 0x10801 size=144\nimagebegin kind=2 bpc=8 size=2x2 mask=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 1020 mask=0:80\nimagedata rows=1+1 3040 mask=1:40\nimageend\n");
    // A mask of twice the height: the rows alternate as the counter says.
    SetUp();
    t = job->run(code("3",
                      "/MaskDict << /ImageType 1 /Width 2 /Height 4 /BitsPerComponent 1 /Decode [0 1] "
                      "/ImageMatrix [1 0 0 2 0 0] /DataSource <00C04080> >>",
                      "<10203040>"));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(t,
              "control 0x10801 size=144\nimagebegin kind=2 bpc=8 size=2x2 mask=2x4 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 1020 mask=0:c0\nimagedata rows=1+0 mask=1:00\n"
              "imagedata rows=1+1 3040 mask=2:80\nimagedata rows=3+0 mask=3:40\nimageend\n")
        << t;
    // One source, the mask rows before their data row (InterleaveType 2).
    SetUp();
    t = job->run(code("2",
                      "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [1 0] "
                      "/ImageMatrix [1 0 0 1 0 0] >>",
                      "<80102040 3040>"));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(t,
              "control 0x10801 size=144\nimagebegin kind=2 bpc=8 size=2x2 mask=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 1020 mask=0:80\nimagedata rows=1+1 3040 mask=1:40\nimageend\n");
    // The mask sample first in every pixel (InterleaveType 1): 1 paints where it is 0.
    SetUp();
    t = job->run(code("1",
                      "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] "
                      "/ImageMatrix [1 0 0 1 0 0] >>",
                      "<00101120 22303340>"));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(t,
              "control 0x10801 size=144\nimagebegin kind=2 bpc=8 size=2x2 mask=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 1020 mask=0:80\nimagedata rows=1+1 3040 mask=1:00\nimageend\n");
    // An inverse data Decode of InterleaveType 1 stays a table: the mask comes
    // from the samples as they are, and the rows arrive as read (the pass-through
    // below takes the Decode with them); 1 paints where the mask sample is 0.
    SetUp();
    t = job->run(std::string("<< /ImageType 3 /InterleaveType 1 /DataDict << /ImageType 1 /Width 2 /Height 2 "
                             "/BitsPerComponent 8 /Decode [1 0] /ImageMatrix [1 0 0 1 0 0] /DataSource <00101120 22303340> >> "
                             "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] "
                             "/ImageMatrix [1 0 0 1 0 0] >> >> image"));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(gfxtest::traceLines(t, "imagedata"), "imagedata rows=0+1 1020 mask=0:80|imagedata rows=1+1 3040 mask=1:00")
        << t;
    // Refusals.
    struct E {
        std::string code;
        const char* error;
    };
    const E errors[] = {
        {code("4", "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] >>",
              "<00>"),
         "rangecheck"},
        {code("3", "/MaskDict << /ImageType 1 /Width 2 /Height 3 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] >>",
              "<00>"),
         "typecheck"},  // no mask source
        {code("2", "/MaskDict << /ImageType 1 /Width 2 /Height 3 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] >>",
              "<00>"),
         "typecheck"},  // 3 is no multiple of 2
        {code("2", "/MaskDict << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 2 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] >>",
              "<00>"),
         "typecheck"},
        {code("1", "/MaskDict << /ImageType 1 /Width 3 /Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] >>",
              "<00>"),
         "typecheck"},
        {code("3", "/MaskDict << /ImageType 1 /Width 0 /Height 2 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] "
                   "/DataSource <00> >>",
              "<00>"),
         "rangecheck"},  // one half empty
    };
    for (const E& e : errors) {
        SetUp();
        job->run(e.code);
        EXPECT_EQ(job->lastError(), e.error) << e.code;
    }
}

TEST_F(ImageTest, DataSources) {
    static const Case cases[] = {
        // Several sources, one per component.
        {"2 1 8 [1 0 0 1 0 0] <0011> <2233> <4455> true 3 colorimage",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x1 DeviceRGB fam=0x3 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 002244113355\n"
         "imageend\n"},
        // A string shorter than the data is read again from its start.
        {"2 2 8 [1 0 0 1 0 0] <0102> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 0102\nimagedata rows=1+1 0102\nimageend\n"},
        // Read again across rows when its length does not divide them.
        {"5 3 8 [1 0 0 1 0 0] <010203> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=5x3 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 0102030102\nimagedata rows=1+1 0301020301\nimagedata rows=2+1 0203010203\nimageend\n"},
        {"9 2 8 [1 0 0 1 0 0] <0102> image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=9x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 010201020102010201\nimagedata rows=1+1 020102010201020102\nimageend\n"},
        // Procedures run for more data; their strings may split rows.
        {"/n 0 def 2 2 8 [1 0 0 1 0 0] {/n n 1 add def n 1 eq {<01>} {<020304>} ifelse} image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
         "imagedata rows=0+1 0102\nimagedata rows=1+1 0304\nimageend\n"},
        // A file that ends after half the rows paints them and reports no error.
        {"4 2 8 [1 0 0 1 0 0] <01020304> _strfile image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=4x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata rows=0+1 01020304\n"
         "imageend\n"},
        // An empty string from a procedure ends the data.
        {"2 2 8 [1 0 0 1 0 0] {()} image",
         "control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=2x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimageend\n"},
    };
    CHECK_CASES(cases);
}

TEST_F(ImageTest, SetupErrorsAndEmptyImages) {
    struct C {
        const char* code;
        const char* error;
        const char* stack;
    };
    static const C cases[] = {
        {"image", "stackunderflow", ""},
        {"1 1 8 [1 0 0 1 0 0] <00> false 2 colorimage", "rangecheck", "1 1 8 [1 0 0 1 0 0] (\\000) false 2"},
        {"1 1 3 [1 0 0 1 0 0] <00> image", "rangecheck", "1 1 3 [1 0 0 1 0 0] (\\000)"},
        {"1 1 8 [0 0 0 0 0 0] <00> image", "undefinedresult", "1 1 8 [0 0 0 0 0 0] (\\000)"},
        {"1 1 8 [1 0 0 1 0 0] 5 image", "typecheck", "1 1 8 [1 0 0 1 0 0] 5"},
        {"1 1 8 [1 0 0] <00> image", "typecheck", "1 1 8 [1 0 0] (\\000)"},
        {"-1 1 8 [1 0 0 1 0 0] <00> image", "rangecheck", "-1 1 8 [1 0 0 1 0 0] (\\000)"},
        {"<< /ImageType 2 >> image", "limitcheck", "-dict-"},
        {"<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] >> image",
         "typecheck", "-dict-"},
        {"<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /ImageMatrix [1 0 0 1 0 0] /DataSource <00> >> image",
         "typecheck", "-dict-"},
        {"<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1] /ImageMatrix [1 0 0 1 0 0] "
         "/DataSource <00> >> image",
         "rangecheck", "-dict-"},
        {"<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /MultipleDataSources true "
         "/ImageMatrix [1 0 0 1 0 0] /DataSource [<00> <00>] >> /DeviceRGB setcolorspace image",
         "typecheck", "-dict-"},
        {"<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 2 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0] "
         "/DataSource <00> >> imagemask",
         "typecheck", "-dict-"},
        {"/Pattern setcolorspace << /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1] "
         "/ImageMatrix [1 0 0 1 0 0] /DataSource <00> >> image",
         "undefined", "-dict-"},
    };
    for (const C& c : cases) {
        SetUp();
        job->run(c.code);
        EXPECT_EQ(job->lastError(), c.error) << c.code;
        std::string st = job->job().stack();
        if (st.find("-dict-") != std::string::npos || st.find("<<") == 0 || st.find("dict") != std::string::npos)
            st = "-dict-";
        if (std::string(c.stack) != "-dict-") EXPECT_EQ(job->job().stack(), c.stack) << c.code;
        else EXPECT_FALSE(job->job().stack().empty()) << c.code;
    }
    // An empty image pops its operands and paints nothing.
    SetUp();
    EXPECT_EQ(job->run("0 5 8 [1 0 0 1 0 0] <00> image"), "");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(job->job().stack(), "");
}

TEST_F(ImageTest, PdfImagesAndMatrices) {
    // A PDF image without BitsPerComponent is read as 1 bit (here a DeviceRGB image, no shortcut).
    std::string t = job->run("/DeviceRGB setcolorspace << /Width 1 /Height 1 /DataSource <E0> >> _pdfimage");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(t.find("control 0x10801 size=144\nimagebegin kind=1 bpc=8 size=1x1 DeviceRGB fam=0x3 matrix=[1 0 0 -1 0 1]\n"
                     "imagedata rows=0+1 ffffff\n"),
              std::string::npos)
        << t;
    // A device extent of 99.97 pixels is snapped to 100; 99.9 is not.
    SetUp();
    t = job->run("99.97 1 scale 1 1 8 [1 0 0 1 0 0] <00> image");
    EXPECT_NE(t.find("matrix=[100 0 0 1 0 0]"), std::string::npos) << t;
    SetUp();
    t = job->run("99.9 1 scale 1 1 8 [1 0 0 1 0 0] <00> image");
    EXPECT_NE(t.find("matrix=[99.9 0 0 1 0 0]"), std::string::npos) << t;
    SetUp();
    t = job->run("10 20 translate 90 rotate 2 1 8 [2 0 0 1 0 0] <0000> image");
    EXPECT_NE(t.find("matrix=[0 0.5 -1 0 10 20]"), std::string::npos) << t;
}

TEST_F(ImageTest, CroppedToTheClip) {
    // A device that accepts cropped images: an image clipped to its lower rows still reads
    // the rows above and delivers only the visible ones (with a margin of one sample).
    gfxtest::TraceJob crop(DEV_CLIP_TEST);
    std::string data;
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col) {
            char b[3];
            std::snprintf(b, sizeof b, "%x%x", row, col);
            data += b;
        }
    const std::string t = crop.run("0 0 8 3 rectclip 8 8 8 [1 0 0 1 0 0] <" + data + "> image");
    EXPECT_NE(crop.gs()->devFlags & DEV_CLIP_TEST, 0u);
    EXPECT_EQ(crop.lastError(), "");
    EXPECT_NE(t.find("imagebegin kind=1 bpc=8 size=8x4 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
                     "imagedata rows=0+1 0001020304050607\nimagedata rows=1+1 1011121314151617\n"
                     "imagedata rows=2+1 2021222324252627\nimagedata rows=3+1 3031323334353637\nimageend\n"),
              std::string::npos)
        << t;
    // Clipped to the top rows: the first visible row is 4, the matrix moves with it.
    const std::string u = crop.run("initclip 0 5 8 3 rectclip 8 8 8 [1 0 0 1 0 0] <" + data + "> image");
    EXPECT_NE(u.find("size=8x4 DeviceGray fam=0x1 matrix=[1 0 0 1 0 4]\nimagedata rows=0+1 4041"), std::string::npos)
        << u;
    // Nothing visible: the device is not even told of the image (its visible size would be
    // 0 x 0), and rows from a string are not read.
    GfxGlobals* g = gfxGlobals(crop.ctx());
    int64_t before = g->imageRowsRead;
    const std::string v = crop.run("initclip 20 20 5 5 rectclip 8 8 8 [1 0 0 1 0 0] <" + data + "> image");
    EXPECT_EQ(crop.lastError(), "");
    EXPECT_EQ(v.find("imagebegin"), std::string::npos) << v;
    EXPECT_EQ(v.find("imagedata"), std::string::npos) << v;
    EXPECT_EQ(v.find("imageend"), std::string::npos) << v;
    EXPECT_EQ(g->imageRowsRead - before, 0);
    // So too a stencil and a colour-key image the clip hides.
    for (const char* hidden : {"8 8 true [1 0 0 1 0 0] <00ff00ff00ff00ff> imagemask",
                               "<< /ImageType 4 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] /MaskColor [0] "
                               "/ImageMatrix [1 0 0 1 0 0] /DataSource <00102030> >> image"}) {
        const std::string h = crop.run(std::string("initclip 20 20 5 5 rectclip ") + hidden);
        EXPECT_EQ(crop.lastError(), "") << hidden;
        EXPECT_EQ(h.find("imagebegin"), std::string::npos) << hidden << "\n" << h;
    }
    // From a file the rows are read all the same (they are the file's data).
    gfxtest::defineStringFile(crop.ctx());
    before = g->imageRowsRead;
    crop.run("initclip 20 20 5 5 rectclip 8 8 8 [1 0 0 1 0 0] <" + data + "> _strfile image");
    EXPECT_EQ(crop.lastError(), "");
    EXPECT_EQ(g->imageRowsRead - before, 8);
    // A one-byte string standing for 8.1 million rows of 100,000 samples, of
    // which some 60 rows reach the page: the rows past them cost nothing.
    before = g->imageRowsRead;
    const std::string w = crop.run("initclip 100000 8100000 8 [0 0.10 10000 0 0 0] <10> image");
    EXPECT_EQ(crop.lastError(), "");
    EXPECT_NE(w.find("imageend"), std::string::npos);
    EXPECT_LT(g->imageRowsRead - before, 100);
}

// The poll hook asks for an interrupt once an image has read a row past the mark.
int64_t interruptAfterRows = -1;
void interruptingPoll(VmContext* ctx, VmConfig*) {
    if (interruptAfterRows >= 0 && gfxGlobals(ctx)->imageRowsRead >= interruptAfterRows)
        vmSetInterrupt(ctx, E_interrupt);
}

// A long image polls the host as it reads, so the host can interrupt it;
// unasked it reads every row.
TEST(ImageInterrupt, ThePollHookEndsALongImage) {
    vmtest::JobOptions options;
    options.setup = [](VmConfig* cfg) { cfg->pollHook = interruptingPoll; };
    gfxtest::TraceJob job(0, 7, 200, 200, options);
    GfxGlobals* g = gfxGlobals(job.ctx());
    const std::string image = "4096 200 8 [4096 0 0 200 0 0] <10> image";
    int64_t before = g->imageRowsRead;
    job.run(image);
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(g->imageRowsRead - before, 200);
    before = g->imageRowsRead;
    interruptAfterRows = before + 1;
    EXPECT_EQ(job.eval("{ { " + image + " } stopped } stopped $error /errorname get"), "true false /interrupt");
    interruptAfterRows = -1;
    EXPECT_LT(g->imageRowsRead - before, 40);
}

// The mask rows that go with one data row (InterleaveType 2, a mask of
// twice the height) lie in the row buffer 4-byte rows apart: a mask 9
// samples wide has rows of 2 bytes, 4 bytes from one to the next.
std::vector<const uint8_t*> gMaskRows;
int maskRowsData(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    if (r->maskData) gMaskRows.push_back(r->maskData);
    return devForwardImageData(ctx, r, n->next);
}

TEST(ImageRowBuffer, TheMaskRowsOfADataRowLieFourBytesApart) {
    gfxtest::TraceJob job;
    DeviceDescriptor watch{};
    watch.name = "watch";
    watch.imageData = maskRowsData;
    ASSERT_EQ(devPush(job.ctx(), &watch), 0);
    gMaskRows.clear();
    const std::string t = job.run(
        "/DeviceGray setcolorspace << /ImageType 3 /InterleaveType 2 /DataDict << /ImageType 1 /Width 9 /Height 2 "
        "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [9 0 0 2 0 0] "
        "/DataSource <ff80 7f00 010203040506070809 0080 ff80 111213141516171819> >> "
        "/MaskDict << /ImageType 1 /Width 9 /Height 4 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [9 0 0 4 0 0] >> "
        ">> image");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(gfxtest::traceLines(t, "imagedata"),
              "imagedata rows=0+1 010203040506070809 mask=0:ff80|imagedata rows=1+0 mask=1:7f00|"
              "imagedata rows=1+1 111213141516171819 mask=2:0080|imagedata rows=3+0 mask=3:ff80")
        << t;
    ASSERT_EQ(gMaskRows.size(), 4u);
    EXPECT_EQ(gMaskRows[1] - gMaskRows[0], 4);
    EXPECT_EQ(gMaskRows[3] - gMaskRows[2], 4);
}

}  // namespace
