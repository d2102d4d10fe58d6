// The image-merge device over the recording device: images whose sample
// grids continue each other go down as one image when something else is
// painted; anything else goes down as it came, in the order it was painted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "devprivate.h"
#include "fakehost.h"
#include "vmdevicekinds.h"
#include "gfxtest.h"

namespace {

// The trace's image and painting lines, runs of imagedata lines as one "imagedata*N".
std::string summary(const std::string& trace) {
    std::string out;
    int data = 0;
    auto flushData = [&]() {
        if (data) out += "imagedata*" + std::to_string(data) + "\n";
        data = 0;
    };
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 9, "imagedata") == 0) {
            ++data;
            continue;
        }
        if (line.compare(0, 10, "imagebegin") == 0 || line == "imageend" || line == "fill") {
            flushData();
            out += line + "\n";
        }
    }
    flushData();
    return out;
}

// The hex of each imagedata line, in order.
std::vector<std::string> rows(const std::string& trace) {
    std::vector<std::string> out;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 15, "imagedata rows=") == 0) out.push_back(line.substr(line.find(' ', 10) + 1));
    }
    return out;
}

std::string hexRow(int width, int (*value)(int x, int y), int y) {
    std::string s;
    char b[4];
    for (int x = 0; x < width; ++x) {
        std::snprintf(b, sizeof b, "%02x", value(x, y) & 0xFF);
        s += b;
    }
    return s;
}

// The job's "%temp%" and "%kpl%" are host file systems in memory.
class ImageMergeTest : public ::testing::Test {
protected:
    vmtest::JobOptions jobOptions() {
        devices[0] = IODevice{"%temp%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs};
        devices[1] = IODevice{"%kpl%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs};
        devices[2] = IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
        vmtest::JobOptions o;
        o.devices = devices;
        return o;
    }
    void SetUp() override {
        job = new gfxtest::TraceJob(DEV_RASTER, 7, 2000, 2000, jobOptions());
        job->run("<< /MaxImageMergeItem 100000 /MaxImageMergeCache 1000000 >> setuserparams /DeviceGray setcolorspace "
                 // /row: sample x = x; img: w h ty bpc -> a gray image of w x h at device row ty
                 "/row 300 string def 0 1 299 { row exch dup 255 and put } for "
                 "/img { /b exch def /ty exch def /h exch def /w exch def "
                 "w h b [1 0 0 1 0 ty neg] { row 0 w b 8 idiv mul getinterval } image } def "
                 "/flushfill { 0 0 moveto 1 0 lineto 1 1 lineto closepath fill } def");
        ASSERT_EQ(job->lastError(), "");
    }
    void TearDown() override { delete job; }
    // Runs the code; the device is left in the chain only while images are pending.
    std::string paint(const std::string& code, bool pending = false) {
        const std::string t = job->run(code);
        EXPECT_EQ(job->lastError(), "") << code;
        EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), pending ? "@imgmrg" : "@record") << code;
        return t;
    }
    vmtest::FakeHost host;
    IODevice devices[3];
    gfxtest::TraceJob* job = nullptr;
};

const char* kBegin100x50 = "imagebegin kind=1 bpc=8 size=100x50 DeviceGray fam=0x1 matrix=[1 0 0 1 0 ";

TEST_F(ImageMergeTest, ImagesOneAboveTheOtherGoDownAsOne) {
    const std::string t = paint("100 50 0 8 img 100 50 50 8 img flushfill");
    EXPECT_EQ(summary(t),
              "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata*100\nimageend\nfill\n");
    const std::vector<std::string> r = rows(t);
    ASSERT_EQ(r.size(), 100u);
    const std::string want = hexRow(100, [](int x, int) { return x; }, 0);
    for (const std::string& row : r) EXPECT_EQ(row, want);
    // With merging off (the default) nothing is collected.
    job->run("<< /MaxImageMergeItem 0 >> setuserparams");
    EXPECT_EQ(summary(paint("100 50 0 8 img 100 50 50 8 img")),
              std::string(kBegin100x50) + "0]\nimagedata*50\nimageend\n" + kBegin100x50 + "50]\nimagedata*50\nimageend\n");
}

// The cases of what joins, what stays apart and what sends the pending images.
TEST_F(ImageMergeTest, WhatMergesWhatStaysApartAndWhatFlushes) {
    const std::string a = std::string(kBegin100x50) + "0]\nimagedata*50\nimageend\n";
    struct Case {
        const char* code;
        std::string want;
    };
    const Case cases[] = {
        // One device pixel apart, within the tolerance: they touch, the second moved onto the first.
        {"100 50 0 8 img 100 50 51 8 img flushfill",
         "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata*100\nimageend\nfill\n"},
        // The tolerance the device opened with: 0.
        {"<< /ImageMergeAdjacencyTolerance 0 >> setuserparams 100 50 0 8 img 100 50 51 8 img flushfill "
         "<< /ImageMergeAdjacencyTolerance 1 >> setuserparams",
         a + kBegin100x50 + "51]\nimagedata*50\nimageend\nfill\n"},
        // Two device pixels apart: two images, sent when the fill comes.
        {"100 50 0 8 img 100 50 52 8 img flushfill", a + kBegin100x50 + "52]\nimagedata*50\nimageend\nfill\n"},
        // Overlapping: the second sends the first and waits itself.
        {"100 50 0 8 img 100 50 25 8 img flushfill", a + kBegin100x50 + "25]\nimagedata*50\nimageend\nfill\n"},
        // A fill between them goes down after the first; the device leaves, and comes back for the second.
        {"100 50 0 8 img flushfill 100 50 50 8 img flushfill",
         a + "fill\n" + kBegin100x50 + "50]\nimagedata*50\nimageend\nfill\n"},
        // The same colour set again sends nothing; another one does.
        {"100 50 0 8 img 0 setgray 100 50 50 8 img flushfill",
         "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata*100\nimageend\nfill\n"},
        {"100 50 0 8 img 0.5 setgray 100 50 50 8 img flushfill",
         a + kBegin100x50 + "50]\nimagedata*50\nimageend\nfill\n"},
        // The middle one of three joins the two sets it touches into one.
        {"50 50 0 8 img gsave 100 0 translate 50 50 0 8 img grestore gsave 50 0 translate 50 50 0 8 img grestore "
         "flushfill",
         "imagebegin kind=1 bpc=8 size=150x50 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata*50\nimageend\nfill\n"},
        // Side by side: equal heights.
        {"50 50 0 8 img gsave 50 0 translate 50 50 0 8 img grestore flushfill",
         "imagebegin kind=1 bpc=8 size=100x50 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata*50\nimageend\nfill\n"},
        // So does a new clip.
        {"gsave 100 50 0 8 img 0 0 100 40 rectclip 100 50 50 8 img flushfill grestore",
         a + kBegin100x50 + "50]\nimagedata*50\nimageend\nfill\n"},
        // A restore to another clip sends what was painted under this one.
        {"gsave 0 0 100 40 rectclip 100 50 0 8 img grestore 100 50 50 8 img flushfill",
         a + kBegin100x50 + "50]\nimagedata*50\nimageend\nfill\n"},
        // So does a VM restore.
        {"/sv save def 0 0 100 40 rectclip 100 50 0 8 img sv restore 100 50 50 8 img flushfill",
         a + kBegin100x50 + "50]\nimagedata*50\nimageend\nfill\n"},
        // Another depth, component count or Decode: never one image.
        // (The recorder takes 8-bit samples: the second reaches it through the depth reduction.)
        {"100 50 0 8 img 100 50 50 16 img flushfill",
         a + "imagebegin kind=1 bpc=8 size=100x50 DeviceGray fam=0x1 matrix=[1 0 0 1 0 50]\nimagedata*50\nimageend\nfill\n"},
        {"100 50 0 8 img 100 50 8 [1 0 0 1 0 -50] { row 0 300 getinterval } false 3 colorimage flushfill",
         a + "imagebegin kind=1 bpc=8 size=100x50 DeviceRGB fam=0x3 matrix=[1 0 0 1 0 50]\nimagedata*50\nimageend\nfill\n"},
        {"100 50 0 8 img << /ImageType 1 /Width 100 /Height 50 /BitsPerComponent 8 /Decode [0 0.5] "
         "/ImageMatrix [1 0 0 1 0 -50] /DataSource { row 0 100 getinterval } >> image flushfill",
         a + kBegin100x50 + "50]\nimagedata*50\nimageend\nfill\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(paint(c.code)), c.want) << c.code;
}

// The page device's erase (control 4) drops what is pending unpainted; page
// output (control 2) sends it first.
TEST_F(ImageMergeTest, EraseDiscardsAndOutputSends) {
    paint("100 50 0 8 img 100 50 50 8 img", true);
    job->trace.clear();
    uint8_t one = 1;
    EXPECT_EQ(devControl(job->ctx(), 4, &one, 1), 0);
    EXPECT_EQ(summary(job->trace), "");
    EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), "@record");
    paint("100 50 0 8 img 100 50 50 8 img", true);
    job->trace.clear();
    EXPECT_EQ(devControl(job->ctx(), 2, nullptr, 0), 0);
    EXPECT_EQ(summary(job->trace), "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
                                   "imagedata*100\nimageend\n");
    EXPECT_NE(job->trace.find("imageend\ncontrol 0x2 "), std::string::npos) << job->trace;
    EXPECT_EQ(std::string(devHead(job->ctx())->desc->name), "@record");
}

