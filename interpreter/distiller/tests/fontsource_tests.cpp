// The source registration reads from fonts defined by a real interpreter.
#include <gtest/gtest.h>

#include <string>

#include "fonttest.h"
#include "harness.h"
#include "vmcore.h"
#include "vmnames.h"
#include "xlatfonts.h"

namespace {

fonttest::FontJob& job() {
    static fonttest::FontJob* j = [] {
        fonttest::registerOnce();
        return new fonttest::FontJob();
    }();
    return *j;
}

TEST(FontSource, ReadFromADefinedFont) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    j.run("/T3src 12 dict begin /FontType 3 def /FontName /T3src def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 -10 500 700] def "
          "/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for Encoding 65 /A put "
          "/PaintType 2 def /StrokeWidth 3 def /Embedded true def "
          "/BuildGlyph {pop pop 500 0 setcharwidth} def currentdict end /T3src exch definefont def");
    const VmValue v = dictStackLookup(j.ctx, nameFromCString(j.ctx, "T3src"));
    XlatFontSource f;
    ASSERT_EQ(xlatFontSourceOf(j.ctx, v, &f), 0) << j.messages << j.stack() << vmtest::show(j.ctx, v);
    EXPECT_EQ(f.kind, kXlatType3);
    EXPECT_TRUE(f.hasFontName);
    EXPECT_EQ(f.fontName, "T3src");
    ASSERT_EQ(f.encoding.size(), 256u);
    EXPECT_EQ(f.encoding[65], "A");
    EXPECT_EQ(f.encoding[66], ".notdef");
    EXPECT_TRUE(f.hasBBox);
    EXPECT_EQ(f.bbox[3], 700);
    EXPECT_EQ(f.paintType, 2);
    EXPECT_EQ(f.strokeWidth, 3);
    EXPECT_TRUE(f.embedded);
    EXPECT_EQ(xlatFontSourceOf(j.ctx, vmInt(3), &f), E_invalidfont);
    XlatFontTable t;
    int32_t n = -1;
    ASSERT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n, f), 0);
    EXPECT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n, f), 0);
    EXPECT_EQ(t.fonts.size(), 1u);
}

TEST(FontSource, ABase35FontMatchesItsRecordByIdentity) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    j.run("/TR /Times-Roman findfont def /TR2 /Times-Roman findfont 12 scalefont def");
    XlatFontSource a, b;
    ASSERT_EQ(xlatFontSourceOf(j.ctx, dictStackLookup(j.ctx, nameFromCString(j.ctx, "TR")), &a), 0) << j.messages;
    ASSERT_EQ(xlatFontSourceOf(j.ctx, dictStackLookup(j.ctx, nameFromCString(j.ctx, "TR2")), &b), 0);
    EXPECT_EQ(a.kind, kXlatType1);
    EXPECT_TRUE(a.hasFontName);
    EXPECT_EQ(a.fontName, b.fontName);
    EXPECT_EQ(a.encodingName, "StandardEncoding");
    EXPECT_EQ(a.identity, b.identity);
    XlatFontTable t;
    int32_t n1 = -1, n2 = -1;
    ASSERT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n1, a), 0);
    ASSERT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n2, b), 0);
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(t.fonts[0].standardEncoding, a.embedded ? "" : "StandardEncoding");
}

}  // namespace
