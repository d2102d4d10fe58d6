// The image writer: the bracket, filter chain and data block of each kind of
// image as text, the level 1 row differences, plates, hostile sizes and
// rows, and generated image pages that gs renders from the translation as it
// renders them from the job.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "devices.h"
#include "graphics.h"
#include "xlatimage.h"
#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

using xlattest::Instance;
using xlattest::Raster;

const char* const kOut = xlattest::kLetterOutput;

std::string translate(const std::string& job, const std::string& items, const char* device = "xlat") {
    return xlattest::translateJob(job, items, device);
}
using xlattest::pageBody;

// A hex string of n bytes of a smooth ramp (and some noise), for DataSource.
std::string ramp(size_t n, unsigned seed = 1) {
    std::string s = "<";
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        std::snprintf(b, sizeof b, "%02x", unsigned((i * 7 / 3 + (seed >> 28)) & 0xff));
        s += b;
    }
    return s + ">";
}

TEST(XlatImage, HeaderAndDataBlockOfAFlateImage) {
    // 100 x 100 DeviceRGB at level 2, binary, Flate with the predictor: the
    // chain's names and a blank, the operand line, then the data block.
    const std::string job = "/DeviceRGB setcolorspace 100 100 translate 200 200 scale << /ImageType 1 /Width 100 /Height 100 "
                            "/BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [100 0 0 100 0 0] /DataSource " +
                            ramp(30000) + " >> image showpage";
    const std::string body = pageBody(translate(job, "level2;binary;flate_c;predictor_c"));
    const size_t chain = body.find("[/FlateDecode<</Predictor 2/Columns 100/Colors 3>>  1 0 100 100 3\n%%BeginData: ");
    ASSERT_NE(chain, std::string::npos) << body.substr(0, 300);
    EXPECT_EQ(body.substr(0, 27), "q\n/DeviceRGB setcolorspace\n");
    const size_t data = body.find(" Binary Bytes\nimg\n", chain);
    ASSERT_NE(data, std::string::npos);
    // The count covers the operator line, the encoded samples and the line feed.
    const size_t count = std::strtoul(body.c_str() + body.find("%%BeginData: ") + 13, nullptr, 10);
    const size_t start = data + 14;
    EXPECT_EQ(body.substr(start + count, 12), "%%EndData\nQ\n");
}