// The path of a fill or clip that sends the pending images goes down again
// after them, next to the call.
TEST_F(ImageMergeTest, TheCallThatSendsTheImagesFollowsThemWithItsPath) {
    for (const char* op : {"fill", "clip"}) {
        const std::string t = paint(std::string("100 50 0 8 img 0 0 moveto 5 0 lineto 5 5 lineto closepath ") + op);
        const size_t end = t.find("imageend\n");
        ASSERT_NE(end, std::string::npos) << t;
        EXPECT_EQ(t.substr(end + 9, 8), "setpath ") << t;
        EXPECT_NE(t.find(std::string("\n") + op, end), std::string::npos) << t;
        EXPECT_LT(t.find("setpath "), t.find("imagebegin")) << t;
    }
}

TEST_F(ImageMergeTest, AMirroredSubImageHasItsRowsReversed) {
    const std::string t =
        paint("100 50 0 8 img 100 50 8 [-1 0 0 1 100 -50] { row 0 100 getinterval } image flushfill");
    EXPECT_EQ(summary(t),
              "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata*100\nimageend\nfill\n");
    const std::vector<std::string> r = rows(t);
    ASSERT_EQ(r.size(), 100u);
    EXPECT_EQ(r[49], hexRow(100, [](int x, int) { return x; }, 0));
    EXPECT_EQ(r[50], hexRow(100, [](int x, int) { return 99 - x; }, 0));
    EXPECT_EQ(r[99], r[50]);
}

TEST_F(ImageMergeTest, TilesWithAHoleGiveAMaskThatLeavesItUnpainted) {
    const std::string t = paint("50 50 0 8 img gsave 50 0 translate 50 50 0 8 img grestore 50 50 50 8 img flushfill");
    EXPECT_EQ(summary(t),
              "imagebegin kind=2 bpc=8 size=100x100 mask=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata*100\nimageend\nfill\n");
    const std::vector<std::string> r = rows(t);
    ASSERT_EQ(r.size(), 100u);
    const std::string top = hexRow(50, [](int x, int) { return x; }, 0);
    EXPECT_EQ(r[0], top + top + " mask=0:" + std::string(24, 'f') + "f0");
    EXPECT_EQ(r[99], top + std::string(100, '0') + " mask=99:" + std::string(12, 'f') + "c0" + std::string(12, '0'));
}

TEST_F(ImageMergeTest, ImagesThatEndEarlyMergeWithWhatTheyGave) {
    job->run("/n 0 def /short { /n 0 def 100 50 8 [1 0 0 1 0 -50] { n 20 lt { /n n 1 add def row 0 100 getinterval } "
             "{ () } ifelse } image } def");
    EXPECT_EQ(summary(paint("100 50 0 8 img short flushfill")),
              "imagebegin kind=1 bpc=8 size=100x70 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata*70\nimageend\nfill\n");
    // One that gives no row is dropped.
    EXPECT_EQ(summary(paint("100 50 0 8 img 100 50 8 [1 0 0 1 0 -50] { () } image flushfill")),
              std::string(kBegin100x50) + "0]\nimagedata*50\nimageend\nfill\n");
    EXPECT_EQ(summary(paint("100 50 8 [1 0 0 1 0 -50] { () } image flushfill")), "fill\n");
}

// Image masks stack the same way; the colour they paint with is the one set when they came.
TEST_F(ImageMergeTest, ImageMasksMergeAndKeepTheirColour) {
    const std::string t = paint("0.25 setgray 16 2 true [1 0 0 1 0 0] <F00F F00F> imagemask "
                                "16 2 true [1 0 0 1 0 -2] <0FF0 0FF0> imagemask flushfill");
    EXPECT_EQ(summary(t), "imagebegin kind=0 bpc=1 size=16x4 matrix=[1 0 0 1 0 0]\nimagedata*4\nimageend\nfill\n");
    EXPECT_EQ(rows(t), (std::vector<std::string>{"f00f", "f00f", "0ff0", "0ff0"}));
}

// Images out of proportion, too many of them, or left unfinished: each case
// paints or fails with an error, and after a fill nothing is pending.
TEST_F(ImageMergeTest, HostileImages) {
    const char* cases[] = {
        "0 0 8 [1 0 0 1 0 0] <> image",
        "1000000 1000000 scale 100 50 0 8 img 100 50 50 8 img",
        "0.000001 0.000001 scale 100 50 0 8 img 100 50 50 8 img 100 50 25 8 img",
        // More than the device keeps pending at once, side by side.
        "0 1 4999 { /i exch def 1 1 8 [1 0 0 1 i neg 0] { row 0 1 getinterval } image } for",
        // Touching at corners only: each its own set.
        "0 1 199 { /i exch def 1 1 8 [1 0 0 1 i neg i neg] { row 0 1 getinterval } image } for",
        // Two long strips meeting at a corner would leave a huge hole: they stay apart.
        "20000 1 8 [1 0 0 1 0 0] { row 0 100 getinterval } image 1 20000 8 [1 0 0 1 0 -1] { row 0 1 getinterval } image",
        // An image whose source fails after ten rows, then another.
        "/n 0 def 100 50 0 8 img { 100 50 8 [1 0 0 1 0 -50] { n 10 lt { /n n 1 add def row 0 100 getinterval } "
        "{ nosuchname } ifelse } image } stopped pop 100 50 100 8 img",
        // A fill inside the source of an image being collected.
        "/n 0 def 100 50 0 8 img 100 50 8 [1 0 0 1 0 -50] { /n n 1 add def n 5 eq { gsave flushfill grestore } if "
        "row 0 100 getinterval } image",
        "100 50 0 8 img 100 50 50 8 img erasepage",
        // Images in a colour space made after a save, pending across its restore.
        "/sv save def [/DeviceGray] setcolorspace 100 50 0 8 img 100 50 50 8 img sv restore 100 50 100 8 img",
        "/sv save def [/DeviceGray] setcolorspace gsave 100 50 0 8 img sv restore 100 50 50 8 img",
    };
    for (const char* c : cases) {
        job->run(c);
        EXPECT_EQ(job->lastError(), "") << c;
        paint("flushfill");
    }
    const std::string strips = summary(paint(std::string(cases[5]) + " flushfill"));
    EXPECT_EQ(strips.find("size=20000x20001"), std::string::npos) << strips;
    EXPECT_NE(strips.find("size=20000x1 "), std::string::npos) << strips;
    EXPECT_NE(strips.find("size=1x20000 "), std::string::npos) << strips;
}

