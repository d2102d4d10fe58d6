// The OPI comment values and comment lines, written through a translator
// device of a real job: what reaches the page body, the operands left, and
// values that are hostile (nested a million deep, arrays inside themselves).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "xlatcolorants.h"
#include "xlatjobfixture.h"

using xlattest::Direct;

namespace {

// The page body's text after the first occurrence of the marker line.
std::string after(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    return at == std::string::npos ? "<no marker>" : text.substr(at + marker.size());
}

// Runs the code on a page after a marker comment, ends the page and the
// device; the document's text after the marker (the requests' text goes
// through the page recorder, in its place among the page's marks).
std::string written(Direct& d, const std::string& code) {
    d.run("mark (begin) tulnemitascomment " + code);
    const std::string error = d.error;
    d.run("showpage << /OutputDevice (xlat;filename=%ram%next.ps;temp=%ram%n) >> setpagedevice");
    d.error = error;
    return after(d.ramFile("%ram%out.ps"), "%%begin\n");
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(OpiValues, CommentLinesOfEachKind) {
    struct Case {
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"mark (EndObject) tulnemitascomment", "%%EndObject\n"},
        {"mark (BeginOPI: 2.0) tulnemitascomment", "%%BeginOPI: 2.0\n"},
        {"mark [1 2.5 /N (s) true false] /Key tulnemitopi2comment", "%%Key: 1 2.5 N (s) true false\n"},
        {"mark (file.tif) /ImageFileName tulnemitopi2comment", "%%ImageFileName: (file.tif)\n"},
        {"mark /file.tif /ALDImageFileName tulnemitopicomment", "%ALDImageFileName: file.tif\n"},
        {"mark [0 0 10 20] /ALDImageCropRect tulnemitopicomment", "%ALDImageCropRect: 0 0 10 20\n"},
        // Reals take four significant digits, large ones in exponent form; integral reals read as integers.
        {"mark [3.14159 123456.7 2.0 0.5 -1.25e-7] /R tulnemitopi2comment", "%%R: 3.142 1.235e+05 2 0.5 -1.25e-07\n"},
        // Nested arrays are written element by element; other values write nothing.
        {"mark [1 [2 [3]] 4] /N tulnemitopi2comment", "%%N: 1 2 3 4\n"},
        {"mark [1 null 2] /V tulnemitopi2comment", "%%V: 1  2\n"},
        {"mark 3 2 1 (extra) /K tulnemitopi2comment count", "%%K: (extra)\n"},
    };
    for (const Case& k : cases) {
        Direct d("xlat;opi");
        const std::string text = written(d, k.code);
        EXPECT_TRUE(startsWith(text, k.text)) << k.code << "\n" << text;
        EXPECT_EQ(d.error, "") << k.code;
        EXPECT_EQ(d.stack("count"), "0") << k.code;
    }
}

TEST(OpiValues, WithoutOpiTheRequestsOnlyClearToTheMark) {
    const char* codes[] = {
        "1 mark (EndObject) tulnemitascomment",
        "1 mark [1 2] /Key tulnemitopi2comment",
        "1 mark (f) /ALDImageFileName tulnemitopicomment",
        "1 mark 5 tulnemitascomment",
        "1 mark 5 6 tulnemitopicomment",
        "1 tulnflushoutput",
    };
    for (const char* code : codes) {
        Direct d("xlat");
        EXPECT_EQ(d.stack(code), "1") << code;
        EXPECT_EQ(d.error, "") << code;
        const std::string doc = written(d, "");
        EXPECT_EQ(doc, "<no marker>") << code;
        for (const char* word : {"EndObject", "Key", "ALDImageFileName"})
            EXPECT_EQ(d.ramFile("%ram%out.ps").find(word), std::string::npos) << code << " " << word;
    }
}

TEST(OpiValues, WrongOperandsAreErrorsAfterTheMarkIsCleared) {
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"mark 5 tulnemitascomment", "typecheck"},
        {"mark [1] (Key) tulnemitopi2comment", "typecheck"},
        {"mark [1] 7 tulnemitopicomment", "typecheck"},
    };
    for (const Case& k : cases) {
        Direct d("xlat;opi");
        const std::string text = written(d, k.code);
        EXPECT_EQ(d.error, k.error) << k.code;
        // Nothing was written: the page is the one an empty request leaves.
        Direct plain("xlat;opi");
        EXPECT_EQ(text, written(plain, "")) << k.code;
        // Under stopped: the error name, and nothing of the operands down to the mark.
        Direct s("xlat;opi");
        EXPECT_EQ(s.stack(std::string("1 { ") + k.code + " } stopped $error /errorname get"), "1 true /typecheck")
            << k.code;
    }
    Direct d("xlat;opi");
    d.run("clear tulnemitascomment");
    EXPECT_EQ(d.error, "stackunderflow");
}

