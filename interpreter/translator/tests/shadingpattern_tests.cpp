// Shading patterns written from the interpreter's shading records: the
// text's keys, the vertex data forms, and gs painting the written pattern
// (with its functions written as Transfunctions entries) as the job's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms.h"
#include "function.h"
#include "xlatfixture.h"
#include "xlatrender.h"
#include "xlatlayers.h"
#include "xlatshading.h"

namespace {

using xlattest::Out;

// The result of one shading written on its own: the writer's return code and the captured text.
// The functions are kept apart from the pattern because the pattern only refers to them by name
// (Transfunctions /FN0 get), so a test that paints it must define them first.
struct Written {
    int error = 0;
    std::string pattern;    // the pattern's text
    std::string functions;  // "/FN0 <<...>>" for each function
};

// Evaluates the shading text to a dictionary, reads it into a record under the identity matrix,
// then writes first the functions and then the pattern, each into a freshly opened output so that
// bytes() holds just that piece. This calls the writers directly, past the record keeping that the
// Patterns tests further down exercise.
Written writeShading(Out& out, const std::string& shading) {
    Written w;
    const VmValue d = out.eval(shading);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    ShadingRecord* s = nullptr;
    EXPECT_EQ(shadingRead(out.ctx(), d, identity, &s), 0) << shading;
    // The EXPECT above doesn't stop the function, so a failed read has to leave here, with the
    // dictionary released and both texts empty.
    if (!s) {
        objRelease(out.ctx(), d);
        return w;
    }
    std::vector<int32_t> indices;
    for (int i = 0; i < s->functionCount; ++i) {
        const FuncRecord* f = funcOf(out.ctx(), s->functions[i]);
        EXPECT_NE(f, nullptr);
        out.open();
        if (f) { EXPECT_EQ(xlatWriteFunction(&out.dev, out.dev.pageFile, f), 0); }
        w.functions += "/FN" + std::to_string(i) + " " + out.bytes();
        // Function i gets index i, the same number used in its /FN name above. The pattern writer
        // builds its "/FN0 get" references from these indices, so the two must agree.
        indices.push_back(i);
    }
    out.open();
    // A box whose maximum lies below its minimum stands for no bounding box; one of the axial
    // cases checks that no /BBox key comes out of it.
    const float none[4] = {0, 0, -1, -1};
    w.error = xlatWriteShadingPattern(&out.dev, out.dev.pageFile, s, none, indices.data());
    w.pattern = out.bytes();
    shadingFree(out.ctx(), s);
    objRelease(out.ctx(), d);
    return w;
}

// Key and value pairs without the enclosing << and >>, so that a test can add further keys before
// it closes the dictionary.
const char* const kAxial = "/ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 10 180 90] "
                           "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";

TEST(XlatShadingPatterns, KeysOfAxialShadings) {
    // Each case adds keys to the axial shading and names one piece of text that must appear and
    // one that must not. Keys the job left out must stay out, rather than being written with their
    // default values. Searching for "/Domain[" is sound although the function has a Domain of its
    // own, because the pattern text holds just a reference to the function.
    const struct {
        const char* extra;
        const char* present;
        const char* absent;
    } cases[] = {
        {"", "/Coords[20 10 180 90]", "/Extend["},
        {"", "<</PatternType 2/Shading<</ShadingType 2\n/ColorSpace /DeviceRGB\n/Function Transfunctions /FN0 get\n",
         "/Domain["},
        {"/Extend [false true]", "/Extend[false true]", "/Domain["},
        {"/Domain [0.25 2] /Extend [true false]", "/Domain[0.25 2]/Extend[true false]", "/BBox"},
        {"/AntiAlias true /Background [0 0.5 1]", "/ShadingType 2/AntiAlias true\n", "/Extend["},
        {"/Background [0 0.5 1]", "/Background[0 0.5 1]\n", "/AntiAlias"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        Out out("xlat;level3");
        const Written w = writeShading(out, std::string("<< ") + kAxial + " " + c.extra + " >>");
        EXPECT_EQ(w.error, 0);
        EXPECT_NE(w.pattern.find(c.present), std::string::npos) << w.pattern;
        EXPECT_EQ(w.pattern.find(c.absent), std::string::npos) << w.pattern;
        // The last seven characters close the shading and the pattern dictionary, then end the
        // entry with the ; shorthand for def and a newline.
        EXPECT_EQ(w.pattern.substr(w.pattern.size() - 7), ">> >>;\n");
    }
}

// Free-form vertex data of 6 bytes a vertex (flag, x, y, RGB), triangles whole.
std::string meshHex(int bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h = "<";
    for (int v = 0; v < bytes / 6; ++v) {
        const int corner = v % 3, tri = v / 3;
        // The corner offsets in x are 0, 30 and 60 % 56 = 4, so x stays at or below 229 and y at
        // or below 97, and neither wraps in its byte. Red and blue do wrap as the triangle number
        // grows. Triangle 1, corner 2 gives x 7 + 4 = 11, y 3 + 10 = 13 and colour 5, 55, 1, which
        // is 000b0d053701 in hex.
        const uint8_t vertex[6] = {0, uint8_t((tri * 7) % 200 + corner * 30 % 56), uint8_t((tri * 3) % 90 + (corner == 2) * 10),
                                   uint8_t(tri * 5), uint8_t(255 - corner * 100), uint8_t(tri)};
        for (uint8_t b : vertex) h += {digits[b >> 4], digits[b & 15]};
    }
    return h + ">";
}

// The Decode ranges 0 to 255 map the 8-bit coordinates onto themselves, so the byte values are the
// positions in points under the identity matrix.
std::string meshShading(int bytes) {
    return "<< /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 "
           "/Decode [0 255 0 255 0 1 0 1 0 1] /DataSource " +
           meshHex(bytes) + " >>";
}

TEST(XlatShadingPatterns, VertexDataInAStringOrAfterTheText) {
    // The two sizes lie on either side of 65535 bytes, the usual limit of a PostScript string. The
    // larger mesh must read its data from currentfile, behind the text; the smaller one must not
    // mention currentfile at all. Both hold with and without binary output.
    for (const char* options : {"xlat;level3", "xlat;level3;binary"}) {
        SCOPED_TRACE(options);
        Out out(options);
        const Written big = writeShading(out, meshShading(70002));
        EXPECT_EQ(big.error, 0);
        EXPECT_NE(big.pattern.find("/BitsPerFlag 8/BitsPerCoordinate 8/BitsPerComponent 8\n/Decode[0 255 0 255 0 1 0 1 0 1]\n"
                                   "/DataSource\ncurrentfile <</Intent 2/Filter["),
                  std::string::npos);
        const Written small = writeShading(out, meshShading(59994));
        EXPECT_EQ(small.error, 0);
        EXPECT_EQ(small.pattern.find("currentfile"), std::string::npos);
    }
}

// Left open on purpose: each use adds its own keys and the closing >>. The tint transform turns
// the inks a b into 0 0 a b, so 0.5 0.125 becomes 0.5 yellow and 0.125 black.
const char* const kTwoInks = "<< /ShadingType 2 /ColorSpace [/DeviceN [/Spot /Other] /DeviceCMYK {0 0 4 2 roll}] "
                             "/Coords [0 0 100 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0 0] /C1 [1 0.5] /N 1 >>";

TEST(XlatShadingPatterns, SpacesOutsideTheDeviceFamiliesAreLimitcheck) {
    // Spaces the options keep out of the output: the interpreter paints them.
    const struct {
        const char* options;
        std::string shading;
    } cases[] = {
        {"xlat;level3;nodevicen", std::string(kTwoInks) + " >>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Out out(c.options);
        const Written w = writeShading(out, c.shading);
        EXPECT_EQ(w.error, E_limitcheck);
        // A refused space must not leave an entry behind in the state's table of spaces either.
        EXPECT_EQ(out.state->spaceCount, 0);
    }
}

// Spot and DeviceN spaces the output carries are named by their Transspaces
// entry, the background in the space's own values (CIE-based ones: the
// job-level pattern tests).
TEST(XlatShadingPatterns, SpotAndDeviceNSpacesAreTransspacesEntries) {
    // The expected text is compared exactly, including the space before the closing bracket in the
    // two-ink background. Every case has an Out of its own, so its space is the first entry, S0,
    // and the count is 1.
    const struct {
        std::string shading;
        const char* text;
    } cases[] = {
        {"<< /ShadingType 2 /ColorSpace [/Separation /Spot /DeviceCMYK {dup dup dup}] /Coords [0 0 100 0] "
         "/Background [0.25] /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>",
         "/ColorSpace Transspaces /S0 get\n/Background[0.25]\n"},
        {std::string(kTwoInks) + " /Background [0.5 0.125] >>", "/ColorSpace Transspaces /S0 get\n/Background[0.5 0.125 ]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Out out("xlat;level3");
        const Written w = writeShading(out, c.shading);
        EXPECT_EQ(w.error, 0);
        EXPECT_NE(w.pattern.find(c.text), std::string::npos) << w.pattern;
        EXPECT_EQ(out.state->spaceCount, 1);
    }
}

// An Indexed space over a device base is written whole, its lookup as data;
// one whose lookup is a procedure stays with the interpreter.
TEST(XlatShadingPatterns, IndexedSpacesOverADeviceBase) {
    // One triangle of 4 bytes a vertex: flag, x, y and a single colour component, since an Indexed
    // colour is one number. Decode therefore has three ranges instead of the five of the RGB
    // meshes.
    const std::string mesh = " /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 255 0 255 0 1] "
                             "/DataSource <0000000000ff00010000ff01> >>";
    Out out("xlat;level3");
    const Written w = writeShading(out, "<< /ShadingType 4 /ColorSpace [/Indexed /DeviceRGB 1 <ff000000ff00>] "
                                        "/Background [1]" + mesh);
    EXPECT_EQ(w.error, 0);
    // The lookup comes out as an ASCII85 string between <~ and ~>. The search for the end starts
    // at the opening, so another string elsewhere in the text can't satisfy it.
    const size_t at = w.pattern.find("/ColorSpace [/Indexed /DeviceRGB 1\n<~");
    ASSERT_NE(at, std::string::npos) << w.pattern;
    EXPECT_NE(w.pattern.find("~>]\n", at), std::string::npos) << w.pattern;
    EXPECT_NE(w.pattern.find("/Background[1]\n"), std::string::npos) << w.pattern;
    EXPECT_NE(w.pattern.find("/Decode[0 255 0 255 0 1]"), std::string::npos) << w.pattern;
    const Written p = writeShading(out, "<< /ShadingType 4 /ColorSpace [/Indexed /DeviceRGB 1 {pop 0 0 0}]" + mesh);
    EXPECT_EQ(p.error, E_limitcheck);
}

// gs paints the written pattern, its functions defined as the procset's
// Transfunctions entries, as it paints the job's pattern.
TEST(XlatShadingPatterns, GsPaintsTheWrittenPatternsAsTheJobs) {
    // These cover function-based, axial, radial and free-form shadings, one function against an
    // array of three, and vertex data as an array, a short string and a long one. The Matrix of
    // the type 1 shading maps its domain 0 to 2 by 0 to 1 onto x 10 to 190 and y 10 to 90, inside
    // the 200 by 100 page.
    const std::vector<std::string> shadings = {
        std::string("<< ") + kAxial + " /Extend [true false] >>",
        "<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [100 50 5 100 50 60] /Extend [true true] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.1] /C1 [0.9] /N 2 >> >>",
        "<< /ShadingType 1 /ColorSpace /DeviceCMYK /Domain [0 2 0 1] /Matrix [90 0 0 80 10 10] "
        "/Function << /FunctionType 0 /Domain [0 2 0 1] /Range [0 1 0 1 0 1 0 1] /Size [2 2] /BitsPerSample 8 "
        "/DataSource <ff000000 00ff0000 0000ff00 000000ff> >> >>",
        "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] /Function [\n"
        "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>\n"
        "<< /FunctionType 2 /Domain [0 1] /C0 [0.5] /C1 [0.5] /N 1 >>] >>",
        "<< /ShadingType 4 /ColorSpace /DeviceRGB /DataSource [0 10 10 1 0 0  0 190 10 0 1 0  0 100 90 0 0 1] >>",
        meshShading(70002),
        meshShading(59994),
    };
    for (const std::string& shading : shadings) {
        SCOPED_TRACE(shading.substr(0, 120));
        for (const char* options : {"xlat;level3", "xlat;level3;binary"}) {
            SCOPED_TRACE(options);
            Out out(options);
            const Written w = writeShading(out, shading);
            ASSERT_EQ(w.error, 0);
            const std::string head = "%!PS\n<< /PageSize [200 100] >> setpagedevice\n";
            const std::string tail = " matrix makepattern setpattern 0 0 200 100 rectfill showpage\n";
            const std::string job = head + "<< /PatternType 2 /Shading " + shading + " >>" + tail;
            // The ending is cut off because the pattern is used here straight from the operand
            // stack, by makepattern, and not stored under a name.
            const std::string pattern = w.pattern.substr(0, w.pattern.size() - 2);  // the record's ";\n"
            const std::string ours = head + "/Transfunctions << " + w.functions + " >> def\n" + pattern + tail;
            const std::vector<xlattest::Raster> a = xlattest::gsRender(job, 72), b = xlattest::gsRender(ours, 72);
            ASSERT_EQ(a.size(), 1u);
            ASSERT_EQ(b.size(), 1u) << ours.substr(0, 600);
            // The two renderings are compared by likeness and not byte for byte. A PSNR of 40 dB
            // corresponds to a root mean square error of 1% of full scale.
            EXPECT_GE(xlattest::psnrBox4(a[0], b[0]), 40.0) << ours.substr(0, 600);
        }
    }
}

// The job's pattern records: a pattern set twice, an equal pattern under
// another id and a different one, as the Transfunctions and Transpatterns
// blocks then hold them.
struct Patterns {
    Out& out;
    std::vector<VmValue> dicts;
    std::vector<ShadingRecord*> shadings;
    explicit Patterns(Out& o) : out(o) {}
    ~Patterns() {
        for (ShadingRecord* s : shadings) shadingFree(out.ctx(), s);
        for (VmValue d : dicts) objRelease(out.ctx(), d);
    }
    // The record index the pattern of the shading (by its id) selects.
    int32_t set(const std::string& shading, int32_t id, int expected = 0) {
        const VmValue d = out.eval(shading);
        // Stored before the read, so the destructor releases the dictionary even when the read
        // fails.
        dicts.push_back(d);
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        ShadingRecord* s = nullptr;
        EXPECT_EQ(shadingRead(out.ctx(), d, identity, &s), 0) << shading;
        // Tells a shading that couldn't be read from an emit call that left the index at its
        // initial -1.
        if (!s) return -2;
        shadings.push_back(s);
        PatternRecord p{};
        p.id = id;
        for (int k = 0; k < 6; ++k) p.matrix[k] = identity[k];
        p.bbox[0] = p.bbox[1] = 0;
        p.bbox[2] = p.bbox[3] = -1;
        p.shading = s;
        int32_t index = -1;
        EXPECT_EQ(xlatEmitShadingPattern(&out.dev, &p, &index), expected);
        return index;
    }
    // With 0 it writes the full blocks, which create both dictionaries even when they are empty.
    // With 1 it writes only what is pending, into dictionaries that exist already, and nothing at
    // all if there is none.
    std::string write(int incremental) {
        out.open();
        EXPECT_EQ(xlatWriteTranspatterns(&out.dev, out.dev.pageFile, incremental), 0);
        return out.bytes();
    }
};

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(XlatShadingPatterns, EqualPatternsShareOneRecord) {
    Out out("xlat;level3");
    Patterns p(out);
    const std::string axial = std::string("<< ") + kAxial + " >>";
    EXPECT_EQ(p.set(axial, 7), 0);
    EXPECT_EQ(p.set(axial, 7), 0);  // the same pattern again: found by its id
    EXPECT_EQ(p.set(axial, 8), 0);  // an equal pattern under another id
    // Id 8 gets a record of its own, but set() still answers 0, the record whose contents it
    // shares. All three selections are counted on that record, and it alone is written.
    EXPECT_EQ(out.state->patternCount, 2);
    EXPECT_EQ(out.state->patterns[0].useCount, 3);
    EXPECT_EQ(out.state->functionCount, 1);  // the equal function of the other dictionary shares the entry
    const std::string header = p.write(0);
    EXPECT_EQ(count(header, "/PatternType"), 1u) << header;
    // The dictionary sizes are the number of records plus 4, as the empty blocks of the next test
    // show: 1 function gives 5 and 2 patterns give 6, although just P0 is written.
    EXPECT_NE(header.find("/Transfunctions 5 ^\n/FN0 <<"), std::string::npos) << header;
    EXPECT_NE(header.find("/Transpatterns 6 ^\n/P0 <</PatternType 2/Shading<<"), std::string::npos) << header;
    EXPECT_NE(header.find(">> >>;\nend\n"), std::string::npos) << header;
    // Nothing pending: the page's incremental call writes nothing.
    EXPECT_EQ(p.write(1), "");
}

TEST(XlatShadingPatterns, TranspatternsBlocksHoldWhatIsPending) {
    Out out("xlat;level3");
    Patterns p(out);
    const std::string header = p.write(0);
    EXPECT_EQ(header, "/Transfunctions 4 ^\nend\n/Transpatterns 4 ^\nend\n");
    EXPECT_EQ(p.write(1), "");
    const std::string grey = "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 100 0] "
                             "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>";
    EXPECT_EQ(p.set(grey, 1), 0);
    const std::string first = p.write(1);
    // rfind with position 0 matches only at the very start, so the function block must come first,
    // ahead of the pattern that looks its function up.
    EXPECT_EQ(first.rfind("Transfunctions begin\n/FN0 <</FunctionType 2/Domain[0 1]\n", 0), 0u) << first;
    EXPECT_NE(first.find(";\nend\nTranspatterns begin\n/P0 <</PatternType 2"), std::string::npos) << first;
    const std::string end = ">> >>;\nend\n";
    EXPECT_TRUE(first.size() > end.size() && first.compare(first.size() - end.size(), end.size(), end) == 0) << first;
    // The same shading again under its id: found, nothing new to write.
    EXPECT_EQ(p.set(grey, 1), 0);
    EXPECT_EQ(p.write(1), "");
    // A second pattern sharing no function writes both blocks again.
    EXPECT_EQ(p.set(std::string("<< ") + kAxial + " >>", 2), 1);
    const std::string second = p.write(1);
    EXPECT_NE(second.find("Transfunctions begin\n/FN1 "), std::string::npos) << second;
    EXPECT_NE(second.find("Transpatterns begin\n/P1 "), std::string::npos) << second;
    EXPECT_EQ(second.find("/P0 "), std::string::npos) << second;
    EXPECT_EQ(second.find("/FN0 "), std::string::npos) << second;
}

TEST(XlatShadingPatterns, AFileOfItsOwnWritesItsPatternsAgain) {
    Out out("xlat;level3");
    Patterns p(out);
    EXPECT_EQ(p.set(std::string("<< ") + kAxial + " >>", 3), 0);
    EXPECT_NE(p.write(1).find("/P0 "), std::string::npos);
    // The reset makes the entries count as unwritten but keeps the records. The pattern isn't
    // pending until it is selected again; it then returns under its old index 0, together with its
    // function.
    xlatResetFileResources(&out.dev);
    EXPECT_EQ(p.write(1), "");  // unused in the new file
    EXPECT_EQ(p.set(std::string("<< ") + kAxial + " >>", 3), 0);
    const std::string again = p.write(1);
    EXPECT_NE(again.find("/FN0 "), std::string::npos) << again;
    EXPECT_NE(again.find("/P0 "), std::string::npos) << again;
}

TEST(XlatShadingPatterns, AFailedPatternLeavesNoRecord) {
    Out out("xlat;level3;nodevicen");
    Patterns p(out);
    // The returned index is of no interest here. What matters is the error code, and that neither
    // a record nor pending text remains afterwards.
    p.set(std::string(kTwoInks) + " >>", 4, E_limitcheck);
    EXPECT_EQ(out.state->patternCount, 0);
    EXPECT_EQ(p.write(1), "");
}

// gs paints a pattern selected from the written blocks as the job's own.
TEST(XlatShadingPatterns, GsPaintsPatternsFromTheWrittenBlocks) {
    Out out("xlat;level3");
    Patterns p(out);
    const std::string radial = "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [100 50 5 100 50 60] /Extend [true true] "
                               "/Function [<< /FunctionType 2 /Domain [0 1] /C0 [0.1] /C1 [0.9] /N 2 >> "
                               "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> "
                               "<< /FunctionType 2 /Domain [0 1] /C0 [0.3] /C1 [0.6] /N 1 >>] >>";
    // The axial pattern is set first only to take P0 and the first function entry. The radial one
    // then has a nonzero index and functions that don't start at FN0, so a mix-up in the numbering
    // would show in the colours.
    EXPECT_EQ(p.set(std::string("<< ") + kAxial + " >>", 1), 0);
    EXPECT_EQ(p.set(radial, 2), 1);
    const std::string blocks = p.write(0);
    const std::string head = "%!PS\n<< /PageSize [200 100] >> setpagedevice\n";
    const std::string job = head + "<< /PatternType 2 /Shading " + radial +
                            " >> matrix makepattern setpattern 0 0 200 100 rectfill showpage\n";
    // The shorthand the blocks rely on: ; is def, ~ is exch def, and ^ creates a dictionary.
    // "/Transpatterns 6 ^" makes a dictionary of size 6, defines it under that name and leaves it
    // open on the dictionary stack until the block's end.
    const std::string ours = head + "/_ /dup load def /; /def load def /~ {exch def} def /^ {dict _ 3 -1 roll ~ begin} def\n" +
                             blocks + "Transpatterns /P1 get matrix makepattern setpattern 0 0 200 100 rectfill showpage\n";
    const std::vector<xlattest::Raster> a = xlattest::gsRender(job, 72), b = xlattest::gsRender(ours, 72);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u) << ours.substr(0, 800);
    EXPECT_GE(xlattest::psnrBox4(a[0], b[0]), 40.0) << ours.substr(0, 800);
}

}  // namespace