// The first image of a set lies on the set's grid whatever its matrix (a
// singular one, or one whose inverse rounds off a tolerance of 0): the set is
// its size and its rows are written inside the merged rows.
TEST_F(ImageMergeTest, ASetIsTheSizeOfItsFirstImageWhateverItsMatrix) {
    for (const char* c : {"<< /ImageMergeAdjacencyTolerance 0 >> setuserparams 0.3 0.7 scale", "2e5 0 scale"}) {
        job->run(std::string("initgraphics ") + c);
        const std::string t = summary(paint("100 50 0 8 img flushfill"));
        EXPECT_NE(t.find("size=100x50 "), std::string::npos) << c << "\n" << t;
        EXPECT_NE(t.find("imagedata*50\n"), std::string::npos) << c << "\n" << t;
    }
}

// The relation of two images' sample grids, one case for each answer.
TEST(ImageMergeRelationTest, HowTwoImagesLieAgainstEachOther) {
    struct Case {
        double a[6], wa, ha, b[6], wb, hb;
        int want;
        const char* what;
    };
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 0, 50}, 100, 50, 1, "below, equal widths"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 0, -30}, 100, 30, 1, "above, another height"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 0, 51}, 100, 50, 1, "one pixel apart: within the tolerance"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 0, 52}, 100, 50, 0, "two pixels apart"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 0, 25}, 100, 50, -1, "overlapping"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 100, 0}, 50, 50, 2, "beside, equal heights"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {-1, 0, 0, 1, 200, 0}, 100, 50, 2, "beside, mirrored"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 0, 50}, 50, 50, 9, "below along part of the edge"},
        {{1, 0, 0, 1, 0, 0}, 50, 100, {1, 0, 0, 1, 50, 0}, 50, 50, 10, "beside along part of the edge"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 100, 50}, 100, 50, 0, "touching at a corner"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {1, 0, 0, 1, 300, 300}, 100, 50, 0, "far apart"},
        // Half a sample of 4 device pixels off, widths apart: the grids do not continue.
        {{4, 0, 0, 4, 0, 0}, 100, 50, {4, 0, 0, 4, 42, 200}, 50, 50, -2, "half a sample off"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {2, 0, 0, 1, 0, 50}, 50, 50, -2, "another scale"},
        {{1, 0, 0, 1, 0, 0}, 100, 50, {0, 1, 1, 0, 0, 50}, 50, 100, -2, "turned"},
        {{0, 0, 0, 0, 0, 0}, 100, 50, {1, 0, 0, 1, 0, 50}, 100, 50, -2, "singular"},
        // A turned page: samples are as long as their axes, not as their diagonal entries.
        {{0, 1, -1, 0, 0, 0}, 100, 50, {0, 1, -1, 0, -50, 0}, 100, 50, 1, "turned, one beyond the other"},
        {{0, 1, -1, 0, 0, 0}, 100, 50, {0, 1, -1, 0, -300, 0}, 100, 50, 0, "turned, far apart"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imgmrgRelation(1.0, c.a, c.wa, c.ha, c.b, c.wb, c.hb), c.want) << c.what;
}

// The merge modes: strips, rows side by side, grids, and tiles along part of
// an edge; what the modes keep apart goes down as it came.
TEST_F(ImageMergeTest, TheMergeModesDecideWhatJoinsAndWhetherAMaskComes) {
    job->run("/tile { /ty exch def /tx exch def gsave tx 0 translate 50 50 ty 8 img grestore } def");
    struct Case {
        const char* code;
        std::vector<std::string> begins;  // the sizes of the images that go down, in order
    };
    const Case cases[] = {
        // A complete grid of four tiles: one image, no mask.
        {"0 0 tile 50 0 tile 0 50 tile 50 50 tile", {"kind=1 bpc=8 size=100x100 "}},
        // Three tiles of a grid: the hole stays unpainted.
        {"0 0 tile 50 0 tile 0 50 tile", {"kind=2 bpc=8 size=100x100 mask=100x100 "}},
        // Strips of another height stack.
        {"100 50 0 8 img 100 30 50 8 img", {"kind=1 bpc=8 size=100x80 "}},
        // Tiles offset by half a tile in the second row: rows of any arrangement, with a mask.
        {"0 0 tile 50 0 tile 25 50 tile 75 50 tile", {"kind=2 bpc=8 size=125x100 mask=125x100 "}},
        // Strips stacked, then an image beside them: stacked strips take nothing beside them.
        {"100 50 0 8 img 100 50 50 8 img gsave 100 0 translate 50 100 8 [1 0 0 1 0 0] { row 0 50 getinterval } "
         "image grestore",
         {"kind=1 bpc=8 size=100x100 ", "kind=1 bpc=8 size=50x100 "}},
        // Beside along part of the edge, rows aligned: each goes as it came.
        {"50 100 0 8 img gsave 50 0 translate 50 50 0 8 img grestore",
         {"kind=1 bpc=8 size=50x100 ", "kind=1 bpc=8 size=50x50 "}},
        // A tile in the hole that touches no row above: the rows above go as one
        // image, it as a later one.
        {"0 0 tile 50 0 tile 0 50 tile 55 60 tile",
         {"kind=2 bpc=8 size=100x100 mask=100x100 ", "kind=2 bpc=8 size=50x50 mask=50x50 "}},
        // Four-bit samples stack as eight-bit ones do.
        {"100 50 4 [1 0 0 1 0 0] { row 0 100 getinterval } image 100 50 4 [1 0 0 1 0 -50] { row 0 100 getinterval } "
         "image",
         {"size=100x100 "}},
    };
    for (const Case& c : cases) {
        const std::string t = summary(paint(std::string(c.code) + " flushfill"));
        std::vector<std::string> begins;
        for (size_t at = t.find("imagebegin "); at != std::string::npos; at = t.find("imagebegin ", at + 1))
            begins.push_back(t.substr(at, t.find('\n', at) - at));
        ASSERT_EQ(begins.size(), c.begins.size()) << c.code << "\n" << t;
        for (size_t i = 0; i < begins.size(); ++i) EXPECT_NE(begins[i].find(c.begins[i]), std::string::npos) << c.code << "\n" << t;
    }
}

// Merged rows carry each tile's samples at its place: a grid's rows are its
// tiles' rows side by side; a tile one pixel off within the tolerance is moved
// onto its neighbour; a mirrored image mask has its bits reversed.
TEST_F(ImageMergeTest, MergedRowsHoldEachTileAtItsPlace) {
    job->run("/tile { /ty exch def /tx exch def gsave tx 0 translate 50 50 ty 8 img grestore } def");
    const std::string tile = hexRow(50, [](int x, int) { return x; }, 0);
    struct Case {
        const char* code;
        const char* size;
        size_t count;
        std::string first, last;
    };
    const Case cases[] = {
        {"0 0 tile 50 0 tile 0 50 tile 50 50 tile", "kind=1 bpc=8 size=100x100 ", 100, tile + tile, tile + tile},
        {"0 0 tile 51 0 tile", "kind=1 bpc=8 size=100x50 ", 50, tile + tile, tile + tile},
        {"16 2 true [1 0 0 1 0 0] <F00E F00E> imagemask 16 2 true [-1 0 0 1 32 0] <F00E F00E> imagemask",
         "kind=0 bpc=1 size=32x2 ", 2, "f00e700f", "f00e700f"},
    };
    for (const Case& c : cases) {
        const std::string t = paint(std::string(c.code) + " flushfill");
        const std::string s = summary(t);
        EXPECT_EQ(s.find("imagebegin", s.find("imagebegin") + 1), std::string::npos) << c.code << "\n" << s;
        EXPECT_NE(s.find(c.size), std::string::npos) << c.code << "\n" << s;
        const std::vector<std::string> r = rows(t);
        ASSERT_EQ(r.size(), c.count) << c.code;
        EXPECT_EQ(r.front(), c.first) << c.code;
        EXPECT_EQ(r.back(), c.last) << c.code;
    }
}

