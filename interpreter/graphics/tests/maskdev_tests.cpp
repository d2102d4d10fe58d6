// Masked images painted from PostScript onto the recording device through
// "@mask": the runs of mode 1, the bands of mode 2, the gap filling of
// mode 4 and the merged mask rows of mode 3; after each image the clip, the
// current path and the chain are what they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gfxprivate.h"
#include "gfxtest.h"

namespace {

gfxtest::TraceJob* gJob = nullptr;
int gProbeBegin = 0;  // what the probe answers to image begin

// A device between "@mask" and the recorder that notes where each row lands.
int probeBegin(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    char b[96];
    std::snprintf(b, sizeof b, "probe begin %dx%d at %g %g\n", r->width[0], r->rows[0], r->matrix[4], r->matrix[5]);
    gJob->trace += b;
    if (gProbeBegin) return gProbeBegin;
    return devForwardImageBegin(ctx, r, n->next);
}
int probeData(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    char b[96];
    std::snprintf(b, sizeof b, "probe row %d width %d at %g\n", r->firstRow, r->width[0], r->matrix[4]);
    gJob->trace += b;
    return devForwardImageData(ctx, r, n->next);
}
int probeEnd(VmContext* ctx, DeviceNode* n) { return devForwardImageEnd(ctx, n->next); }

DeviceDescriptor makeProbe() {
    DeviceDescriptor d{};
    d.name = "@probe";
    d.imageBegin = probeBegin;
    d.imageData = probeData;
    d.imageEnd = probeEnd;
    return d;
}
const DeviceDescriptor kProbe = makeProbe();

// An ImageType 3 image with separate data and mask sources (gray, the colour space after initgraphics).
std::string maskedImage(int w, int h, const std::string& data, int mw, int mh, const std::string& mask) {
    char b[512];
    std::snprintf(b, sizeof b,
                  "<< /ImageType 3 /InterleaveType 3 "
                  "/DataDict << /ImageType 1 /Width %d /Height %d /BitsPerComponent 8 /Decode [0 1] "
                  "/ImageMatrix [%d 0 0 %d 0 0] /DataSource %s >> "
                  "/MaskDict << /ImageType 1 /Width %d /Height %d /BitsPerComponent 1 /Decode [1 0] "
                  "/ImageMatrix [%d 0 0 %d 0 0] /DataSource %s >> >> image",
                  w, h, w, h, data.c_str(), mw, mh, mw, mh, mask.c_str());
    return b;
}

class MaskDeviceTest : public ::testing::Test {
protected:
    void start(uint32_t recorderFlags) {
        job = new gfxtest::TraceJob(recorderFlags | DEV_NO_MASKED_IMAGES);
        gJob = job;
        job->run("initgraphics newpath 1 1 moveto 3 5 lineto");
    }
    void pushProbe() {
        ASSERT_EQ(devPush(job->ctx(), &kProbe), 0);
        devHead(job->ctx())->flags |= DEV_NO_MASKED_IMAGES;
        job->gs()->devFlags = devHead(job->ctx())->flags;
    }
    void TearDown() override {
        gJob = nullptr;
        gProbeBegin = 0;
        delete job;
    }
    // Runs an image and checks that it left the clip, the path and the chain alone.
    std::string paint(const std::string& code) {
        GsState* gs = job->gs();
        PathObj* clip = gs->clip;
        PathObj* path = gs->path;
        const std::string head = devHead(job->ctx())->desc->name;
        const std::string t = job->run(code);
        EXPECT_EQ(job->lastError(), "") << code;
        EXPECT_EQ(gs->clip, clip);
        EXPECT_EQ(gs->path, path);
        EXPECT_TRUE(gs->stateFlags & SF_CURPOINT);
        EXPECT_EQ(gs->cp[0], 3);
        EXPECT_EQ(gs->cp[1], 5);
        EXPECT_EQ(devHead(job->ctx())->desc->name, head);  // no "@mask" left behind
        return t;
    }
    gfxtest::TraceJob* job = nullptr;
};

// Mode 1: a 200 x 100 image under a 100 x 50 mask, every run two data columns per mask column.
TEST_F(MaskDeviceTest, RunsOfTheMaskInWholeColumnUnits) {
    start(DEV_RASTER);
    pushProbe();
    job->run("/drow 200 string def 0 1 199 { drow exch dup put } for "
             "/mrow <F00FF00FF00FF00FF00FF00FF0> def");
    const std::string t = paint("200 100 scale " + maskedImage(200, 100, "{drow}", 100, 50, "{mrow}"));
    // Runs [0,4) [12,20) [28,36) [44,52) [60,68) [76,84) [92,100) of the mask.
    const int starts[] = {0, 24, 56, 88, 120, 152, 184};
    const int widths[] = {8, 16, 16, 16, 16, 16, 16};
    std::string want = "probe begin 200x100 at 0 0\n"
                       "imagebegin kind=1 bpc=8 size=200x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n";
    for (int row = 0; row < 100; ++row) {
        for (int k = 0; k < 7; ++k) {
            want += "probe row " + std::to_string(row) + " width " + std::to_string(widths[k]) + " at " +
                    std::to_string(starts[k]) + "\nimagedata rows=" + std::to_string(row) + "+1 ";
            for (int x = starts[k]; x < starts[k] + widths[k]; ++x) {
                char b[4];
                std::snprintf(b, sizeof b, "%02x", x);
                want += b;
            }
            want += "\n";
        }
    }
    want += "imageend\n";
    EXPECT_EQ(t.substr(t.find("probe")), want);
}

TEST_F(MaskDeviceTest, AnImageRefusedBelowPaintsNothing) {
    start(DEV_RASTER);
    pushProbe();
    gProbeBegin = VM_NOTHANDLED;
    job->run("/drow 200 string def /mrow 13 string def");
    const std::string t = paint("200 100 scale " + maskedImage(200, 100, "{drow}", 100, 50, "{mrow}"));
    EXPECT_EQ(t, "control 0x10801 size=144\nprobe begin 200x100 at 0 0\n");
}

// Mode 2: a band of data rows per mask row; a row without set bits sends neither clip nor image.
TEST_F(MaskDeviceTest, BandsUnderMaskRows) {
    start(0);
    const std::string t = paint("4 4 scale " + maskedImage(4, 4, "<10203040 11213141 12223242 13233343>", 2, 2, "<0040>"));
    EXPECT_EQ(t,
              "control 0x10801 size=144\n"
              "setpath rule=0 M 2 2 L 4 2 L 4 4 L 2 4 Z\nclip 0 nz 2-4:2..4\n"
              "imagebegin kind=1 bpc=8 size=4x2 DeviceGray fam=0x1 matrix=[1 0 0 1 0 2]\n"
              "imagedata rows=0+1 12223242\nimagedata rows=1+1 13233343\nimageend\n"
              "clip 1 nz 0-200:0..200\n");
}

// Mode 4: equal sizes; the pixels under holes take their nearest visible neighbours.
TEST_F(MaskDeviceTest, EqualSizesFillTheHoles) {
    start(0);
    const std::string t = paint("8 2 scale " + maskedImage(8, 2, "<0102030405060708 1112131415161718>", 8, 2, "<8848>"));
    EXPECT_EQ(t,
              "control 0x10801 size=144\n"
              "setpath rule=0 M 0 0 L 1 0 L 1 1 L 0 1 Z M 4 0 L 5 0 L 5 1 L 4 1 Z\nclip 0 nz 0-1:0..1,4..5\n"
              "imagebegin kind=1 bpc=8 size=8x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n"
              "imagedata rows=0+1 0101050505050505\nimageend\nclip 1 nz 0-200:0..200\n"
              "setpath rule=0 M 1 1 L 2 1 L 2 2 L 1 2 Z M 4 1 L 5 1 L 5 2 L 4 2 Z\nclip 0 nz 1-2:1..2,4..5\n"
              "imagebegin kind=1 bpc=8 size=8x1 DeviceGray fam=0x1 matrix=[1 0 0 1 0 1]\n"
              "imagedata rows=0+1 1212151515151515\nimageend\nclip 1 nz 0-200:0..200\n");
}

// Mode 3: ten data rows under forty mask rows; each data row is painted once
// under the union of its four mask rows, a row whose mask rows are empty not at all.
TEST_F(MaskDeviceTest, DataRowsUnderTheUnionOfTheirMaskRows) {
    start(0);
    std::string data = "<", mask = "<";
    for (int k = 0; k < 10; ++k) {
        char b[16];
        std::snprintf(b, sizeof b, "%02x%02x", k, 0x80 + k);
        data += b;
        mask += k == 9 ? "00000000" : "80004000";
    }
    data += ">";
    mask += ">";
    const std::string t = paint("8 40 scale " + maskedImage(2, 10, data, 2, 40, mask));
    std::string want = "control 0x10801 size=144\n";
    for (int k = 0; k < 9; ++k) {
        const int y = 4 * k;
        char b[512];
        std::snprintf(b, sizeof b,
                      "setpath rule=0 M 0 %d L 4 %d L 4 %d L 0 %d Z M 4 %d L 8 %d L 8 %d L 4 %d Z\n"
                      "clip 0 nz %d-%d:0..4 %d-%d:- %d-%d:4..8\n"
                      "imagebegin kind=1 bpc=8 size=2x1 DeviceGray fam=0x1 matrix=[4 0 0 4 0 %d]\n"
                      "imagedata rows=0+1 %02x%02x\nimageend\nclip 1 nz 0-200:0..200\n",
                      y, y, y + 1, y + 1, y + 2, y + 2, y + 3, y + 3, y, y + 1, y + 1, y + 2, y + 2, y + 3, y, k,
                      0x80 + k);
        want += b;
    }
    EXPECT_EQ(t, want);
}

// Masks far larger or wider than their images, and rows shorter than the
// sizes say: painted without reading past a row, the state left as it was.
TEST_F(MaskDeviceTest, MasksOutOfProportionToTheirImages) {
    start(DEV_RASTER);
    struct Case {
        int w, h;
        const char* data;
        int mw, mh;
        const char* mask;
        int images, rows;  // imagebegin and imagedata lines the recorder gets
    };
    const Case cases[] = {
        {2, 2, "<10203040>", 64, 1, "<FFFFFFFFFFFFFFFF>", 1, 2},  // wider mask, one band
        {2, 2, "<10203040>", 2, 64, "{<C0>}", 2, 2},              // taller mask: one image per data row
        {1, 1, "<10>", 1, 1, "<00>", 1, 0},                       // runs: announced, no run to send
        {3, 2, "<102030405060>", 2, 2, "<C0C0>", 2, 2},           // columns no multiple of the mask's
        {4, 4, "{<10>}", 2, 2, "<C0C0>", 1, 4},                   // data a byte per call
    };
    for (const Case& c : cases) {
        const std::string t = paint("[8 0 0 8 0 0] setmatrix " + maskedImage(c.w, c.h, c.data, c.mw, c.mh, c.mask));
        auto count = [&](const char* what) {
            int n = 0;
            for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("imagebegin"), c.images) << c.data << " " << c.mask << "\n" << t;
        EXPECT_EQ(count("imagedata"), c.rows) << c.data << " " << c.mask << "\n" << t;
    }
}

}  // namespace
