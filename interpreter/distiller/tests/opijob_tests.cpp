// The OPI comments of a PostScript job, through the start-up files' comment
// handlers of a PostScript-output instance: the sections come out around
// their images, and the documents pass the DSC checker and gs.
#include <gtest/gtest.h>

#include <string>

#include "xlatjobfixture.h"
#include "xlatrender.h"

using xlattest::Instance;
using xlattest::Raster;
using xlattest::gsRender;
using xlattest::psnrBox4;

namespace {

const char* const kOut = "xlat;filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11;opi";

const char* const kImage = "gsave 100 100 translate 50 50 scale 1 1 8 [1 0 0 1 0 0] {<80>} image grestore\n";

TEST(OpiJob, CommentsOfAPostScriptJobComeOutAroundTheirImages) {
    struct Case {
        const char* name;
        std::string body;
        const char* opens;
        const char* closes;
    };
    const Case cases[] = {
        {"OPI 1.3",
         std::string("%ALDImageFileName: (hires.tif)\n%ALDImageDimensions: 640 480\n%ALDImageCropRect: 0 0 640 480\n"
                     "%ALDImagePosition: 0 0 0 480 640 480 640 0\n%%BeginObject: image\n") +
             kImage + "%%EndObject\nshowpage\n",
         "%ALDImageFileName: hires.tif\n%ALDImageDimensions: 640 480\n%ALDImageCropRect: 0 0 640 480\n"
         "%ALDImagePosition: 0 0 0 480 640 480 640 0\n%%BeginObject: image\n", "%%EndObject\n"},
        {"OPI 2.0",
         std::string("%%BeginOPI: 2.0\n%%ImageFileName: (hires.tif)\n%%ImageDimensions: 640 480\n"
                     "%%ImageInks: monochrome 1 (Black) 0.5\n%%BeginIncludedImage\n") +
             kImage + "%%EndIncludedImage\n%%EndOPI\nshowpage\n",
         "%%BeginOPI: 2.0\n%%ImageFileName: hires.tif\n%%ImageDimensions: 640 480\n"
         "%%ImageInks: monochrome 1 (Black) 0.5\nuserdict /tulnopisavestate save put q\n",
         "%%EndIncludedImage\nQ\nuserdict /tulnopisavestate get restore\n%%EndOPI\n"},
    };
    for (const Case& k : cases) {
        Instance in;
        const std::string said = in.translate(kOut, "\n" + k.body);
        EXPECT_EQ(said, "") << k.name;
        const std::string doc = in.file("out.ps");
        const size_t open = doc.find(k.opens), close = doc.find(k.closes);
        ASSERT_NE(open, std::string::npos) << k.name << "\n" << doc << "\n" << in.job->messages;
        ASSERT_NE(close, std::string::npos) << k.name << "\n" << doc;
        EXPECT_LT(open, close) << k.name;
        EXPECT_NE(doc.find("hires.tif"), std::string::npos) << k.name;
        xlattest::expectValidDocument(doc);
    }
}

// The included-image section of OPI 2.0 holds its own q levels: a clip opened
// inside it is closed before its end (its restore has taken the state back,
// and the clip is written again where the job still paints under it), and a
// clip from before it that the job ends inside it is closed after its end.
// gs paints each translation as it paints the job.
TEST(OpiJob, AnIncludedImageKeepsTheQLevelsOfThePage) {
    const std::string head = "%%BeginOPI: 2.0\n%%ImageFileName: (hires.tif)\n%%ImageDimensions: 640 480\n"
                             "%%ImageInks: monochrome 1 (Black) 0.5\n%%BeginIncludedImage\n";
    const std::string tail = "%%EndIncludedImage\n%%EndOPI\n";
    const struct {
        const char* name;
        std::string job;
        const char* after;  // the end of the section and what follows it
        bool balanced;      // the section closes what it opens and nothing else
    } cases[] = {
        {"a clip from before the section ended inside it",
         "\n0.5 setgray gsave 0 0 300 300 rectclip\n" + head + kImage + "grestore\n" + tail + "0 0 600 600 rectfill showpage\n",
         "%%EndIncludedImage\nQ\nuserdict /tulnopisavestate get restore\n%%EndOPI\nQ\n", false},
        {"a clip opened inside the section",
         "\n" + head + "gsave 0 0 120 120 rectclip\n" + kImage + tail + "0.5 setgray 0 0 600 600 rectfill grestore "
         "0 setgray 400 400 100 100 rectfill showpage\n",
         "Q\n\n%%EndIncludedImage\nQ\nuserdict /tulnopisavestate get restore\n%%EndOPI\nq\n0 0 120 120 rea\nW\n", true},
        {"a colour set inside the section", "\n" + head + "0.5 setgray 0 0 1 1 rectfill\n" + kImage + tail +
         "0.5 setgray 50 50 400 400 rectfill showpage\n", "%%EndOPI\n50 50 450 450 rea\n0.5 g\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EXPECT_EQ(in.translate(kOut, c.job), "");
        const std::string doc = in.file("out.ps");
        EXPECT_NE(doc.find(c.after), std::string::npos) << doc;
        // Every q the section opens is closed inside it.
        const size_t from = doc.find("%%BeginIncludedImage"), to = doc.find("%%EndIncludedImage");
        ASSERT_LT(from, to);
        const std::string section = doc.substr(from, to - from);
        size_t q = 0, Q = 0;
        for (size_t at = 0; at < section.size(); ++at)
            if ((at == 0 || section[at - 1] == '\n') && at + 1 < section.size() && section[at + 1] == '\n')
                q += section[at] == 'q', Q += section[at] == 'Q';
        if (c.balanced) { EXPECT_EQ(q, Q) << section; }
        xlattest::expectValidDocument(doc);
        const std::vector<Raster> source = gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + c.job, 36);
        const std::vector<Raster> pages = gsRender(doc, 36);
        ASSERT_EQ(source.size(), 1u);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_GE(psnrBox4(source[0], pages[0]), 35.0);
    }
}

}  // namespace