// A setgstate to a state that paints the pending images alike keeps them;
// one to another clip or transfer, or one made before they came, sends them.
TEST_F(ImageMergeTest, ASetgstateKeepsThePendingImagesOnlyWhenItChangesNothingTheyPaintWith) {
    struct Case {
        const char* code;
        size_t images;
    };
    const Case cases[] = {
        {"100 50 0 8 img /g gstate def g setgstate 100 50 50 8 img", 1},
        {"100 50 0 8 img /g gstate def 10 10 translate g setgstate 100 50 50 8 img", 1},
        // A state made before the images came does not hold the device.
        {"/g gstate def 100 50 0 8 img g setgstate 100 50 50 8 img", 2},
        {"100 50 0 8 img gsave 0 0 100 40 rectclip /g gstate def grestore g setgstate 100 50 50 8 img initclip", 2},
        {"100 50 0 8 img gsave { 1 exch sub } settransfer /g gstate def grestore g setgstate 100 50 50 8 img "
         "{} settransfer",
         2},
        {"gsave { 1 exch sub } settransfer 100 50 0 8 img grestore 100 50 50 8 img", 2},
    };
    for (const Case& c : cases) {
        const std::string t = summary(paint(std::string(c.code) + " flushfill"));
        size_t n = 0;
        for (size_t at = t.find("imagebegin"); at != std::string::npos; at = t.find("imagebegin", at + 1)) ++n;
        EXPECT_EQ(n, c.images) << c.code << "\n" << t;
    }
}

// A device below the merger that answers the merged image's begin at once or
// from a frame of its own: the flush waits for the frame, a declined image
// gets no rows and no end, a taken one all its rows; the fill comes after.
int gBelowMode = 0, gBelowBegins = 0, gBelowRows = 0, gBelowEnds = 0;
struct BelowFrame {
    ImageRecord* record;
};
VmValue belowStep(VmFrame* f) {
    if (gBelowMode == 2) vmFrameDataAs<BelowFrame>(f)->record->declined = 1;
    return 0;
}
int belowBegin(VmContext* ctx, ImageRecord* image, DeviceNode*) {
    ++gBelowBegins;
    if (gBelowMode == 0) return 0;
    if (gBelowMode == 1) return VM_NOTHANDLED;
    VmFrame* f = vmPushFrameNamed(ctx, belowStep, nullptr, 0, SN_at_image, sizeof(BelowFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmFrameDataAs<BelowFrame>(f)->record = image;
    return VM_PUSHED;
}
int belowData(VmContext*, ImageRecord*, DeviceNode*) { return ++gBelowRows, 0; }
int belowEnd(VmContext*, DeviceNode*) { return ++gBelowEnds, 0; }
// The device below the merger that answers by gBelowMode and counts what it gets.
DeviceDescriptor belowDevice() {
    DeviceDescriptor below{};
    below.name = "below";
    below.imageBegin = belowBegin;
    below.imageData = belowData;
    below.imageEnd = belowEnd;
    return below;
}

TEST_F(ImageMergeTest, TheFlushTakesTheMergedImageBeginsAnswerAtOnceOrFromFrames) {
    DeviceDescriptor below = belowDevice();
    ASSERT_EQ(devPush(job->ctx(), &below), 0);
    struct Case {
        int mode;  // 0 taken, 1 declined (10), 2 declined from a frame, 3 taken from a frame
        int rows, ends;
    };
    const Case cases[] = {{0, 100, 1}, {1, 0, 0}, {2, 0, 0}, {3, 100, 1}};
    for (const Case& c : cases) {
        gBelowMode = c.mode;
        gBelowBegins = gBelowRows = gBelowEnds = 0;
        const std::string t = job->run("100 50 0 8 img 100 50 50 8 img flushfill");
        EXPECT_EQ(job->lastError(), "") << c.mode;
        EXPECT_EQ(gBelowBegins, 1) << c.mode;
        EXPECT_EQ(gBelowRows, c.rows) << c.mode;
        EXPECT_EQ(gBelowEnds, c.ends) << c.mode;
        EXPECT_EQ(summary(t), "fill\n") << c.mode;
        EXPECT_STREQ(devHead(job->ctx())->desc->name, "below") << c.mode;
    }
}

// Runs the frames pushed above `mark` as the execution loop would.
int runFramesAbove(VmContext* ctx, VmFrame* mark) {
    for (int guard = 0; ctx->topFrame && ctx->topFrame != mark && guard < 100000; ++guard) {
        VmFrame* f = ctx->topFrame;
        const VmValue r = f->step(f);
        if (r == 0) {
            vmPopFrame(ctx);
            continue;
        }
        if (r == VM_PUSHED) continue;
        return vmIsCode(r) ? int(r) : E_typecheck;
    }
    return ctx->topFrame == mark ? 0 : E_limitcheck;
}

// The notice that text comes (control 0x10608) sends the pending set down
// before it goes on below; when the devices below push frames for the set (a
// begin answered from a frame, a downsampling set-up) it answers 2 and the
// set and the notice go once they have run (the show operators wait for them;
// their tests are in the fonts module).
TEST_F(ImageMergeTest, TheTextNoticeSendsTheSetBeforeItGoesOn) {
    DeviceDescriptor below = belowDevice();
    auto order = [](const std::string& t) {
        const size_t image = t.find("imagebegin kind=1 bpc=8 size=100x100"), notice = t.find("control 0x10608");
        if (notice == std::string::npos) return "no notice\n" + t;
        if (image == std::string::npos) return std::string("notice");
        return image < t.find("imageend") && t.find("imageend") < notice ? std::string("image notice")
                                                                         : "out of order\n" + t;
    };
    struct Case {
        int belowMode;  // -1 no device below; else as gBelowMode
        int answer;
        const char* order;
    };
    const Case cases[] = {{-1, 0, "image notice"}, {0, 0, "notice"}, {3, VM_PUSHED, "notice"}};
    VmContext* ctx = job->ctx();
    for (const Case& c : cases) {
        // The device below comes for the second case and stays.
        if (c.belowMode >= 0 && std::string(devHead(ctx)->desc->name) != "below") {
            ASSERT_EQ(devPush(ctx, &below), 0);
        }
        gBelowMode = c.belowMode;
        gBelowBegins = gBelowRows = gBelowEnds = 0;
        paint("100 50 0 8 img 100 50 50 8 img", true);
        job->trace.clear();
        VmFrame* mark = ctx->topFrame;
        int32_t mode = 0;
        EXPECT_EQ(devControl(ctx, 0x10608, &mode, 0), c.answer) << c.belowMode;
        EXPECT_EQ(runFramesAbove(ctx, mark), 0) << c.belowMode;
        EXPECT_EQ(order(job->trace), c.order) << c.belowMode;
        if (c.belowMode >= 0) {
            EXPECT_EQ(gBelowRows, 100) << c.belowMode;
        }
        EXPECT_STREQ(devHead(ctx)->desc->name, c.belowMode >= 0 ? "below" : "@record") << c.belowMode;
    }
    // Over a device that keeps its own clips the preparation may downsample
    // the merged image, whose set-up runs from a frame: the set goes all the same.
    gfxtest::TraceJob clips(DEV_RASTER | DEV_OWN_CLIPS, 7, 2000, 2000);
    clips.run("<< /MaxImageMergeItem 100000 /MaxImageMergeCache 1000000 >> setuserparams /row 100 string def "
              "/dimg { /ty exch def 100 50 8 [1 0 0 1 0 ty neg] { row } image } def");
    ASSERT_EQ(clips.lastError(), "");
    for (bool downsampling : {false, true}) {
        clips.run(std::string("<< /EnableDownsampling ") + (downsampling ? "true" : "false") +
                  " >> setuserparams 0 dimg 50 dimg");
        ASSERT_STREQ(devHead(clips.ctx())->desc->name, "@imgmrg") << downsampling;
        VmContext* cc = clips.ctx();
        VmFrame* mark = cc->topFrame;
        int32_t mode = 0;
        const int r = devControl(cc, 0x10608, &mode, 0);
        EXPECT_TRUE(r == 0 || r == VM_PUSHED) << downsampling << " " << r;
        EXPECT_EQ(runFramesAbove(cc, mark), 0) << downsampling;
        EXPECT_STREQ(devHead(cc)->desc->name, "@record") << downsampling;
        clips.run("0 0 moveto 1 0 lineto 1 1 lineto closepath fill");
        EXPECT_EQ(clips.lastError(), "") << downsampling;
    }
}

// A glyph run that sends a set the devices below take from frames goes down
// after the merged image from the flush's copy: the caller has freed its
// placements and glyphs by then.
TEST_F(ImageMergeTest, AGlyphRunThatWaitsForTheFlushGoesDownFromItsCopy) {
    DeviceDescriptor below = belowDevice();
    ASSERT_EQ(devPush(job->ctx(), &below), 0);
    gBelowMode = 3;
    gBelowBegins = gBelowRows = gBelowEnds = 0;
    job->run("100 50 0 8 img 100 50 50 8 img");
    ASSERT_EQ(job->lastError(), "");
    ASSERT_STREQ(devHead(job->ctx())->desc->name, "@imgmrg");
    job->trace.clear();
    auto* glyph = static_cast<CachedGlyph*>(std::calloc(1, sizeof(CachedGlyph) + 8));
    glyph->width = 8;
    glyph->height = 2;
    glyph->dataOffset = int32_t(sizeof(CachedGlyph));
    glyph->dataSize = 8;
    auto* place = new GlyphPlacement{10, 20, glyph};
    VmContext* ctx = job->ctx();
    VmFrame* mark = ctx->topFrame;
    EXPECT_EQ(devGlyphMasks(ctx, place, 1), VM_PUSHED);
    EXPECT_EQ(job->trace.find("glyphmasks"), std::string::npos) << job->trace;
    // The caller goes on: what it passed is gone.
    std::memset(glyph, 0xEE, sizeof(CachedGlyph) + 8);
    std::free(glyph);
    *place = GlyphPlacement{0, 0, nullptr};
    delete place;
    EXPECT_EQ(runFramesAbove(ctx, mark), 0);
    EXPECT_EQ(gBelowRows, 100);
    EXPECT_EQ(gBelowEnds, 1);
    EXPECT_NE(job->trace.find("glyphmasks 1 10,20 8x2"), std::string::npos) << job->trace;
    EXPECT_STREQ(devHead(job->ctx())->desc->name, "below");
}

// Companions for a host's form capture device and for the pattern device:
// they write their controls into the job's trace.
std::string* gCompanionLog = nullptr;

void logControl(const char* who, int code, void* block, size_t size) {
    if (!gCompanionLog) return;
    char b[96];
    if (code == 0x10302 && block && size >= sizeof(int32_t))
        std::snprintf(b, sizeof b, "%s 0x%x %d\n", who, code, *static_cast<int32_t*>(block));
    else if (code == 0x10301 && block && size >= sizeof(VmValue))
        std::snprintf(b, sizeof b, "%s 0x%x %s\n", who, code, *static_cast<VmValue*>(block) == VM_NULL ? "null" : "pattern");
    else if (code == 0x10005 && block && size >= sizeof(PathObj*))
        std::snprintf(b, sizeof b, "%s 0x%x %s\n", who, code, *static_cast<PathObj**>(block) ? "clip" : "none");
    else
        std::snprintf(b, sizeof b, "%s 0x%x\n", who, code);
    *gCompanionLog += b;
}

int hostFormControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == 0x10001 || code == 0x10005) {
        logControl("hostform", code, block, size);
        return 0;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}

int testPatternControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == 0x10301 || code == 0x10302) {
        logControl("pattern", code, block, size);
        return 0;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}