TEST(XlatImage, CompressionByClassAndSize) {
    struct Case {
        const char* what;
        int width, height, components;
        const char* items;
        const char* expect;  // the text from "[" to the line end
    };
    const Case cases[] = {
        // 96 bytes: not above 128, no compression filter.
        {"small RGB", 8, 4, 3, "level2;binary;flate_c;predictor_c", "[ 1 0 8 4 3\n"},
        {"small RGB, ASCII", 8, 4, 3, "level2;flate_c", "[/ASCII85Decode  1 0 8 4 3\n"},
        {"small RGB with the fallback", 8, 4, 3, "level2;flate_c;rle_fallback", "[/RunLengthDecode /ASCII85Decode  1 0 8 4 3\n"},
        {"32768 bytes of DCT", 128, 256, 1, "level2;dct_g", "[/ASCII85Decode  1 0 128 256 1\n"},
        {"32769 bytes of DCT", 32769, 1, 1, "level2;dct_g", "[/DCTDecode /ASCII85Decode  1 0 32769 1 1\n"},
        {"LZW without the predictor", 20, 20, 3, "level2;lzw_c", "[/LZWDecode /ASCII85Decode  1 0 20 20 3\n"},
        {"grey Flate with the predictor", 20, 20, 1, "level3;flate_g;predictor_g",
         "[/FlateDecode<</Predictor 2/Columns 20/Colors 1>>/ASCII85Decode  1 0 20 20 1\n"},
        // CCITT takes one-bit rows only (";ccitt_g" names no filter at all).
        {"CCITT on a grey image", 20, 20, 1, "level2;ccitt", "[/ASCII85Decode  1 0 20 20 1\n"},
        {"CCITT on a grey image, fallback", 20, 20, 1, "level2;ccitt;rle_fallback",
         "[/RunLengthDecode /ASCII85Decode  1 0 20 20 1\n"},
        {"CCITT on a colour image, fallback", 20, 20, 3, "level2;ccitt_c;rle_fallback",
         "[/RunLengthDecode /ASCII85Decode  1 0 20 20 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char head[256];
        std::snprintf(head, sizeof head,
                      "/%s setcolorspace 100 100 translate 300 300 scale << /ImageType 1 /Width %d /Height %d "
                      "/BitsPerComponent 8 /Decode [%s] /ImageMatrix [%d 0 0 %d 0 0] /DataSource ",
                      c.components == 1 ? "DeviceGray" : "DeviceRGB", c.width, c.height,
                      c.components == 1 ? "0 1" : "0 1 0 1 0 1", c.width, c.height);
        const std::string body =
            pageBody(translate(head + ramp(size_t(c.width) * c.height * c.components) + " >> image showpage", c.items));
        const size_t at = body.find("rm\n[");
        ASSERT_NE(at, std::string::npos) << body.substr(0, 200);
        EXPECT_EQ(body.substr(at + 3, body.find('\n', at + 3) - at - 2), c.expect);
    }
}

TEST(XlatImage, StencilsAndOneBitRows) {
    // The stencil takes the fill colour inside the bracket; CCITT for its rows.
    const std::string body = pageBody(translate(
        "100 100 translate 100 100 scale 1 0 0 setrgbcolor 64 64 true [64 0 0 64 0 0] " + ramp(512) + " imagemask showpage",
        "level2;ccitt_m"));
    EXPECT_EQ(body.substr(0, 10), "q\n1 0 0 r\n");
    EXPECT_NE(body.find("rm\n[/CCITTFaxDecode<</K -1/Columns 64/BlackIs1 true>>/ASCII85Decode 0 64 64\n"), std::string::npos)
        << body.substr(0, 200);
    EXPECT_NE(body.find("ASCII Bytes\nmsk\n"), std::string::npos);
    // A one-bit image at level 1 reaches the writer as 8-bit samples: the header names the 8 bits its
    // rows of 20 bytes hold (4 rows, 160 hexadecimal digits and the reader's name).
    const std::string level1 = pageBody(translate("100 100 translate 100 100 scale 20 4 1 [20 0 0 4 0 0] " + ramp(12) +
                                                  " image showpage",
                                                  "level1"));
    EXPECT_NE(level1.find("20 4 8 /rdh\n%%BeginData: 168 Hex Bytes\nimg1\n"), std::string::npos) << level1;
}

TEST(XlatImage, MaskedImages) {
    const std::string same =
        "/DeviceRGB setcolorspace 100 100 translate 200 200 scale << /ImageType 3 /InterleaveType 3 /DataDict << "
        "/ImageType 1 /Width 16 /Height 16 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [16 0 0 16 0 0] "
        "/DataSource " + ramp(768) + " >> /MaskDict << /ImageType 1 /Width 16 /Height 16 /BitsPerComponent 1 "
        "/Decode [0 1] /ImageMatrix [16 0 0 16 0 0] /DataSource " + ramp(32, 7) + " >> >> image showpage";
    const std::string smaller =
        "/DeviceRGB setcolorspace 100 100 translate 200 200 scale << /ImageType 3 /InterleaveType 3 /DataDict << "
        "/ImageType 1 /Width 16 /Height 16 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [16 0 0 16 0 0] "
        "/DataSource " + ramp(768) + " >> /MaskDict << /ImageType 1 /Width 8 /Height 8 /BitsPerComponent 1 "
        "/Decode [0 1] /ImageMatrix [8 0 0 8 0 0] /DataSource <f00f0ff0f00f0ff0> >> >> image showpage";
    // Same sizes: interleaved at level 3, spans with usebmask; below level
    // 3 the interpreter paints the image through clips of the mask itself.
    EXPECT_NE(pageBody(translate(same, "level3")).find(" 1 0 0 16 16 3\n%%BeginData: "), std::string::npos);
    EXPECT_NE(pageBody(translate(same, "level3")).find("Bytes\nmskimg2\n"), std::string::npos);
    EXPECT_EQ(pageBody(translate(same, "level2")).find("mskimg"), std::string::npos);
    // The span form only when every condition holds: the option, equal
    // sizes, 8-bit samples, no painter property (below, by a direct call).
    EXPECT_NE(pageBody(translate(same, "level3;usebmask")).find("Bytes\nbmask\n"), std::string::npos);
    // A smaller mask: its own file first ("mskimg3"), both in one data block
    // whose count covers both.
    const std::string body = pageBody(translate(smaller, "level3"));
    const size_t line = body.find("[/SubFileDecode<</EODString()/EODCount 8>> 1 0 0 16 16 8 8 3\n%%BeginData: ");
    ASSERT_NE(line, std::string::npos) << body.substr(0, 300);
    const size_t count = std::strtoul(body.c_str() + body.find("%%BeginData: ") + 13, nullptr, 10);
    const size_t start = body.find("Bytes\n", line) + 6;
    EXPECT_EQ(body.substr(start, 8), "mskimg3\n");
    EXPECT_EQ(body.substr(start + count, 10), "%%EndData\n");
}

TEST(XlatImage, LevelOneRowsAndDifferences) {
    // 100 x 100 grey: 10,000 bytes, over 4,096: row differences; the repeated
    // rows cost four bytes each (eight hex digits).
    std::string rows = "<";
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) rows += y < 50 ? "40" : "c0";
    rows += ">";
    const std::string job = "100 100 translate 100 100 scale 100 100 8 [100 0 0 100 0 0] " + rows + " image showpage";
    const std::string hex = pageBody(translate(job, "level1"));
    EXPECT_NE(hex.find("100 100 8 /rdhenc\n%%BeginData: "), std::string::npos) << hex.substr(0, 200);
    EXPECT_NE(hex.find("Hex Bytes\nimg1\n000000644040"), std::string::npos);
    EXPECT_NE(hex.find("0000000000000000"), std::string::npos);
    const std::string binary = pageBody(translate(job, "level1;binary"));
    EXPECT_NE(binary.find("100 100 8 /rdenc\n"), std::string::npos);
    // Whole rows up to 4,096 bytes; a colour image with colorimage (the default).
    const std::string small = "100 100 translate 100 100 scale 4 4 8 [4 0 0 4 0 0] " + ramp(48) + " false 3 colorimage showpage";
    const std::string colour = pageBody(translate(small, "level1"));
    EXPECT_NE(colour.find("4 4 3 /rdh\n"), std::string::npos) << colour;
    EXPECT_NE(colour.find("Bytes\ncimg1\n"), std::string::npos);
}