TEST(OpiValues, LongArraysContinueOnPlusLines) {
    Direct d("xlat;opi");
    std::string names;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        std::string n = "LongInkNameNumber_" + std::to_string(i) + "_abcdefghij";
        expected.push_back(n);
        names += "/" + n + " ";
    }
    const std::string all = written(d, "mark [" + names + "] /ImageInks tulnemitopi2comment");
    EXPECT_EQ(d.error, "");
    // The comment's lines: the first and its continuations.
    std::istringstream lines(all);
    std::string line;
    std::vector<std::string> seen;
    int count = 0;
    while (std::getline(lines, line) && (count == 0 || startsWith(line, "%%+ "))) {
        ASSERT_EQ(line.rfind(count == 0 ? "%%ImageInks: " : "%%+ ", 0), 0u) << line;
        EXPECT_LE(line.size(), 150u + 40u) << line;
        std::istringstream words(line.substr(count == 0 ? 13 : 4));
        for (std::string w; words >> w;) seen.push_back(w);
        ++count;
    }
    EXPECT_GE(count, 8) << all;
    EXPECT_EQ(seen, expected) << all;
}

TEST(OpiValues, HostileNestingIsWrittenWithoutRecursion) {
    Direct d("xlat;opi");
    // A million arrays deep: written (or VMerror), never a crash.
    const std::string deep = written(d, "mark [7] 1000000 {1 array astore} repeat /Deep tulnemitopi2comment");
    if (d.error.empty()) {
        EXPECT_TRUE(startsWith(deep, "%%Deep: 7\n")) << deep.substr(0, 200);
    } else {
        EXPECT_EQ(d.error, "VMerror");
    }
    EXPECT_EQ(d.stack("count"), "0");
    // An array inside itself ends where it meets itself again.
    Direct c("xlat;opi");
    const std::string cyclic = written(c, "/a 3 array def a 0 1 put a 1 a put a 2 2 put mark a /Cyc tulnemitopi2comment");
    EXPECT_EQ(c.error, "");
    EXPECT_TRUE(startsWith(cyclic, "%%Cyc: 1  2\n")) << cyclic.substr(0, 200);
}

}  // namespace


namespace {

TEST(CustomColour, TheRequestNotesTheTranslatorsColorantTable) {
    Direct d("xlat");
    EXPECT_EQ(d.stack("/Spot [0 0 0 1] tulndefinecustomcolor (Other) [0.5 0 0 0] tulndefinecustomcolor count"), "0");
    EXPECT_EQ(d.error, "");
    XlatDevice* dev = d.dev();
    ASSERT_EQ(dev->colorantCount, 2);
    uint16_t v[4];
    ASSERT_EQ(colorantTableGet(d.ctx(), dev->colorants, dev->colorantCount, nameFromCString(d.ctx(), "Spot"), v), 0);
    EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{65534, 65534, 65534, 0}));
    // A second definition of a name replaces its values; bad operands leave the table alone.
    EXPECT_EQ(d.stack("/Spot [1 0 0 0] tulndefinecustomcolor count"), "0");
    ASSERT_EQ(colorantTableGet(d.ctx(), dev->colorants, dev->colorantCount, nameFromCString(d.ctx(), "Spot"), v), 0);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(dev->colorantCount, 2);
    d.run("/Bad [0 0 0] tulndefinecustomcolor");
    EXPECT_EQ(d.error, "typecheck");
    d.run("/Bad [0 0 0 7] tulndefinecustomcolor");
    EXPECT_EQ(d.error, "rangecheck");
    EXPECT_EQ(dev->colorantCount, 2);
}

}  // namespace