DeviceDescriptor makeHostForm() {
    DeviceDescriptor d{};
    d.name = "@testhostform";
    d.control = hostFormControl;
    return d;
}
DeviceDescriptor makeTestPattern() {
    DeviceDescriptor d{};
    d.name = "@pattern";
    d.flags = DEV_PATTERNS;
    d.control = testPatternControl;
    return d;
}
const DeviceDescriptor kHostForm = makeHostForm();
const DeviceDescriptor kTestPattern = makeTestPattern();

class ImageMergeCompanionTest : public ImageMergeTest {
protected:
    void SetUp() override {
        ImageMergeTest::SetUp();
        gCompanionLog = &job->trace;
        ASSERT_EQ(devRegisterDescriptor(job->ctx(), "@pattern", &kTestPattern), 0);
    }
    void TearDown() override {
        gCompanionLog = nullptr;
        ImageMergeTest::TearDown();
    }
    std::string registered(const char* name) { return devFindDescriptor(job->ctx(), name)->name; }
    std::string chain() {
        std::string s;
        for (DeviceNode* n = devHead(job->ctx()); n; n = n->next) s += std::string(n->desc->name) + " ";
        return s;
    }
    // The trace's lines that start with the text.
    static std::string linesOf(const std::string& trace, const std::string& start) {
        std::string out;
        for (size_t at = 0; at < trace.size();) {
            size_t end = trace.find('\n', at);
            if (end == std::string::npos) end = trace.size();
            if (trace.compare(at, start.size(), start) == 0) out += trace.substr(at, end - at) + "\n";
            at = end + 1;
        }
        return out;
    }
};

const char* kMerged100x100 = "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata*100\nimageend\n";

// A pattern space with no pattern yet keeps the merge pending; the pattern
// device comes in when a pattern is used, and the pattern goes down to it as
// it does with merging off; the images go down when something is painted.
TEST_F(ImageMergeCompanionTest, APatternSpaceKeepsTheMergeUntilAPatternIsUsed) {
    std::string withMerge[2], without[2];
    for (bool merging : {false, true}) {
        std::string* out = merging ? withMerge : without;
        job->run(merging ? "<< /MaxImageMergeItem 100000 >> setuserparams" : "<< /MaxImageMergeItem 0 >> setuserparams");
        paint("initgraphics /DeviceGray setcolorspace 100 50 0 8 img 100 50 50 8 img", merging);
        if (merging) {
            EXPECT_EQ(registered("@pattern"), "@imgmrgdv_pattern");
            EXPECT_EQ(chain(), "@imgmrg @record ");
        }
        job->trace.clear();
        paint("/Pattern setcolorspace", merging);
        EXPECT_EQ(summary(job->trace), "") << merging;
        EXPECT_EQ(linesOf(job->trace, "pattern "), "") << merging;
        job->trace.clear();
        EXPECT_EQ(devSetPatternDevice(job->ctx(), vmInt(7), 3, nullptr), 0);
        out[0] = linesOf(job->trace, "pattern ") + summary(job->trace);
        EXPECT_EQ(chain(), merging ? "@pattern @imgmrg @record " : "@pattern @record ") << merging;
        // The companion is gone with the merge device; the pattern device stays.
        job->trace.clear();
        job->run("flushfill");
        EXPECT_EQ(job->lastError(), "");
        out[1] = summary(job->trace);
        EXPECT_EQ(chain(), "@pattern @record ") << merging;
        EXPECT_EQ(registered("@pattern"), "@pattern");
        EXPECT_EQ(devSetPatternDevice(job->ctx(), VM_NULL, 0, nullptr), 0);
        EXPECT_EQ(chain(), "@record ") << merging;
    }
    EXPECT_EQ(without[0], "pattern 0x10302 3\npattern 0x10301 pattern\n");
    EXPECT_EQ(withMerge[0], without[0]);
    EXPECT_EQ(withMerge[1], std::string(kMerged100x100) + "fill\n");
    EXPECT_EQ(without[1], "fill\n");
}