TEST(XlatImage, PlatesOfASeparatedPage) {
    // A grey image marks only the black plate; elsewhere it knocks out white,
    // or, overprinted, writes nothing.
    const std::string grey = "100 100 translate 100 100 scale 2 2 8 [2 0 0 2 0 0] <00ff80c0> image showpage";
    Instance in;
    EXPECT_EQ(in.translate(std::string("xlatsep;") + kOut + ";level2", grey), "");
    const std::string doc = in.file("out.ps");
    EXPECT_NE(doc.find("rm\n0 0 1 1 re 1 g f\nQ\n"), std::string::npos);
    EXPECT_NE(doc.find("q\n/DeviceGray setcolorspace\n"), std::string::npos);
    Instance over;
    EXPECT_EQ(over.translate(std::string("xlatsep;") + kOut + ";level2", "true setoverprint " + grey), "");
    EXPECT_EQ(over.file("out.ps").find("0 0 1 1 re 1 g f"), std::string::npos);
}

TEST(XlatImage, AnImageWhoseDataFailsLeavesAValidDocument) {
    // The second row's source fails: the image ends there, completed with
    // zero rows, and the page goes on.
    Instance in;
    const std::string said = in.translate(
        std::string("xlat;") + kOut + ";level3",
        "/n 0 def 100 100 translate 100 100 scale {4 4 8 [4 0 0 4 0 0] {/n n 1 add def n 2 eq {1 0 div} if <00ff00ff>} "
        "image} stopped pop 1 0 0 setrgbcolor 0 0 1 1 rectfill showpage");
    EXPECT_EQ(said, "");
    const std::string doc = in.file("out.ps");
    xlattest::expectValidDocument(doc);
    const std::string body = pageBody(doc);
    const size_t end = body.find("%%EndData\nQ\n");
    ASSERT_NE(end, std::string::npos) << body;
    EXPECT_NE(body.find("1 0 0 r\nf\n", end), std::string::npos) << body;
}

// --- Direct calls: the state's checks ----------------------------------------------------------

struct DirectImage {
    xlattest::Out out;
    ImageRecord record{};
    std::vector<uint8_t> row;
    DirectImage(int32_t width, int32_t height, const char* options = "xlat;level3;temp=%ram%di") : out(options) {
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        for (int k = 0; k < 6; ++k) out.dev.written.matrix[k] = out.dev.written.inverse[k] = identity[k];
        out.dev.transferIndex = out.dev.halftoneIndex = -1;
        out.dev.written.transfer = out.dev.written.halftone = -1;
        record.kind = 1;
        record.bitsPerComponent = 8;
        record.components = 1;
        record.width[0] = width;
        record.rows[0] = height;
        const float m[6] = {1, 0, 0, 1, 10, 10};
        std::memcpy(record.matrix, m, sizeof m);
    }
    int data(int32_t index, size_t bytes, uint8_t value = 0x55) {
        row.assign(bytes, value);
        record.hasData = 1;
        record.data = row.data();
        record.rowBytes = int32_t(bytes);
        record.firstRow = index;
        record.rowCount = 1;
        return xlatImageData(&out.dev, &record);
    }
};

