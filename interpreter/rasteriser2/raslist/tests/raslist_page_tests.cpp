// PostScript pages through the test page device with the raster layer list in
// front of the band: without overprint the page is the same byte for byte as
// without the list, and a failure inside the list fails the page.
#include <gtest/gtest.h>

#include <string>

#include "bandpage.h"
#include "devices.h"
#include "raslist.h"

namespace {

using rastertest::BandPage;

// At 150 dpi, 300 pixels are two inches, or 144 PostScript units. That is why a program that wants
// the whole page filled uses 0 0 144 144.
constexpr float kDpi = 150;
constexpr int32_t kW = 300, kH = 300;

// Each program lays marks over one another, so the list has to cut and order overlapping fragments
// and not merely hold them. None of them turns overprint on, which is the condition for the
// byte-for-byte comparison below.
const struct {
    const char* name;
    const char* program;
} kPages[] = {
    {"overlapping fills and clips",
     "0.3 setgray 20 20 100 60 rectfill 0.6 setgray newpath 72 72 50 0 360 arc fill "
     "0 setgray newpath 10 130 moveto 130 140 lineto 60 10 lineto closepath fill "
     "gsave newpath 10 10 40 40 rectclip 0.8 setgray 0 0 144 144 rectfill grestore"},
    {"strokes", "0 setlinewidth 0 setgray newpath 10 10 moveto 130 20 lineto 20 130 lineto closepath stroke "
                "0.5 setgray 20 20 100 100 rectfill 0.2 setgray 3 setlinewidth [12 6] 0 setdash newpath 10 10 moveto "
                "130 130 lineto stroke 0 setlinewidth [] 0 setdash newpath 5 70 moveto 140 70 lineto stroke"},
    {"image masks over fills",
     "/m <F0F00F0FAAAA5555FF00FF00C3C33C3C> def 0.7 setgray 0 0 144 144 rectfill 0 setgray "
     "gsave 10 80 translate 60 40 scale 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
     "gsave 80 80 translate 50 50 scale 16 8 false [16 0 0 -8 0 8] {m} imagemask grestore "
     "gsave 60 10 translate 90 rotate 50 40 scale 0.4 setgray 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
     "gsave 90 20 translate 30 rotate 50 40 scale 0.6 setgray 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
     "0.1 setgray 30 30 40 40 rectfill"},
    {"images under and over fills",
     "/s <00204060 80A0C0E0 FF10F030 50709070 B0D0E0F0 08182838> def 0.5 setgray 0 60 144 30 rectfill "
     "gsave 10 10 translate 120 50 scale 6 4 8 [6 0 0 4 0 0] {s} image grestore "
     "gsave 10 140 translate 120 50 scale 6 4 8 [6 0 0 -4 0 4] {s} image grestore "
     "gsave 130 10 translate 90 rotate 60 50 scale 6 4 8 [6 0 0 4 0 0] {s} image grestore "
     "gsave 80 70 translate 30 rotate 50 40 scale 6 4 8 [6 0 0 4 0 0] {s} image grestore "
     "0 setgray 40 40 20 80 rectfill"},
    {"colour images and art",
     "/s <FF000000FF000000FFFFFF00 00FFFF FF00FF 808080 204060 C0A080 10F010 F01010 1010F0 707070 "
     "FFFFFF 000000 FF8000 0080FF> def 1 0 0 setrgbcolor 0 0 144 144 rectfill "
     "gsave 10 90 translate 120 40 scale 4 4 8 [4 0 0 4 0 0] {s} false 3 colorimage grestore "
     "gsave 100 20 translate 30 rotate 40 30 scale 4 4 8 [4 0 0 4 0 0] {s} false 3 colorimage grestore "
     "0 0.5 1 setrgbcolor 30 30 50 50 rectfill 0.1 0.2 0.3 0.4 setcmykcolor 60 60 50 30 rectfill"},
    {"text", "/Times-Roman findfont 28 scalefont setfont 0.5 setgray 0 80 144 40 rectfill 0 setgray 10 90 moveto "
             "(Bands) show 1 setgray 12 92 moveto (Bands) show"},
};

// Every program runs once per entry, so the 4 entries and 6 programs give 24 comparisons. The two
// CMYK entries differ in depth: 8 and 16 bits per component.
const struct {
    const char* name;
    uint32_t key;
} kBands[] = {
    {"8-bit gray", bandKey(8, BR_ONE) | 2},
    {"24-bit RGB", bandKey(24, BR_THREE) | 1},
    {"32-bit CMYK", bandKey(32, BR_FOUR) | 4},
    {"64-bit CMYK", bandKey(64, BR_FOUR) | 4},
};

// Renders a program once straight into a band and once with the list in front, then compares the
// two band images after both have been flushed.
TEST(RasListPage, PagesWithoutOverprintAreTheSameThroughTheList) {
    for (const auto& b : kBands)
        for (const auto& p : kPages) {
            // The trace names the band and program in a failure. An ASSERT leaves the whole test,
            // so combinations after the first fatal one do not run.
            SCOPED_TRACE(std::string(b.name) + ": " + p.name);
            BandPage plain(b.key, kW, kH, kDpi);
            ASSERT_EQ(plain.run(p.program), "");
            ASSERT_EQ(plain.flush(), 0);
            BandPage listed(b.key, kW, kH, kDpi, true);
            // Proves that the second page really has a list. Without this check the test could
            // compare two plain pages and pass.
            ASSERT_NE(listed.band()->layer, nullptr);
            ASSERT_EQ(listed.run(p.program), "");
            // The marks are held by the list until the band's end.
            int held = 0;
            RtreeWalk walk{[](VmContext*, RtreeEntry*, void* u) {
                               ++*static_cast<int*>(u);
                               return 1;
                           },
                           &held};
            // The callback returns 1 to keep the walk going, and the user pointer carries the
            // counter because a captureless lambda has no state of its own.
            rtreeForEach(listed.ctx(), ras_list_of(listed.band())->index, &walk);
            EXPECT_GT(held, 0);
            const std::string a = plain.image();
            // Before the flush the two images must differ, since marks are still held back. Equal
            // images here would mean that the marks went round the list.
            EXPECT_NE(listed.image(), a);
            ASSERT_EQ(listed.flush(), 0);
            const std::string c = listed.image();
            // The sizes must match before the loop, which indexes both strings up to the size of
            // the first.
            ASSERT_EQ(a.size(), c.size());
            size_t differ = 0;
            // Counting the differing bytes makes a failure print one number instead of two whole
            // page images.
            for (size_t i = 0; i < a.size(); ++i) differ += a[i] != c[i];
            EXPECT_EQ(differ, 0u);
        }
}

// Control 0x14012 sets the bypass flag and 0x14013 clears it. A fill made in between leaves the
// index empty, and one made afterwards is recorded again.
TEST(RasListPage, PageDeviceControlsSwitchBypass) {
    BandPage page(bandKey(8, BR_ONE) | 2, kW, kH, kDpi, true);
    const RasList* list = ras_list_of(page.band());
    ASSERT_EQ(devControl(page.ctx(), 0x14012, nullptr, 0), 0);
    EXPECT_EQ(list->flags & RAS_BYPASS, RAS_BYPASS);
    ASSERT_EQ(page.run("0 setgray 0 0 72 72 rectfill"), "");
    EXPECT_EQ(list->index->count, 0);  // painted at once
    ASSERT_EQ(devControl(page.ctx(), 0x14013, nullptr, 0), 0);
    EXPECT_EQ(list->flags & RAS_BYPASS, 0u);
    ASSERT_EQ(page.run("0.5 setgray 0 0 72 72 rectfill"), "");
    EXPECT_EQ(list->index->count, 1);
    EXPECT_EQ(page.flush(), 0);
}

TEST(RasListPage, AFailureInsideTheListFailsThePage) {
    // The second fill overlaps the first: its recording, the search's clones
    // and the merge ask for blocks; the k-th of them fails.
    int failed = 0;
    // Each k gets a fresh page, so what one failed allocation leaves behind cannot affect the next
    // round. With k = 0 the very first request fails.
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        BandPage page(bandKey(8, BR_ONE) | 2, kW, kH, kDpi, true);
        ASSERT_EQ(page.run("0.5 setgray 10 10 80 80 rectfill"), "");
        // Armed after the first fill, so the countdown covers the second fill's own requests. The
        // value -1 switches the failure off again.
        gRasListFailAfter = k;
        const std::string e = page.run("0.2 setgray 50 50 80 80 rectfill");
        gRasListFailAfter = -1;
        // For a large k the fill may finish before the countdown runs out, so success is accepted
        // too. An error with another name is not.
        EXPECT_TRUE(e.empty() || e == "VMerror") << e;
        failed += e == "VMerror";
        ASSERT_EQ(page.run("0 setgray 0 0 10 10 rectfill"), "");  // the list is still usable
        EXPECT_EQ(page.flush(), 0);
    }
    // Guards against a countdown that no longer reaches the list: each round would then succeed
    // and the checks in the loop would still pass.
    EXPECT_GE(failed, 5);
}

}  // namespace