// The companion itself: the argument and a null pattern wait in it; another
// call brings the pattern device in and goes to it.
TEST_F(ImageMergeCompanionTest, ThePatternCompanionKeepsANullPatternAndLetsTheDeviceInForAnythingElse) {
    paint("100 50 0 8 img", true);
    VmContext* ctx = job->ctx();
    ASSERT_EQ(devInsertAt(ctx, devFindDescriptor(ctx, "@pattern"), devHead(ctx)), 0);
    EXPECT_EQ(chain(), "@imgmrgdv_pattern @imgmrg @record ");
    job->trace.clear();
    int32_t arg = 5;
    VmValue none = VM_NULL;
    EXPECT_EQ(devControl(ctx, 0x10302, &arg, sizeof arg), 0);
    EXPECT_EQ(devControl(ctx, 0x10301, &none, sizeof none), 0);
    EXPECT_EQ(job->trace, "");
    EXPECT_EQ(chain(), "@imgmrgdv_pattern @imgmrg @record ");
    // Page output: the pattern device comes in, then the merge sends its image and the call goes on.
    EXPECT_EQ(devControl(ctx, 2, nullptr, 0), 0);
    EXPECT_EQ(chain(), "@pattern @record ");
    EXPECT_EQ(summary(job->trace), std::string(kBegin100x50) + "0]\nimagedata*50\nimageend\n");
    EXPECT_EQ(linesOf(job->trace, "pattern "), "");
    EXPECT_EQ(registered("@pattern"), "@pattern");
    EXPECT_EQ(devSetPatternDevice(ctx, VM_NULL, 0, nullptr), 0);
    EXPECT_EQ(chain(), "@record ");
}

