// The OPI comments of a PostScript job, through the start-up files' comment
// handlers of a PostScript-output instance: the sections come out around
// their images, and the documents pass the DSC checker and gs.
#include <gtest/gtest.h>

#include <string>

#include "xlatjobfixture.h"

using xlattest::Instance;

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

}  // namespace