// The state's sampled transfers take the written samples (grey through
// gray's table, CMYK ink amounts through the complement of cyan's to
// black's), unless the state has none or the output keeps the transfers.
TEST(XlatImage, TransfersTakeTheSamples) {
    const struct {
        const char* name;
        const char* options;
        int32_t components;
        int slot;
        bool noTransfer;
        const char* data;  // the written samples, in hexadecimal
    } cases[] = {
        {"grey halved", "xlat;level1;temp=%ram%di", 1, 15, false, "0020407f"},
        {"grey through black's slot", "xlat;level1;temp=%ram%di", 1, 19, false, "0020407f"},
        {"no transfer", "xlat;level1;temp=%ram%di", 1, 15, true, "004080ff"},
        {"kept in the output", "xlat;level1;preservetransfers;temp=%ram%di", 1, 15, false, "004080ff"},
        {"cyan through its complement", "xlat;level1;colorimage;temp=%ram%di", 4, 16, false, "80000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectImage d(c.components == 1 ? 4 : 1, 1, c.options);
        ASSERT_EQ(gsSetParamCache(d.out.ctx(), c.slot, 256, 0), 1);
        GsState* gs = gsCurrent(d.out.ctx());
        uint8_t* t = paramEntryBytes(gsParamEntry(gs->params, c.slot));
        for (int v = 0; v < 256; ++v) t[v] = uint8_t(v / 2);
        if (c.noTransfer) gs->stateFlags |= SF_NOTRANSFER;
        else gs->stateFlags &= ~uint32_t(SF_NOTRANSFER);
        ColourRecord colour{};
        colour.family = c.components == 1 ? FAM_GRAY : FAM_CMYK;
        d.record.colour = &colour;
        d.record.components = c.components;
        ASSERT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        const uint8_t grey[4] = {0x00, 0x40, 0x80, 0xff}, cmyk[4] = {0x00, 0x00, 0x00, 0x00};
        d.row.assign(c.components == 1 ? grey : cmyk, (c.components == 1 ? grey : cmyk) + 4);
        d.record.hasData = 1;
        d.record.data = d.row.data();
        d.record.rowBytes = 4;
        d.record.firstRow = 0;
        d.record.rowCount = 1;
        EXPECT_EQ(xlatImageData(&d.out.dev, &d.record), 0);
        EXPECT_EQ(xlatImageEnd(&d.out.dev), 0);
        const std::string bytes = d.out.bytes();
        EXPECT_NE(bytes.find(c.data), std::string::npos) << bytes;
    }
}

TEST(XlatImage, SpansOnlyWithoutThePaintersProperty) {
    for (const bool property : {false, true}) {
        SCOPED_TRACE(property ? "property" : "none");
        DirectImage d(4, 1);
        d.out.dev.job->useBitmapMask = 1;
        d.out.dev.painterProperty = property;
        d.record.kind = 2;
        d.record.width[1] = 4;
        d.record.rows[1] = 1;
        ASSERT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        const uint8_t mask = 0x60;
        d.record.hasMask = 1;
        d.record.maskData = &mask;
        d.record.maskRowBytes = 1;
        EXPECT_EQ(d.data(0, 4), 0);
        EXPECT_EQ(xlatImageEnd(&d.out.dev), 0);
        EXPECT_NE(d.out.bytes().find(property ? "Bytes\nmskimg2\n" : "Bytes\nbmask\n"), std::string::npos);
    }
}

TEST(XlatImage, HostileSizesAndRows) {
    {
        SCOPED_TRACE("an image begun inside another");
        DirectImage d(4, 2);
        ASSERT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        EXPECT_EQ(xlatEmitImage(&d.out.dev, &d.record), E_limitcheck);
        EXPECT_EQ(xlatImageEnd(&d.out.dev), 0);
    }
    {
        SCOPED_TRACE("sides beyond the limit, before any buffer");
        DirectImage d(1 << 25, 1);
        EXPECT_EQ(xlatEmitImage(&d.out.dev, &d.record), E_limitcheck);
        EXPECT_EQ(d.out.dev.image, nullptr);
        EXPECT_EQ(d.out.bytes(), "");
    }
    {
        SCOPED_TRACE("empty sizes, other component counts and flat matrices write nothing");
        DirectImage d(0, 5);
        EXPECT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        d.record.width[0] = 4;
        d.record.components = 2;
        EXPECT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        // A matrix without area, or not finite.
        d.record.components = 1;
        d.record.matrix[0] = 0;
        EXPECT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        d.record.matrix[0] = std::numeric_limits<float>::infinity();
        EXPECT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        EXPECT_EQ(d.out.dev.image, nullptr);
        EXPECT_EQ(d.out.bytes(), "");
    }
    {
        SCOPED_TRACE("a row shorter than the image's, surplus rows");
        DirectImage d(4, 2);
        ASSERT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        EXPECT_EQ(d.data(0, 3), E_rangecheck);
        EXPECT_EQ(d.data(0, 4), 0);
        EXPECT_EQ(d.data(1, 4), 0);
        // Beyond the declared height: dropped.
        EXPECT_EQ(d.data(2, 4), 0);
        EXPECT_EQ(d.data(3, 4), 0);
        EXPECT_EQ(xlatImageEnd(&d.out.dev), 0);
        const std::string text = d.out.bytes();
        // 8 bytes in ASCII85 with the end marker: "img\n" + 10 + "~>" + "\n".
        EXPECT_NE(text.find("%%BeginData: 17 ASCII Bytes\nimg\n"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("an image ended early is completed with zero rows");
        DirectImage whole(4, 2), part(4, 2);
        ASSERT_EQ(xlatEmitImage(&whole.out.dev, &whole.record), 0);
        EXPECT_EQ(whole.data(0, 4), 0);
        EXPECT_EQ(whole.data(1, 4, 0), 0);
        EXPECT_EQ(xlatImageEnd(&whole.out.dev), 0);
        ASSERT_EQ(xlatEmitImage(&part.out.dev, &part.record), 0);
        EXPECT_EQ(part.data(0, 4), 0);
        EXPECT_EQ(xlatImageEnd(&part.out.dev), 0);
        EXPECT_EQ(part.out.bytes(), whole.out.bytes());
    }
    {
        SCOPED_TRACE("a masked image in spans needs both rows");
        DirectImage d(4, 2);
        d.out.dev.job->useBitmapMask = 1;
        d.record.kind = 2;
        d.record.width[1] = 4;
        d.record.rows[1] = 2;
        ASSERT_EQ(xlatEmitImage(&d.out.dev, &d.record), 0);
        EXPECT_EQ(d.data(0, 4), E_typecheck);
        xlatAbandonImage(&d.out.dev);
        EXPECT_EQ(d.out.dev.image, nullptr);
    }
}

// --- gs renders the translation as it renders the job ------------------------------------------

enum class Page { Plain, Masked, Spaces };

std::string imagePage(Page kind) {
    const bool masked = kind == Page::Masked;
    std::string s;
    char b[512];
    auto place = [&](int x, int y, int w, int h) {
        std::snprintf(b, sizeof b, "gsave %d %d translate %d %d scale ", x, y, w, h);
        s += b;
    };
    if (kind == Page::Spaces) {
        place(40, 600, 120, 120);
        s += "[/Separation /Gold /DeviceRGB {dup 0.2 mul 1 exch sub exch dup 0.5 mul 1 exch sub exch 1 exch sub}] "
             "setcolorspace << /ImageType 1 /Width 16 /Height 16 /BitsPerComponent 8 /Decode [0 1] "
             "/ImageMatrix [16 0 0 16 0 0] /DataSource " + ramp(256, 35) + " >> image grestore\n";
        place(200, 600, 120, 120);
        s += "[/DeviceN [/Cyan /Gold] /DeviceCMYK {exch 0 0 4 -1 roll 0.5 mul 0 exch}] setcolorspace "
             "<< /ImageType 1 /Width 16 /Height 16 /BitsPerComponent 8 /Decode [0 1 0 1] "
             "/ImageMatrix [16 0 0 16 0 0] /DataSource " + ramp(512, 37) + " >> image grestore\n";
        place(360, 600, 120, 120);
        s += "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 "
             "0.1805 0.0722 0.9505] >>] setcolorspace << /ImageType 1 /Width 16 /Height 16 /BitsPerComponent 8 "
             "/Decode [0 1 0 1 0 1] /ImageMatrix [16 0 0 16 0 0] /DataSource " + ramp(768, 39) + " >> image grestore\n";
        return s;
    }
    if (!masked) {
        place(40, 600, 120, 120);
        s += "64 64 8 [64 0 0 64 0 0] " + ramp(4096, 3) + " image grestore\n";
        place(200, 600, 120, 120);
        s += "/DeviceRGB setcolorspace << /ImageType 1 /Width 128 /Height 128 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
             "/ImageMatrix [128 0 0 -128 0 128] /DataSource " + ramp(49152, 5) + " >> image grestore\n";
        place(360, 600, 120, 120);
        s += "/DeviceCMYK setcolorspace << /ImageType 1 /Width 32 /Height 32 /BitsPerComponent 8 /Decode [0 1 0 1 0 1 0 1] "
             "/ImageMatrix [32 0 0 32 0 0] /DataSource " + ramp(4096, 9) + " >> image grestore\n";
        place(40, 420, 120, 120);
        s += "0 0.5 0 setrgbcolor 48 48 false [48 0 0 48 0 0] " + ramp(288, 11) + " imagemask grestore\n";
        place(200, 420, 120, 120);
        s += "/DeviceGray setcolorspace << /ImageType 1 /Width 40 /Height 40 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [40 0 0 40 0 0] "
             "/DataSource " + ramp(200, 13) + " >> image grestore\n";
        place(360, 420, 120, 120);
        s += "/DeviceGray setcolorspace << /ImageType 1 /Width 32 /Height 32 /BitsPerComponent 4 /Decode [0.2 0.9] /ImageMatrix [32 0 0 32 0 0] "
             "/DataSource " + ramp(512, 15) + " >> image grestore\n";
        place(40, 240, 120, 120);
        s += "[/Indexed /DeviceRGB 3 <ff0000 00ff00 0000ff ffff00>] setcolorspace << /ImageType 1 /Width 16 /Height 16 "
             "/BitsPerComponent 2 /Decode [0 3] /ImageMatrix [16 0 0 16 0 0] /DataSource " + ramp(64, 17) + " >> image grestore\n";
        place(200, 240, 120, 120);
        s += "/DeviceRGB setcolorspace << /ImageType 1 /Width 16 /Height 16 /BitsPerComponent 16 /Decode [0 1 0 1 0 1] "
             "/ImageMatrix [16 0 0 16 0 0] /DataSource " + ramp(1536, 19) + " >> image grestore\n";
        s += "gsave 420 300 translate 30 rotate 100 60 scale 8 8 8 [8 0 0 8 0 0] " + ramp(64, 21) + " image grestore\n";
        s += "gsave 40 40 translate newpath 0 0 moveto 200 150 lineto 0 150 lineto closepath clip 200 150 scale "
             "/DeviceRGB setcolorspace 20 20 8 [20 0 0 20 0 0] " + ramp(1200, 23) + " false 3 colorimage grestore\n";
        return s;
    }
    auto masked3 = [&](int mw, int mh, const std::string& mask) {
        return "/DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 24 /Height 24 "
               "/BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [24 0 0 24 0 0] /DataSource " + ramp(1728, 25) +
               " >> /MaskDict << /ImageType 1 /Width " + std::to_string(mw) + " /Height " + std::to_string(mh) +
               " /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [" + std::to_string(mw) + " 0 0 " + std::to_string(mh) +
               " 0 0] /DataSource " + mask + " >> >> image grestore\n";
    };
    place(40, 600, 150, 150);
    s += masked3(24, 24, ramp(72, 27));
    place(250, 600, 150, 150);
    s += masked3(24, 24, ramp(72, 29));
    place(40, 400, 150, 150);
    s += masked3(12, 12, ramp(24, 31));
    place(40, 200, 150, 150);
    s += masked3(48, 48, ramp(288, 41));
    place(250, 400, 150, 150);
    s += "/DeviceGray setcolorspace << /ImageType 4 /Width 32 /Height 32 /BitsPerComponent 8 /Decode [0 1] "
         "/MaskColor [0 120] /ImageMatrix [32 0 0 32 0 0] /DataSource " + ramp(1024, 33) + " >> image grestore\n";
    return s;
}

void expectRendersLikeTheJob(Page kind, const std::vector<const char*>& items, double floor) {
    const std::string job = "1 0.9 0.8 setrgbcolor 0 0 612 792 rectfill\n" + imagePage(kind) + "showpage\n";
    const std::vector<Raster> source = xlattest::gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + job, 50);
    ASSERT_EQ(source.size(), 1u);
    for (const char* item : items) {
        SCOPED_TRACE(item);
        const std::string doc = translate(job, item);
        xlattest::expectValidDocument(doc);
        const std::vector<Raster> pages = xlattest::gsRender(doc, 50);
        ASSERT_EQ(pages.size(), 1u);
        const double psnr = xlattest::psnrBox4(source[0], pages[0]);
        std::printf("%s: %.2f dB\n", item, psnr);
        EXPECT_GE(psnr, floor);
    }
}

TEST(XlatImage, GeneratedImagesRenderLikeTheJob) {
    expectRendersLikeTheJob(Page::Plain,
                            {"level1", "level1;binary", "level1;colorimage", "level2", "level2;binary;flate_c;flate_g;predictor",
                             "level3;lzw_c;lzw_g;lzw_m", "level3;binary;rle_fallback", "level3;ccitt_m;flate_c", "level3;type42;streamable"},
                            30.0);
    // Downsampled to 40 pixels an inch (the RGB image is 77): each filter's
    // rows fill the image (a filter's count of rows is its own).
    expectRendersLikeTheJob(Page::Plain, {"level3;res=40;subsample", "level3;res=40;average;nocie", "level3;res=40;bicubic;nocie",
                                    "level3;res=40;bicubic;nocie;binary;flate_c"},
                            25.0);
    // DCT is lossy.
    expectRendersLikeTheJob(Page::Plain, {"level3;dct_c;dct_g;jpegquality=5", "level2;binary;dct_c;dct_g"}, 28.0);
}

// Separation, DeviceN and CIE-based images keep their spaces as Transspaces
// entries (DeviceN at level 3); level 1, which can name none of them, gets
// their samples converted (a Separation's tints written as grey levels
// painted the image as its negative).
TEST(XlatImage, GeneratedImagesOfOtherSpacesRenderLikeTheJob) {
    expectRendersLikeTheJob(Page::Spaces, {"level3", "level3;binary;flate_c", "level3;dct_c;dct_g", "level2", "level1", "level1;binary", "level2;nocie", "level3;nocie"}, 30.0);
}

TEST(XlatImage, GeneratedMaskedImagesRenderLikeTheJob) {
    expectRendersLikeTheJob(Page::Masked, {"level3", "level3;binary;flate_c", "level3;usebmask", "level3;usebmask;dct_c;lzw_m",
                                           "level3;ccitt_m", "level3;binary;flate_m;predictor_m", "level3;lzw_m"},
                            30.0);
    expectRendersLikeTheJob(Page::Masked, {"level2", "level2;binary;lzw_c"}, 30.0);
}

// A duotone pair of the job (an Indexed space over the DeviceN of its inks, and one over the
// process space with the same indices): at level 3 its image is written in an Indexed space over
// the inks and as many /None components as the alternate has, whose tint transform leaves the
// alternate's values; the samples are the indices. gs, which has no such inks on its RGB device,
// renders the translation with the alternate's colours as it renders the job with the inks' tint
// transform (the pair agrees), and its separations device still finds the ink.
TEST(XlatImage, ADuotoneImageIsWrittenOverItsInksAndTheProcessAlternate) {
    const std::string pair =
        "/PhotoshopDuotoneList [(PANTONE Red) /Black] def "
        "/PhotoshopDuotoneColorSpace [/Indexed [/DeviceN PhotoshopDuotoneList /DeviceCMYK {exch 0 exch dup 4 -1 roll}] 3 "
        "<0000 ff00 00ff 8080>] def "
        "/PhotoshopDuotoneAltColorSpace [/Indexed /DeviceCMYK 3 <00000000 00ffff00 000000ff 00808080>] def ";
    const std::string image = "gsave 100 100 translate 400 100 scale << /ImageType 1 /Width 8 /Height 2 /BitsPerComponent 8 "
                              "/Decode [0 255] /ImageMatrix [8 0 0 2 0 0] /DataSource <0001020303020100 0302010000010203> >> "
                              "image grestore ";
    // The inks' DeviceN set first names the duotone's inks.
    const std::string job = pair + "PhotoshopDuotoneColorSpace 1 get setcolorspace PhotoshopDuotoneColorSpace setcolorspace " +
                            image + "showpage";
    const std::string doc = translate(job, "level3");
    const std::string body = pageBody(doc);
    EXPECT_NE(body.find("[/Indexed [/DeviceN [(PANTONE Red) cvn (Black) cvn /None /None /None /None ] /DeviceCMYK"
                        "{6 -2 roll pop pop }] 3 <000000000000ff0000ffff0000ff000000ff808000808080>]\nsetcolorspace\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("[0 255 8]  0 0 8 2 1\n"), std::string::npos) << body;
    xlattest::expectValidDocument(doc);
    xlattest::expectRendersLikeTheJob(job, doc);
    // The ink is still a plate of its own.
    const std::string tiffsep = "/tmp/tulnxlatduotone-" + std::to_string(::getpid());
    std::ofstream(tiffsep + ".ps", std::ios::binary) << doc;
    ASSERT_EQ(std::system(("mkdir -p " + tiffsep + " && gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffsep -r9 -sOutputFile=" +
                           tiffsep + "/p.tif " + tiffsep + ".ps > /dev/null 2>&1 && ls " + tiffsep + " | grep -q 'PANTONE Red'")
                              .c_str()),
              0);
    std::system(("rm -rf " + tiffsep + " " + tiffsep + ".ps").c_str());

    // An alternate of its own colours (RGB ones the inks' tint transform does not give): gs paints those.
    const std::string rgb = "[/Indexed /DeviceRGB 3 <ffffff 0000ff 00ff00 ff0000>]";
    const std::string own = pair + "/PhotoshopDuotoneAltColorSpace " + rgb + " def PhotoshopDuotoneColorSpace 1 get "
                                   "setcolorspace PhotoshopDuotoneColorSpace setcolorspace " + image + "showpage";
    const std::string ownDoc = translate(own, "level3");
    EXPECT_NE(pageBody(ownDoc).find("/None /None /None ] /DeviceRGB{5 -2 roll pop pop }] 3 <"), std::string::npos)
        << pageBody(ownDoc);
    xlattest::expectRendersLikeTheJob(own, ownDoc, rgb + " setcolorspace " + image + "showpage");

    // Without the pair, or with an alternate whose lookup is short, the image keeps its DeviceN space.
    const std::string plain = "[/Indexed [/DeviceN [(PANTONE Red) /Black] /DeviceCMYK {exch 0 exch dup 4 -1 roll}] 3 "
                              "<0000 ff00 00ff 8080>] setcolorspace " + image + "showpage";
    const std::string shortPair = pair + "/PhotoshopDuotoneAltColorSpace [/Indexed /DeviceCMYK 3 <00000000 00ffff00>] def "
                                         "PhotoshopDuotoneColorSpace 1 get setcolorspace PhotoshopDuotoneColorSpace "
                                         "setcolorspace " + image + "showpage";
    for (const std::string& other : {plain, shortPair}) {
        const std::string d = translate(other, "level3");
        EXPECT_EQ(d.find("/None"), std::string::npos) << pageBody(d);
        EXPECT_NE(pageBody(d).find(" tsscs\n"), std::string::npos) << pageBody(d);
        xlattest::expectRendersLikeTheJob(other, d);
    }
}

// The colours of images that are no stencils: a DeviceN image the output
// cannot carry (no DeviceN at level 2 or with ";nodevicen") is converted to
// its process alternate, at level 3 it is written in its own space; an Indexed
// image over a Separation or DeviceN has its base registered. Each
// translation paints as gs paints the job.
TEST(XlatImage, ImageColoursAreRegisteredOrConverted) {
    const std::string deviceN = "[/DeviceN [/Cyan /Gold] /DeviceCMYK {dup 0.3 mul exch 0.8 mul 0}]";
    const std::string job =
        "100 100 translate 200 200 scale " + deviceN + " setcolorspace "
        "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1] /ImageMatrix [2 0 0 2 0 0] "
        "/DataSource <ff00 00ff 8080 ff80> >> image "
        "[/Indexed " + deviceN + " 1 <00ffff00>] setcolorspace 0 1.2 translate "
        "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [2 0 0 1 0 0] "
        "/DataSource <0001> >> image "
        "[/Indexed [/Separation /Gold /DeviceCMYK {dup 0.3 mul exch 0.8 mul 0 3 1 roll 0}] 1 <00ff>] setcolorspace "
        "0 1.2 translate << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [2 0 0 1 0 0] "
        "/DataSource <0001> >> image showpage";
    const struct {
        const char* items;
        bool deviceNKept;
    } cases[] = {{"level3", true}, {"level3;nodevicen", false}, {"level2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        const std::string doc = translate(job, c.items);
        const size_t spaces = doc.find("/Transspaces ");
        ASSERT_NE(spaces, std::string::npos) << doc;
        // The Separation base of the last image is an entry of its own.
        EXPECT_NE(doc.find("[/Separation (Gold) /DeviceCMYK", spaces), std::string::npos) << doc;
        const std::string body = pageBody(doc);
        EXPECT_EQ(doc.find("/DeviceN") != std::string::npos, c.deviceNKept) << doc;
        EXPECT_EQ(body.find("/DeviceCMYK setcolorspace") != std::string::npos, !c.deviceNKept) << body;
        xlattest::expectValidDocument(doc);
        xlattest::expectRendersLikeTheJob(job, doc);
    }
}

}  // namespace