// A form capture through the host's own device sends the pending images
// first; the host's device runs above and gets the capture's clip and its
// start. Without a host device the name is not taken.
TEST_F(ImageMergeCompanionTest, AFormCaptureSendsThePendingImagesAndTheHostDeviceRunsAbove) {
    VmContext* ctx = job->ctx();
    const std::string builtinForm = registered("@formdisplaylist");
    paint("100 50 0 8 img 100 50 50 8 img", true);
    EXPECT_EQ(registered("@formdisplaylist"), builtinForm);
    job->run("flushfill");
    ASSERT_EQ(devRegisterDescriptor(ctx, "@formdisplaylist", &kHostForm), 0);
    paint("100 50 0 8 img 100 50 50 8 img", true);
    EXPECT_EQ(registered("@formdisplaylist"), "@imgmrgdv_form");
    job->trace.clear();
    const float m[6] = {1, 0, 0, 1, 0, 0};
    const VmValue box = pathNewTransformedRect(ctx, m, 0, 0, 10, 10);
    ASSERT_FALSE(vmIsCode(box));
    ASSERT_EQ(devBeginCapture(ctx, "@formdisplaylist", pathOf(box), 0, m), 0);
    EXPECT_EQ(chain(), "@imgmrgdv_form @testhostform @imgmrg @record ");
    EXPECT_EQ(summary(job->trace), "");
    EXPECT_EQ(linesOf(job->trace, "hostform "), "");
    int token = 0;
    void* rec = &token;
    EXPECT_EQ(devControl(ctx, 0x10001, &rec, sizeof rec), 0);
    EXPECT_EQ(summary(job->trace), kMerged100x100);
    const size_t end = job->trace.find("imageend\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(job->trace.substr(end), "imageend\nhostform 0x10005 clip\nhostform 0x10001\n");
    EXPECT_EQ(chain(), "@testhostform @record ");
    EXPECT_EQ(registered("@formdisplaylist"), "@testhostform");
    EXPECT_EQ(registered("@pattern"), "@pattern");
    gsUnwindTo(ctx, nullptr, GSK_DEVICE);
    EXPECT_EQ(chain(), "@record ");
    devUnregister(ctx, "@formdisplaylist");
    EXPECT_EQ(registered("@formdisplaylist"), builtinForm);
}

// While a host's own form capture device is registered, images the devices
// below run procedures for merge as elsewhere; a capture that starts while a
// device below takes the merged image from a frame answers 2, and the host's
// device gets the clip and the start once the image has gone.
TEST_F(ImageMergeCompanionTest, WithAHostFormDeviceImagesThatNeedFramesBelowMergeAndTheCaptureWaits) {
    VmContext* ctx = job->ctx();
    ASSERT_EQ(devRegisterDescriptor(ctx, "@formdisplaylist", &kHostForm), 0);
    job->run("/dimg { /ty exch def << /ImageType 1 /Width 100 /Height 50 /BitsPerComponent 8 /Decode [0 1] "
             "/ImageMatrix [1 0 0 1 0 ty neg] /DataSource { row 0 100 getinterval } >> image } def");
    ASSERT_EQ(job->lastError(), "");
    std::string t = job->run("gsave [/Separation /Spot /DeviceGray { 1 exch sub }] setcolorspace 0 dimg 50 dimg "
                             "flushfill grestore");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_NE(summary(t).find("size=100x100"), std::string::npos) << t;
    DeviceDescriptor below = belowDevice();
    ASSERT_EQ(devPush(ctx, &below), 0);
    gBelowMode = 3;
    gBelowBegins = gBelowRows = gBelowEnds = 0;
    paint("100 50 0 8 img 100 50 50 8 img", true);
    EXPECT_EQ(chain(), "@imgmrg below @record ");
    job->trace.clear();
    const float m[6] = {1, 0, 0, 1, 0, 0};
    const VmValue box = pathNewTransformedRect(ctx, m, 0, 0, 10, 10);
    ASSERT_FALSE(vmIsCode(box));
    ASSERT_EQ(devBeginCapture(ctx, "@formdisplaylist", pathOf(box), 0, m), 0);
    VmFrame* mark = ctx->topFrame;
    int token = 0;
    void* rec = &token;
    EXPECT_EQ(devControl(ctx, 0x10001, &rec, sizeof rec), VM_PUSHED);
    EXPECT_EQ(linesOf(job->trace, "hostform "), "");
    EXPECT_EQ(runFramesAbove(ctx, mark), 0);
    EXPECT_EQ(gBelowBegins, 1);
    EXPECT_EQ(gBelowRows, 100);
    EXPECT_EQ(gBelowEnds, 1);
    EXPECT_EQ(linesOf(job->trace, "hostform "), "hostform 0x10005 clip\nhostform 0x10001\n");
    EXPECT_EQ(chain(), "@testhostform below @record ");
    gsUnwindTo(ctx, nullptr, GSK_DEVICE);
    devUnregister(ctx, "@formdisplaylist");
}

class ImageMergeStoreTest : public ImageMergeTest {
protected:
    // The host's files whose names hold the text.
    std::vector<std::string> hostFiles(const std::string& text) {
        std::vector<std::string> out;
        for (auto& [name, data] : host.files)
            if (name.find(text) != std::string::npos) out.push_back(name);
        return out;
    }
    // The names the job lists for the pattern, as an array.
    std::string listed(const std::string& pattern) {
        const std::string r = job->eval("[ (" + pattern + ") { dup length string copy } 256 string filenameforall ]");
        EXPECT_EQ(job->lastError(), "") << pattern;
        return r;
    }
};

// 5000 bytes an image: the seventh passes 32768 and the rows go to the file.
TEST_F(ImageMergeStoreTest, RowsPastTheThresholdGoToAFileThatGoesWithTheFlush) {
    std::string code;
    for (int k = 0; k < 6; ++k) code += "100 50 " + std::to_string(50 * k) + " 8 img ";
    paint(code, true);
    EXPECT_TRUE(hostFiles("qimerge").empty());
    paint("100 50 300 8 img 100 50 350 8 img", true);
    const std::vector<std::string> files = hostFiles("qimerge");
    ASSERT_EQ(files.size(), 1u);
    // On "%temp%", as the job sees it: the name and a number.
    const std::string names = listed("%temp%*");
    EXPECT_TRUE(std::regex_match(names, std::regex(R"(\[\(%temp%qimerge[0-9]+-[0-9]+\)\])"))) << names;
    const std::string t = paint("flushfill");
    EXPECT_EQ(summary(t),
              "imagebegin kind=1 bpc=8 size=100x400 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata*400\nimageend\nfill\n");
    const std::vector<std::string> r = rows(t);
    ASSERT_EQ(r.size(), 400u);
    for (size_t y = 0; y < r.size(); ++y) ASSERT_EQ(r[y], hexRow(100, [](int x, int) { return x; }, 0)) << y;
    EXPECT_TRUE(hostFiles("qimerge").empty());
    EXPECT_EQ(listed("%temp%*"), "[]");
}

// Images whose rows differ (the first byte is the image's row on the page)
// come back from the file each in its place.
TEST_F(ImageMergeStoreTest, SpilledRowsReadBackInTheirPlaces) {
    job->run("<< /ImageMergeDiskThreshold 4000 >> setuserparams "
             "/ramp { /ty exch def 100 50 8 [1 0 0 1 0 ty neg] "
             "{ row 0 100 getinterval dup 0 ty 255 and put } image } def");
    std::string code;
    for (int k = 0; k < 4; ++k) code += std::to_string(50 * k) + " ramp ";
    paint(code, true);
    EXPECT_EQ(hostFiles("qimerge").size(), 1u);
    const std::string t = paint("flushfill");
    const std::vector<std::string> r = rows(t);
    ASSERT_EQ(r.size(), 200u);
    for (int y = 0; y < 200; ++y) {
        std::string want = hexRow(100, [](int x, int) { return x; }, 0);
        char b[3];
        std::snprintf(b, sizeof b, "%02x", (y / 50 * 50) & 0xFF);
        want.replace(0, 2, b);
        ASSERT_EQ(r[size_t(y)], want) << y;
    }
    EXPECT_TRUE(hostFiles("qimerge").empty());
}

TEST_F(ImageMergeStoreTest, SpillFileNamesAndFailures) {
    // A name that is not a string is refused when it is set.
    job->run("<< /ImageMergeFilename 5 >> setuserparams");
    EXPECT_EQ(job->lastError(), "typecheck");
    // Names the spill cannot be made under: the error comes with the row that
    // passes the threshold, nothing pending is painted, and no file is left.
    const std::string longName = "%temp%" + std::string(1000, 'a');
    const struct {
        std::string name, error;
    } cases[] = {
        {"(%temp%../q)", "invalidfileaccess"},  // climbs out of the device
        {"(%temp%a/../../q)", "invalidfileaccess"},
        {"(" + longName + ")", "undefinedfilename"},
        {"(%temp%q\\000x)", "undefinedfilename"},  // a name a C string would cut short
    };
    for (const auto& c : cases) {
        const size_t before = host.files.size();
        job->run("<< /ImageMergeFilename " + c.name + " /ImageMergeDiskThreshold 4000 >> setuserparams 100 50 0 8 img");
        EXPECT_EQ(job->lastError(), c.error) << c.name;
        EXPECT_EQ(summary(paint("flushfill")), "fill\n") << c.name;
        EXPECT_EQ(host.files.size(), before) << c.name;
    }
    // A name on no device of the job: the rows stay in memory, so an image
    // past the threshold is not collected and sets go down before they pass it.
    paint("<< /ImageMergeFilename (%nodevice%q) /ImageMergeDiskThreshold 4000 >> setuserparams 100 50 0 8 img");
    EXPECT_EQ(summary(paint("100 30 0 8 img 100 30 30 8 img", true)),
              "imagebegin kind=1 bpc=8 size=100x30 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\nimagedata*30\nimageend\n");
    EXPECT_EQ(summary(paint("flushfill")),
              "imagebegin kind=1 bpc=8 size=100x30 DeviceGray fam=0x1 matrix=[1 0 0 1 0 30]\nimagedata*30\nimageend\nfill\n");
    EXPECT_TRUE(host.files.empty());
    // An empty name when the rows must spill: rangecheck, and nothing pending is left.
    job->run("<< /ImageMergeFilename (q) /ImageMergeDiskThreshold 32768 >> setuserparams 100 50 0 8 img "
             "<< /ImageMergeFilename () /ImageMergeDiskThreshold 1000000 >> setuserparams");
    EXPECT_EQ(job->lastError(), "");
    job->run("100 50 50 8 img 100 50 100 8 img 100 50 150 8 img 100 50 200 8 img 100 50 250 8 img 100 50 300 8 img");
    EXPECT_EQ(job->lastError(), "rangecheck");
    EXPECT_EQ(summary(paint("flushfill")), "fill\n");
    EXPECT_TRUE(host.files.empty());
    // Another device of the job takes the file when the name says so.
    paint("<< /ImageMergeFilename (%kpl%other) /ImageMergeDiskThreshold 4000 >> setuserparams 100 50 0 8 img", true);
    EXPECT_EQ(hostFiles("other").size(), 1u);
    paint("flushfill");
    EXPECT_TRUE(hostFiles("other").empty());
}

// Files already there under the numbers the store would take are passed
// over and kept; when every number it tries is taken, the spill fails.
TEST_F(ImageMergeStoreTest, AFileThatIsThereIsNeverOpenedOver) {
    job->run("<< /ImageMergeDiskThreshold 4000 >> setuserparams");
    paint("100 50 0 8 img", true);
    ASSERT_EQ(hostFiles("qimerge").size(), 1u);
    const std::string first = hostFiles("qimerge")[0];
    paint("flushfill");
    const size_t dash = first.rfind('-');
    const std::string stem = first.substr(0, dash + 1);
    const int n = std::stoi(first.substr(dash + 1));
    auto planted = [&](int from, int count) {
        for (int k = from; k < from + count; ++k) host.files[stem + std::to_string(k)] = "keep";
    };
    planted(n + 1, 3);
    paint("100 50 0 8 img", true);
    EXPECT_EQ(hostFiles("qimerge").size(), 4u);
    EXPECT_EQ(host.files.count(stem + std::to_string(n + 4)), 1u);
    EXPECT_EQ(summary(paint("flushfill")).find("imagebegin"), 0u);
    EXPECT_EQ(hostFiles("qimerge").size(), 3u);
    for (int k = n + 1; k <= n + 3; ++k) EXPECT_EQ(host.files[stem + std::to_string(k)], "keep") << k;
    planted(n + 5, 8);
    job->run("100 50 0 8 img");
    EXPECT_EQ(job->lastError(), "ioerror");
    EXPECT_EQ(summary(paint("flushfill")), "fill\n");
    EXPECT_EQ(hostFiles("qimerge").size(), 11u);
    for (auto& [name, data] : host.files) EXPECT_EQ(data, "keep") << name;
}

// A name with no device goes where the file operators put a new file.
TEST_F(ImageMergeStoreTest, ANameWithNoDeviceGoesWhereFileWouldPutIt) {
    job->run("(probe) (w) file closefile");
    const std::string fileError = job->lastError();
    const bool made = !hostFiles("probe").empty();
    EXPECT_TRUE(made);  // the search order starts with a device that takes new files
    job->run("<< /ImageMergeFilename (plain) /ImageMergeDiskThreshold 4000 >> setuserparams 100 50 0 8 img");
    EXPECT_EQ(job->lastError(), fileError);
    EXPECT_EQ(hostFiles("plain").size(), made ? 1u : 0u);
    job->run("flushfill");
    EXPECT_TRUE(hostFiles("plain").empty());
}

// The host's file system failing under the store.
int refuseOpen(VmContext*, HostFs*, const char*, int, HostFsFile**) { return E_ioerror; }

TEST_F(ImageMergeStoreTest, ASpillThatFailsAnswersAnErrorAndLeavesNoFile) {
    job->run("<< /ImageMergeDiskThreshold 4000 >> setuserparams");
    // The host cannot open it.
    auto* fs = static_cast<HostFs*>(fsFindDevice(job->ctx(), "%temp%")->params);
    HostFsProcs procs = *fs->procs;
    const HostFsProcs* kept = fs->procs;
    procs.open = refuseOpen;
    fs->procs = &procs;
    job->run("100 50 0 8 img");
    fs->procs = kept;
    EXPECT_EQ(job->lastError(), "ioerror");
    EXPECT_EQ(summary(paint("flushfill")), "fill\n");
    // It cannot be read back: the flush answers the error and the file still goes.
    host.canSeek = false;
    paint("100 50 0 8 img 100 50 50 8 img", true);
    EXPECT_EQ(hostFiles("qimerge").size(), 1u);
    job->run("flushfill");
    host.canSeek = true;
    EXPECT_EQ(job->lastError(), "ioerror");
    EXPECT_TRUE(hostFiles("qimerge").empty());
    EXPECT_STREQ(devHead(job->ctx())->desc->name, "@record");
}

// While host writes are refused, only the job's "%temp%" takes the file, and
// it is still deleted at the flush.
TEST_F(ImageMergeStoreTest, WhileHostWritesAreRefusedOnlyTempTakesTheFile) {
    VmGlobals* g = job->ctx()->g;
    g->restricted = 1;
    g->restrictedDeadline = osTickCount() + 600000;
    job->run("<< /ImageMergeFilename (%kpl%other) /ImageMergeDiskThreshold 4000 >> setuserparams 100 50 0 8 img");
    EXPECT_EQ(job->lastError(), "invalidfileaccess");
    EXPECT_EQ(summary(paint("flushfill")), "fill\n");
    EXPECT_TRUE(hostFiles("other").empty());
    paint("<< /ImageMergeFilename (%temp%qimerge) >> setuserparams 100 50 0 8 img", true);
    EXPECT_EQ(hostFiles("qimerge").size(), 1u);
    EXPECT_EQ(summary(paint("flushfill")).find("imagebegin"), 0u);
    g->restricted = 0;
    EXPECT_TRUE(hostFiles("qimerge").empty());
}

}  // namespace

// Strips in a space whose conversion runs a procedure (a tint transform, a
// lookup) or that the pre-rotation sends in bands: the devices below push
// frames for the merged image, the flush waits for them, and the rows that go
// down are the rows the strips give with merging off.
TEST_F(ImageMergeTest, ImagesTheDevicesBelowRunProceduresForMergeToo) {
    job->run("/dimg { /ty exch def /h exch def /w exch def /dec exch def << /ImageType 1 /Width w /Height h "
             "/BitsPerComponent 8 /Decode dec /ImageMatrix [1 0 0 1 0 ty neg] /DataSource { row 0 w getinterval } >> "
             "image } def");
    ASSERT_EQ(job->lastError(), "");
    struct Case {
        const char* code;
        const char* merged;  // the one image that goes down
        const char* first;   // and its first row's samples
    };
    const Case cases[] = {
        {"[/Separation /Spot /DeviceGray { 1 exch sub }] setcolorspace [0 1] 100 50 0 dimg [0 1] 100 50 50 dimg",
         "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]", "fffefdfcfb"},
        {"[/Indexed /DeviceGray 255 { 255 div 1 exch sub }] setcolorspace [0 255] 100 50 0 dimg [0 255] 100 50 50 dimg",
         "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]", "fffefdfcfb"},
        {"<< /UseImagePrerotation true >> setuserparams 90 rotate 100 50 0 8 img 100 50 50 8 img",
         "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[-1 0 0 1 0 0]", "0000000000"},
    };
    for (const Case& c : cases) {
        const std::string code = std::string("gsave ") + c.code + " flushfill grestore";
        job->run("<< /MaxImageMergeItem 0 >> setuserparams");
        std::vector<std::string> apart = rows(paint(code));
        job->run("<< /MaxImageMergeItem 100000 >> setuserparams");
        const std::string t = paint(code);
        EXPECT_EQ(summary(t), std::string(c.merged) + "\nimagedata*100\nimageend\nfill\n") << c.code;
        std::vector<std::string> merged = rows(t);
        ASSERT_EQ(merged.size(), 100u) << c.code;
        EXPECT_EQ(merged[0].substr(0, 10), c.first) << c.code;
        if (apart.size() == 100) {
            EXPECT_EQ(merged, apart) << c.code;
        } else {
            // Turned: each merged row is the two strips' rows side by side.
            ASSERT_EQ(apart.size(), 200u) << c.code;
            for (size_t k = 0; k < 100; ++k) EXPECT_EQ(merged[k], apart[100 + k] + apart[k]) << c.code << " row " << k;
        }
        job->run("<< /UseImagePrerotation false >> setuserparams");
    }
}

// Whatever call sends a set whose conversion runs procedures, the merged
// image goes down whole and the call follows it.
TEST_F(ImageMergeTest, EveryCallThatSendsSuchASetFollowsTheMergedImage) {
    job->run("/dimg { /ty exch def << /ImageType 1 /Width 100 /Height 50 /BitsPerComponent 8 /Decode [0 1] "
             "/ImageMatrix [1 0 0 1 0 ty neg] /DataSource { row 0 100 getinterval } >> image } def "
             "/spot { [/Separation /Spot /DeviceGray { 1 exch sub }] setcolorspace } def");
    ASSERT_EQ(job->lastError(), "");
    const std::string merged = "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]";
    struct Case {
        const char* code;
        const char* after;  // the call's line after the merged image
    };
    const Case cases[] = {
        {"spot 0 dimg 50 dimg flushfill", "fill"},
        {"spot 0 dimg 50 dimg 0 0 moveto 5 0 lineto 5 5 lineto closepath stroke", "stroke"},
        {"spot 0 dimg 50 dimg 0 0 10 10 rectclip", "clip"},
        {"gsave 0 0 100 40 rectclip spot 0 dimg 50 dimg grestore", "saverestore "},
        {"spot 0 dimg 50 dimg 0.5 setgray", "setcolour"},
        {"spot 0 dimg 50 dimg true setoverprint", "setoverprint "},
        {"spot 0 dimg 50 dimg { 1 exch sub } settransfer", "settransfer"},
        {"spot 0 dimg 50 dimg << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction { pop } >> sethalftone",
         "sethalftone "},
        // The image that overlaps the set is collected after it, and sent by the fill.
        {"spot 0 dimg 50 dimg 25 dimg flushfill", "imagebegin kind=1 bpc=8 size=100x50 DeviceGray fam=0x1 matrix=[1 0 0 1 0 25]"},
    };
    for (const Case& c : cases) {
        const std::string t = job->run(std::string("gsave ") + c.code);
        EXPECT_EQ(job->lastError(), "") << c.code;
        const size_t begin = t.find(merged);
        ASSERT_NE(begin, std::string::npos) << c.code << "\n" << t;
        const size_t end = t.find("imageend\n", begin);
        ASSERT_NE(end, std::string::npos) << c.code;
        const std::vector<std::string> r = rows(t.substr(begin, end - begin));
        ASSERT_EQ(r.size(), 100u) << c.code;
        EXPECT_EQ(r[99].substr(0, 6), "fffefd") << c.code;
        EXPECT_NE(t.find(std::string("\n") + c.after, end), std::string::npos) << c.code << "\n" << t;
        job->run("grestore flushfill");
        EXPECT_EQ(job->lastError(), "") << c.code;
        EXPECT_STREQ(devHead(job->ctx())->desc->name, "@record") << c.code;
    }
}


