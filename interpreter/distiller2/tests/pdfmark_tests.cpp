// pdfmarks through the layer's "pdfmark" operator: dispatch, warnings,
// marked content with its balance at the page end, document information and
// crop boxes, read back from the page content, the messages and the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "domadapter.h"
#include "layerjob.h"
#include "pdfcheck.h"

namespace {

using disttest::FormJob;
using painttest::Paint;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// qpdf checks the file without an error (it is written under /tmp for that and removed).
void expectQpdfPasses(const std::string& pdf, const std::string& stem) {
    const std::string path = "/tmp/" + stem + "-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
    std::remove(path.c_str());
}

TEST(DistPdfmark, DispatchAndMarkedContent) {
    struct Case {
        const char* code;
        const char* error;
        const char* messages;  // a piece the messages hold ("" none at all)
        const char* content;   // a piece the page content holds, or "-" for no content stream
        size_t emcs;
    };
    const Case cases[] = {
        {"1 2 [ /a 3 /Foo pdfmark", "", "%%[ Warning: /Foo pdfmark ignored: Unknown ]%%\n", "-", 0},
        {"/Foo pdfmark", "unmatchedmark", "", "-", 0},
        {"[ 1 pdfmark", "typecheck", "", "-", 0},
        // Before any content: BMC opens nothing, EMC is ignored silently.
        {"[ /T /BMC pdfmark [ /EMC pdfmark", "", "", "-", 0},
        {"0 0 1 1 rectfill [ /EMC pdfmark", "", "ignoring EMC without balancing (St)BMC/(St)BDC", "f", 0},
        {"0 0 1 1 rectfill [ /T /BMC pdfmark 0 0 2 2 rectfill [ /EMC pdfmark", "", "", "/T BMC\n", 1},
        {"0 0 1 1 rectfill [ /T /MP pdfmark", "", "", "/T MP", 0},
        {"0 0 1 1 rectfill [ /T << /A 1 >> /DP pdfmark", "", "", "/T <</A 1>>DP", 0},
        // The page ends with both open: each gets its EMC.
        {"0 0 1 1 rectfill [ /A /BMC pdfmark [ /B /BMC pdfmark", "", "", "/B BMC", 2},
        {"0 0 1 1 rectfill [ /A /StBMC pdfmark [ /EMC pdfmark", "", "/StBMC pdfmark ignored: Not implemented ]%%", "f", 0},
        {"0 0 1 1 rectfill [ /A /B /BMC pdfmark", "rangecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ /A /BMC 3 pdfmark", "typecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ 5 /BMC pdfmark", "typecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ /T 5 /BDC pdfmark", "typecheck", "", "f", 0},
        {"0 0 1 1 rectfill [ /T {a b} /BDC pdfmark", "rangecheck", "", "f", 0},
        // Page-level marks are dropped inside an embedded page.
        {"systemdict /TarvikDict get /PageDepth 1 put [ /Metadata pdfmark", "", "", "-", 0},
        {"[ /Metadata pdfmark", "", "", "-", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        EXPECT_EQ(j.err(k.code), k.error);
        const std::string messages = j.job.job().messages;
        if (*k.messages) {
            EXPECT_TRUE(has(messages, k.messages)) << messages;
            EXPECT_EQ(Paint::count(messages, "%%[ Warning:"), 1u) << "one warning: " << messages;
        } else if (!*k.error) {
            EXPECT_EQ(messages, "");
        }
        if (std::string(k.code).rfind("1 2 ", 0) == 0) {
            EXPECT_EQ(j.job.job().stack(), "1 2") << "the operands below the mark stay";
        }
        j.job.job().clearStack();
        j.run("systemdict /TarvikDict get /PageDepth 0 put");
        ASSERT_EQ(j.err("lshowpage"), "");
        const std::string pdf = j.output();
        if (std::string(k.content) == "-") {
            EXPECT_FALSE(has(pdf, "BMC")) << pdf;
            continue;
        }
        EXPECT_TRUE(has(pdf, k.content)) << pdf;
        EXPECT_EQ(Paint::count(pdf, "EMC\n"), k.emcs) << pdf;
    }
}

TEST(DistPdfmark, NamedObjectsShareOnePropertyName) {
    FormJob j;
    ASSERT_EQ(j.err("0 0 1 1 rectfill [ /T {p1} /BDC pdfmark [ /EMC pdfmark [ /T {p1} /BDC pdfmark [ /EMC pdfmark "
                    "[ /T {p2} /BDC pdfmark [ /EMC pdfmark [ /T << /X {p1} >> /BDC pdfmark [ /EMC pdfmark"),
              "");
    const std::string text = j.pageText();
    EXPECT_EQ(Paint::count(text, "/T /MC0 BDC\n"), 2u) << text;
    EXPECT_EQ(Paint::count(text, "/T /MC1 BDC\n"), 1u) << text;
    EXPECT_EQ(Paint::count(text, "/T /MC2 BDC\n"), 1u) << "a dictionary naming an object is an object: " << text;
    EXPECT_EQ(Paint::count(text, "EMC"), 4u) << text;
}

// A dictionary is a DOCINFO value only while an SDK page is painted.
TEST(DistPdfmark, DocumentInformationDictionariesUnderTheAdapter) {
    const char* mark = "[ /Title (t) /Extra << /K (v) >> /DOCINFO pdfmark";
    {
        FormJob j;
        EXPECT_EQ(j.err(mark), "typecheck");
        EXPECT_EQ(j.state.pages.docInfo, nullptr);
    }
    FormJob j;
    ASSERT_EQ(KPL::domMakeAdapterState(j.ctx(), 0), 0);
    EXPECT_EQ(j.err(mark), "");
    KPL::domFreeAdapterState(j.ctx());
    ASSERT_NE(j.state.pages.docInfo, nullptr);
    const VmValue extra = dictGet(j.ctx(), j.state.pages.docInfo, j.name("Extra"));
    ASSERT_TRUE(vmIsType(extra, VT_DICT));
    EXPECT_TRUE(vmObj(extra)->attrs & A_GLOBAL) << "a copy the job keeps";
    EXPECT_TRUE(vmIsType(dictGet(j.ctx(), vmDictOf(extra), j.name("K")), VT_STRING));
}

TEST(DistPdfmark, DocumentInformationAndCropBoxes) {
    FormJob j;
    j.state.pages.size[1] = 200;
    ASSERT_EQ(j.err("[ /Title (One) /Author (Me) /DOCINFO pdfmark [ /Title (Two) /DOCINFO pdfmark "
                    "[ /CropBox [0 0 150 120] /PAGES pdfmark 0 0 10 10 rectfill lshowpage "
                    "[ /CropBox [10 10 90 90] /PAGE pdfmark 0 0 10 10 rectfill lshowpage "
                    "0 0 10 10 rectfill lshowpage"),
              "");
    EXPECT_EQ(j.err("[ /CropBox [0 0 1] /PAGE pdfmark"), "typecheck");
    EXPECT_EQ(j.err("[ /PAGES pdfmark"), "rangecheck");
    EXPECT_EQ(j.err("[ /Title 5 /DOCINFO pdfmark"), "");  // a second DOCINFO is not looked at
    EXPECT_EQ(j.job.job().messages, "") << "nor does it say anything";
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/distpdfmark-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    EXPECT_EQ(disttest::runTool("pdfinfo -box -f 1 -l 3 " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "Title:           One")) << log;
    EXPECT_TRUE(has(log, "Author:          Me")) << log;
    EXPECT_EQ(Paint::count(log, "CropBox:       0.00     0.00   150.00   120.00"), 2u) << log;
    EXPECT_EQ(Paint::count(log, "CropBox:      10.00    10.00    90.00    90.00"), 1u) << log;
    std::remove((base + ".pdf").c_str());
}

}  // namespace

namespace {

using disttest::FormJob;
using painttest::Paint;

TEST(DistPageLabels, NumberingReadFromTheLabelsEnd) {
    struct Case {
        const char* label;
        int32_t prefix;
        int32_t style;
        int64_t number;
    };
    const Case cases[] = {
        {"1", 0, 1, 1},          {"A-12", 2, 1, 12},    {"iv", 0, 3, 4},         {"xi", 0, 3, 11},
        {"MCMXCIV", 0, 2, 1994}, {"p. ix", 3, 3, 9},    {"B", 0, 4, 2},          {"z", 0, 5, 26},
        {"AA", 0, 4, 27},        {"ccc", 0, 3, 300},    {"zzz", 0, 5, 78},       {"Index", 5, 0, 0},
        // A run without a value is no run: the whole label is the prefix.
        {"Cover", 5, 0, 0},      {"99999999999", 11, 0, 0}, {"2147483647", 0, 1, 2147483647},
        {"", 0, 0, 0},           {"A-", 2, 0, 0},       {"x7", 1, 1, 7},         {"Xi", 1, 3, 1},
        // Only CD, CM, XL, XC, IV and IX subtract; any other pair adds.
        {"CD", 0, 2, 400},       {"xc", 0, 3, 90},      {"IC", 0, 2, 101},       {"vx", 0, 3, 15},
        {"DM", 0, 2, 1500},      {"lc", 0, 3, 150},     {"XM", 0, 2, 1010},      {"MMXXIV", 0, 2, 2024},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        int32_t prefix = -1, style = -1;
        int64_t number = -1;
        ASSERT_EQ(distLabelNumbering(k.label, int32_t(std::strlen(k.label)), &prefix, &style, &number), 0);
        EXPECT_EQ(prefix, k.prefix);
        EXPECT_EQ(style, k.style);
        EXPECT_EQ(number, k.number);
    }
}

// The Nums array of the written PageLabels tree, each label dictionary's entries in key order.
std::string labelNums(const std::string& pdf) {
    const size_t at = pdf.find("/Nums[");
    if (at == std::string::npos) return "<none>";
    const std::string nums = pdf.substr(at + 6, pdf.find("]", at) - at - 6);
    std::string out;
    for (size_t i = 0; i < nums.size();) {
        const size_t open = nums.find("<<", i);
        if (open == std::string::npos) break;
        const size_t close = nums.find(">>", open);
        out += nums.substr(i, open - i) + "<<";
        // Entries: a key name, then a name, a string or a number.
        std::vector<std::string> entries;
        const std::string body = nums.substr(open + 2, close - open - 2);
        for (size_t k = 0; k < body.size();) {
            size_t v = body.find_first_of("/( ", k + 1);
            size_t end = v;
            if (v != std::string::npos && body[v] == '(') end = body.find(')', v) + 1;
            else if (v != std::string::npos) end = body.find_first_of("/", v + 1);
            if (end == std::string::npos) end = body.size();
            entries.push_back(body.substr(k, end - k));
            k = end;
        }
        std::sort(entries.begin(), entries.end());
        for (const std::string& e : entries) out += e;
        out += ">>";
        i = close + 2;
    }
    return out;
}

TEST(DistPageLabels, RangesOfTheLabelsOfAJob) {
    struct Case {
        std::vector<const char*> labels;  // one a page; null: no PAGELABEL on that page
        const char* nums;
    };
    const Case cases[] = {
        {{"1", "2", "3"}, "0<</S/D>>"},
        {{"A-1", "A-2", "B-1"}, "0<</P(A-)/S/D>> 2<</P(B-)/S/D>>"},
        {{"iv", "v", "vi"}, "0<</S/r/St 4>>"},
        {{"x", "xi"}, "0<</S/r/St 10>>"},
        {{nullptr, nullptr}, "<none>"},
        {{nullptr, nullptr, "1", "2"}, "0<</S/D>> 2<</S/D>>"},
        {{"\"Preface\"", "1"}, "0<</P(Preface)>> 1<</S/D>>"},
        {{nullptr, nullptr, nullptr, nullptr, "?"}, "0<</S/D>> 4<</S/D/St 5>>"},
        {{"99999999999"}, "0<</P(99999999999)>>"},
        {{"Z", "AA", "BB"}, "0<</S/A/St 26>>"},
        {{"A", "AB"}, "0<</S/A>> 1<</P(AB)>>"},
        {{"Cover", "1"}, "0<</P(Cover)>> 1<</S/D>>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.nums);
        FormJob j;
        std::string job;
        for (const char* l : k.labels) {
            if (l) job += std::string("[ /Label (") + l + ") /PAGELABEL pdfmark ";
            job += "0 0 1 1 rectfill lshowpage ";
        }
        ASSERT_EQ(j.err(job + "lendjob"), "");
        const std::string pdf = j.file();
        EXPECT_EQ(labelNums(pdf), k.nums);
        expectQpdfPasses(pdf, "distlabels");
    }
}

TEST(DistPageLabels, RefusedOperands) {
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"[ /Label /PAGELABEL pdfmark", "rangecheck"},
        {"[ /Label 5 /PAGELABEL pdfmark", "typecheck"},
        {"[ (Label) (x) /PAGELABEL pdfmark", "typecheck"},
        {"[ /Title (x) /PAGELABEL pdfmark", "rangecheck"},
        {"[ /Label (1) /PlateColor (Cyan) /PAGELABEL pdfmark", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        EXPECT_EQ(j.err(k.code), k.error);
        EXPECT_EQ(j.state.labels != nullptr, *k.error == 0);
    }
}

}  // namespace

namespace {

using disttest::FormJob;
using painttest::Paint;

// The stream of the form XObject numbered n in the file.
std::string formStream(const std::string& pdf, int n) {
    const std::string name = "/Name/Fm" + std::to_string(n);
    const size_t at = pdf.find(name);
    if (at == std::string::npos) return "<none>";
    const size_t s = pdf.find("stream\n", at), end = pdf.find("endstream", s);
    return pdf.substr(s + 7, end - s - 7);
}

TEST(DistPictures, LevelsAndTheirUses) {
    struct Case {
        const char* code;
        const char* page;    // pieces of the page content, "|" between them, in order
        const char* absent;  // a piece the page content must not hold
        const char* outer;   // a piece of picture Fm0's stream, or ""
        size_t outerDos;     // "/Fm1 Do" in picture Fm0
    };
    const Case cases[] = {
        // At page level a picture writes a form and nothing in the page.
        {"[ /_objdef {p} /BBox [0 0 50 50] /BP pdfmark 0 0 10 10 rectfill [ /EP pdfmark 20 20 5 5 rectfill", "re", "Do",
         "0 0 10 10 re", 0},
        {"[ /_objdef {p} /BBox [0 0 50 50] /BP pdfmark 0 0 10 10 rectfill [ /EP pdfmark [ {p} /SP pdfmark", "/Fm0 Do",
         "q\n", "", 0},
        {"[ /_objdef {p} /BBox [0 0 50 50] /BP pdfmark 0 0 10 10 rectfill [ /EP pdfmark "
         "gsave 100 50 translate [ {p} /SP pdfmark grestore",
         "q\n|cm\n|/Fm0 Do\n|Q", "", "", 0},
        // Nested: the inner picture is drawn in the outer one, once.
        {"[ /_objdef {o} /BBox [0 0 100 100] /BP pdfmark 0 0 10 10 rectfill "
         "[ /_objdef {i} /BBox [0 0 50 50] /BP pdfmark 5 5 5 5 rectfill [ /EP pdfmark 30 30 5 5 rectfill [ /EP pdfmark",
         "", "Do", "/Fm1 Do", 1},
        // An SP right after the inner EP takes the automatic use's place.
        {"[ /_objdef {o} /BBox [0 0 100 100] /BP pdfmark 0 0 10 10 rectfill "
         "[ /_objdef {i} /BBox [0 0 50 50] /BP pdfmark 5 5 5 5 rectfill [ /EP pdfmark "
         "gsave 40 0 translate [ {i} /SP pdfmark grestore [ /EP pdfmark",
         "", "Do", "cm\n", 1},
        // EP without BP changes nothing; SP of what is no picture.
        {"0 0 1 1 rectfill [ /EP pdfmark", "f", "Do", "", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        ASSERT_EQ(j.err(k.code), "");
        ASSERT_EQ(j.layer, [&] {
            DistContent* now = nullptr;
            devControl(j.ctx(), 0x13805, &now, sizeof now);
            return now;
        }()) << "the page's content is back";
        const std::string text = j.pageText();
        size_t from = 0;
        std::string pieces = k.page;
        for (size_t cut; !pieces.empty(); pieces = cut == std::string::npos ? "" : pieces.substr(cut + 1)) {
            cut = pieces.find('|');
            const std::string piece = pieces.substr(0, cut);
            const size_t at = text.find(piece, from);
            EXPECT_NE(at, std::string::npos) << piece << " in " << text;
            if (at != std::string::npos) from = at + piece.size();
        }
        if (*k.absent) { EXPECT_FALSE(has(text, k.absent)) << text; }
        const std::string pdf = j.output();
        if (*k.outer) { EXPECT_TRUE(has(formStream(pdf, 0), k.outer)) << formStream(pdf, 0); }
        EXPECT_EQ(Paint::count(formStream(pdf, 0), "/Fm1 Do"), k.outerDos) << formStream(pdf, 0);
    }
}

// A picture whose mark gives no box (one without a name, most often) gets the page's in the
// user space it is begun in: a form must have one. A box the mark gives stays.
TEST(DistPictures, APictureWithoutABoxGetsThePages) {
    const struct {
        const char* code;
        const char* box;
    } cases[] = {
        {"[ /BP pdfmark 0 0 10 10 rectfill [ /EP pdfmark", "0 0 200 200"},
        {"gsave 10 20 translate 2 2 scale [ /BP pdfmark 0 0 10 10 rectfill [ /EP pdfmark grestore", "-5 -10 95 90"},
        {"[ /BBox [1 2 30 40] /BP pdfmark 0 0 10 10 rectfill [ /EP pdfmark", "1 2 30 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        FormJob j;
        ASSERT_EQ(j.err(c.code), "");
        const std::string pdf = j.output();
        const size_t name = pdf.find("/Name/Fm0");
        ASSERT_NE(name, std::string::npos) << pdf;
        const size_t begin = pdf.rfind(" obj", name), end = pdf.find("stream\n", name);
        const std::string dict = pdf.substr(begin, end - begin);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dict, m, std::regex("/BBox ?\\[([-0-9. ]+)\\]"))) << dict;
        EXPECT_EQ(m[1].str(), c.box) << dict;
    }
}

// Found by fuzzing, each with the job not ended (the fixture frees the
// document, then the layer closes; it counts the blocks left): a picture level
// left open freed its form's stream a second time at the layer's close, and
// the document information kept the job's own strings, which a save left
// open held after the job.
TEST(DistPictures, WhatAJobLeavesOpenGoesWithIt) {
    for (const char* code : {"[ /BP pdfmark", "[ /_objdef {p} /BBox [0 0 50 50] /BP pdfmark 0 0 10 10 rectfill",
                             "[ /BBox [0 0 9 9] /BP pdfmark [ /BBox [0 0 5 5] /BP pdfmark 1 1 2 2 rectfill",
                             "[ /Title (x) /DOCINFO pdfmark save", "[ /Title (x) /Author /Me /DOCINFO pdfmark save pop"}) {
        SCOPED_TRACE(code);
        FormJob j;
        EXPECT_EQ(j.err(code), "");
    }
}

TEST(DistPictures, RefusedOperands) {
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"[ {p} /SP pdfmark", "undefined"},
        {"[ {p} 1 /SP pdfmark", "rangecheck"},
        {"[ /p /SP pdfmark", "typecheck"},
        {"[ /BBox /BP pdfmark", "unmatchedmark"},
        {"/F load begin end [ /_objdef {q} /BBox [0 0 9 9] /BP pdfmark [ /EP pdfmark [ {q} /SP pdfmark", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        EXPECT_EQ(j.err(k.code), k.error);
    }
}

TEST(DistPictures, DeepNestingAndAJobRenderLikeTheSource) {
    FormJob j;
    // Levels left open end with the page.
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "[ /BBox [0 0 200 200] /BP pdfmark 1 1 translate ";
    ASSERT_EQ(j.err(deep + "0 0 5 5 rectfill lshowpage"), "");
    EXPECT_EQ(j.forms(), 40);
    const std::string page =
        "[ /_objdef {star} /BBox [0 0 60 60] /BP pdfmark 0.3 setgray 0 0 moveto 60 30 lineto 0 60 lineto fill "
        "[ /_objdef {dot} /BBox [0 0 20 20] /BP pdfmark 0.7 setgray 0 0 20 20 rectfill [ /EP pdfmark [ /EP pdfmark "
        "gsave 20 20 translate [ {star} /SP pdfmark grestore gsave 120 100 translate 30 rotate [ {star} /SP pdfmark "
        "grestore gsave 150 20 translate [ {dot} /SP pdfmark grestore";
    const std::string drawn =
        "0.3 setgray 20 20 translate 0 0 moveto 60 30 lineto 0 60 lineto fill 0.7 setgray 0 0 20 20 rectfill "
        "initgraphics 120 100 translate 30 rotate 0.3 setgray 0 0 moveto 60 30 lineto 0 60 lineto fill 0.7 setgray "
        "0 0 20 20 rectfill initgraphics 150 20 translate 0.7 setgray 0 0 20 20 rectfill";
    ASSERT_EQ(j.err("initgraphics " + page + " lshowpage lendjob"), "");
    const std::string base = "/tmp/distpictures-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary)
        << "%!PS\n<< /PageSize [200 200] >> setpagedevice\n0 0 5 5 rectfill showpage\n" + drawn + " showpage\n";
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 2, 30.0);
}

}  // namespace

namespace {

using disttest::FormJob;
using painttest::Paint;

TEST(DistPdfmark, SetTransparencyWithItsDefaults) {
    struct Case {
        const char* code;
        bool allowed;
        const char* error;
        const char* entries;  // key=value of the pending dictionary, in the order of the six keys
    };
    const Case cases[] = {
        {"[ /ca 0.5 /SetTransparency pdfmark", true, "", "CA=1 ca=0.5 BM=Normal AIS=false TK=true SMask=None"},
        {"[ /BM /Multiply /CA 0.25 /Other 3 /SetTransparency pdfmark", true, "",
         "CA=0.25 ca=1 BM=Multiply AIS=false TK=true SMask=None"},
        {"[ /Other 3 /SetTransparency pdfmark", true, "", ""},
        {"[ /ca 0.5 /SetTransparency pdfmark", false, "undefined", ""},
        {"[ /ca /SetTransparency pdfmark", true, "unmatchedmark", "<none>"},
        {"[ 5 0.5 /ca 0.5 /SetTransparency pdfmark", true, "typecheck", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        if (k.allowed) j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
        EXPECT_EQ(j.err(k.code), k.error);
        std::string entries;
        if (!j.layer->extraGState) {
            entries = "<none>";
        } else {
            for (const char* key : {"CA", "ca", "BM", "AIS", "TK", "SMask"}) {
                const VmValue v = dictGet(j.ctx(), j.layer->extraGState, j.name(key));
                if (v == VM_EMPTY) continue;
                if (!entries.empty()) entries += " ";
                entries += std::string(key) + "=";
                if (vmIsName(vmLiteral(v))) entries += std::string(nameText(vmLiteral(v)), nameLength(vmLiteral(v)));
                else if (vmIsBool(v)) entries += v == VM_TRUE ? "true" : "false";
                else if (vmIsInt(v)) entries += std::to_string(vmIntOf(v));
                else if (vmIsReal(v)) entries += (vmRealOf(v)->f == 0.5f ? "0.5" : vmRealOf(v)->f == 0.25f ? "0.25" : "?");
            }
        }
        EXPECT_EQ(entries, k.entries);
    }
    // The content that follows is painted under it.
    FormJob j;
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
    ASSERT_EQ(j.err("[ /ca 0.5 /SetTransparency pdfmark 0 0 10 10 rectfill lshowpage lendjob"), "");
    const std::string pdf = j.file();
    EXPECT_TRUE(has(pdf, "/ca 0.5")) << pdf;
}

// A soft mask whose group G names a form: the form is marked as used for a soft mask in the form list
// of the nearest content (this one or an enclosing picture) that lists it, that is, whose stream
// places it; a form nobody lists, or a G that is no form, marks nothing and is no error.
TEST(DistPdfmark, ASoftMaskMarksItsFormWhereItIsListed) {
    const std::string picture = "[ /_objdef {p} /BBox [0 0 100 100] /BP pdfmark 0 0 50 50 rectfill [ /EP pdfmark ";
    const std::string mask = "[ /SMask << /S /Luminosity /G {p} >> /SetTransparency pdfmark ";
    const struct {
        const char* name;
        std::string code;
        const char* page;   // the page's list: "Fm<n>" a form, "*" after it when marked
        const char* level;  // the open picture's list, or null when none is open
    } cases[] = {
        {"placed on the page", picture + "[ {p} /SP pdfmark " + mask, "Fm0*", nullptr},
        {"not placed anywhere", picture + mask, "", nullptr},
        {"no mask", picture + "[ {p} /SP pdfmark [ /ca 0.5 /SetTransparency pdfmark", "Fm0", nullptr},
        {"G no form", picture + "[ {p} /SP pdfmark [ /_objdef {s} /type /stream /OBJ pdfmark "
                                "[ /SMask << /S /Luminosity /G {s} >> /SetTransparency pdfmark ",
         "Fm0", nullptr},
        // Inside a picture that places it, the picture's list is the nearest; the page's stays.
        {"placed by the enclosing picture", picture + "[ {p} /SP pdfmark [ /_objdef {o} /BBox [0 0 100 100] /BP pdfmark "
                                             "[ {p} /SP pdfmark " + mask,
         "Fm0", "Fm0*"},
        // A picture that does not list it passes the mark on to the page that does.
        {"placed by the page only", picture + "[ {p} /SP pdfmark [ /_objdef {o} /BBox [0 0 100 100] /BP pdfmark " + mask,
         "Fm0*", ""},
    };
    auto list = [](const DistContent* c) {
        std::string text;
        for (int32_t i = 0; i < c->formUseCount; ++i)
            text += (i ? " Fm" : "Fm") + std::to_string(c->formUses[i].number) + (c->formUses[i].softMask ? "*" : "");
        return text;
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FormJob j;
        j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
        ASSERT_EQ(j.err(k.code), "");
        EXPECT_EQ(list(j.layer), k.page);
        const auto* open = static_cast<const DistContent*>(j.layer->layerNode->priv);
        if (k.level) {
            ASSERT_NE(open, j.layer);
            EXPECT_EQ(list(open), k.level);
        } else {
            EXPECT_EQ(open, j.layer);
        }
        // The mask itself is kept for the content that follows.
        if (has(k.code, "/G {p}")) {
            ASSERT_NE(open->extraGState, nullptr);
            EXPECT_TRUE(vmIsType(dictGet(j.ctx(), open->extraGState, j.name("SMask")), VT_DICT));
        }
    }
}

TEST(DistPdfmark, NamespacesAndEmbeddedFiles) {
    FormJob j;
    // Popping at the base does nothing; a pushed namespace goes again.
    ASSERT_EQ(j.err("[ /NamespacePop pdfmark [ /NamespacePush pdfmark [ /NamespacePush pdfmark [ /NamespacePop pdfmark"), "");
    ASSERT_NE(j.state.scope, nullptr);
    EXPECT_EQ(j.state.scope->outer, nullptr);
    ASSERT_EQ(j.err("[ /NamespacePop pdfmark"), "");
    EXPECT_NE(j.state.scope, nullptr) << "the first namespace is never popped";
    EXPECT_EQ(j.err("[ /Name (a.txt) /EMBED pdfmark"), "undefined");
    EXPECT_EQ(j.err("[ /FS << /Type /Filespec /F (a.txt) >> /EMBED pdfmark"), "undefined");
    EXPECT_EQ(j.err("[ /Name (a.txt) /EMBED /EMBED pdfmark"), "rangecheck");
    EXPECT_EQ(j.state.pages.embeddedFiles, nullptr);
    // Values of other kinds are passed over; one that does not convert, or names no object, is undefined.
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"[ /Name (c) /FS [ /x ] /FS << /F (c) >> /EMBED pdfmark", ""},
        {"[ /Name 1 /Name (c) /FS << /F (c) >> /EMBED pdfmark", ""},
        {"[ /_objdef {fsobject} /type /dict /OBJ pdfmark [ /Name (c) /FS {fsobject} /EMBED pdfmark", ""},
        {"[ /_objdef {fsobject} /type /dict /OBJ pdfmark [ /Name (c) /FS {/fsobject} /EMBED pdfmark", "undefined"},
        {"[ /Name (c) /FS {nothing} /EMBED pdfmark", "undefined"},
        {"[ /Name (c) /FS << [ 1 ] (x) >> /EMBED pdfmark", "undefined"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob one;
        EXPECT_EQ(one.err(k.code), k.error);
        EXPECT_EQ(one.state.pages.embeddedFiles != nullptr, !*k.error);
    }
    ASSERT_EQ(j.err("[ /Name (a.txt) /FS << /Type /Filespec /F (old.txt) >> /EMBED pdfmark "
                    "[ /Name (a.txt) /FS << /Type /Filespec /F (new.txt) >> /EMBED pdfmark "
                    "[ /Name (b.txt) /FS << /Type /Filespec /F (b.txt) >> /EMBED pdfmark "
                    "0 0 1 1 rectfill lshowpage lendjob"),
              "");
    const std::string pdf = j.file();
    EXPECT_TRUE(has(pdf, "/EmbeddedFiles")) << pdf;
    EXPECT_TRUE(has(pdf, "(new.txt)")) << pdf;
    EXPECT_FALSE(has(pdf, "(old.txt)")) << "the later EMBED of a name keeps its file: " << pdf;
    const std::string path = "/tmp/distembed-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
    std::remove(path.c_str());
}

}  // namespace

namespace {

using disttest::FormJob;
using painttest::Paint;

// The text of the object whose dictionary holds the piece, up to its endobj.
std::string objectHolding(const std::string& pdf, const std::string& piece) {
    const size_t at = pdf.find(piece);
    if (at == std::string::npos) return "<none>";
    const size_t start = pdf.rfind(" obj", at);
    return pdf.substr(start, pdf.find("endobj", at) - start);
}

TEST(DistPdfmark, AnnotationsLinksOutlinesAndDestinations) {
    FormJob j;
    j.state.pages.size[1] = 200;
    ASSERT_EQ(j.err("[ /Rect [10 10 50 50] /Color [1 0 0] /Title (Me) /Contents (Hi) /ANN pdfmark "
                    "[ /Rect [0 0 10 10] /Page 3 /View [/XYZ 0 792 null] /Border [0 0 0] /LNK pdfmark "
                    "[ /Rect [0 0 1 1] /Action /GoToR /File (a.pdf) /Page 2 /View [/Fit] /LNK pdfmark "
                    "[ /Rect [0 0 1 1] /Action /Launch /URI (http://example.com/) /LNK pdfmark "
                    "[ /Title (Zero) /Page 0 /OUT pdfmark [ /Title (Two) /Page 2 /View [/Fit] /OUT pdfmark "
                    "[ /Dest /intro /Page 2 /View [/Fit] /DEST pdfmark "
                    "0 0 1 1 rectfill lshowpage 0 0 1 1 rectfill lshowpage 0 0 1 1 rectfill lshowpage lendjob"),
              "");
    const std::string pdf = j.file();
    const std::string ann = objectHolding(pdf, "/Contents(Hi)");
    for (const char* piece : {"/C[1 0 0]", "/T(Me)", "/Subtype/Text", "/Type/Annot", "/Rect[10 10 50 50]"})
        EXPECT_TRUE(has(ann, piece)) << piece << " in " << ann;
    EXPECT_FALSE(has(ann, "/Color")) << ann;
    const std::string link = objectHolding(pdf, "/Border[0 0 0]");
    EXPECT_TRUE(has(link, "/Subtype/Link")) << link;
    EXPECT_TRUE(has(link, "/XYZ 0 792 null]")) << link;
    const std::string base = "/tmp/distannots-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::string pages;
    ASSERT_EQ(disttest::runTool("qpdf --show-pages " + base + ".pdf", &pages), 0) << pages;
    // "page 3: n 0 R"
    const size_t third = pages.find("page 3: ");
    ASSERT_NE(third, std::string::npos) << pages;
    const std::string ref = pages.substr(third + 8, pages.find(" R", third) + 2 - third - 8);
    EXPECT_TRUE(has(link, "/Dest[" + ref + "/XYZ 0 792 null]")) << ref << " in " << link;
    const std::string remote = objectHolding(pdf, "/GoToR");
    for (const char* piece : {"/S/GoToR", "/F(a.pdf)", "/D[1/Fit]"}) EXPECT_TRUE(has(remote, piece)) << piece << " in " << remote;
    EXPECT_TRUE(has(objectHolding(pdf, "/URI(http"), "/S/URI")) << objectHolding(pdf, "/URI(http");
    EXPECT_TRUE(has(objectHolding(pdf, "/Title(Zero)"), "[null/XYZ null null null]")) << objectHolding(pdf, "/Title(Zero)");
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(disttest::runTool("pdfinfo -dests " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "intro")) << log;
    EXPECT_EQ(disttest::runTool("qpdf --json --json-key=outlines " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "\"Zero\"") && has(log, "\"Two\"")) << log;
    std::remove((base + ".pdf").c_str());
}

// A destination the name tree could not store (memory ran out splitting a full leaf) is VMerror,
// never a success that leaves it out.
TEST(DistPdfmark, ADestinationTheTreeCannotStoreIsVMerror) {
    std::string marks;
    for (int i = 0; i < 60; ++i) marks += "[ /Dest /d" + std::to_string(i) + " /DEST pdfmark ";
    for (int n = 0;; ++n) {
        ASSERT_LT(n, 200) << "the mark never succeeded";
        FormJob j;
        ASSERT_EQ(j.err(marks), "");
        j.job.job().clearStack();
        j.run("[ /Dest /last /Page 1 /View [/Fit] /DEST ]");
        VmContext* ctx = j.ctx();
        ASSERT_TRUE(vmIsType(vmArg(ctx, 0), VT_ARRAY));
        gMemFailAfter = n;
        const int e = distMarkDestOperands(ctx, j.layer, vmArr(vmArg(ctx, 0)));
        const bool hit = gMemFailAfter < 0;
        gMemFailAfter = -1;
        j.job.job().clearStack();
        VmString* key = vmNewStringFrom(ctx, "last", 4, 8);
        const bool stored = j.state.pages.dests && distTreeLookup(ctx, j.state.pages.dests, vmVal(key));
        objRelease(ctx, vmVal(key));
        if (e == 0) {
            EXPECT_TRUE(stored) << "after " << n << " allocations";
            if (!hit) break;
        } else {
            EXPECT_EQ(e, E_VMerror) << n;
        }
    }
}

// A DEST's view is converted as any mark's value: a named object in it becomes its reference.
TEST(DistPdfmark, ADestinationsViewIsConverted) {
    FormJob j;
    ASSERT_EQ(j.err("[ /_objdef {o} /type /dict /OBJ pdfmark [ /Dest /v /View [ /XYZ {o} 0 null ] /DEST pdfmark"), "");
    ASSERT_NE(j.state.pages.dests, nullptr);
    VmString* key = vmNewStringFrom(j.ctx(), "v", 1, 8);
    const VmValue* value = distTreeLookup(j.ctx(), j.state.pages.dests, vmVal(key));
    objRelease(j.ctx(), vmVal(key));
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(vmIsType(*value, VT_ARRAY));
    ASSERT_EQ(vmArr(*value)->h.length, 5);
    const VmValue o = vmArr(*value)->elems[2];
    EXPECT_TRUE(vmIsName(o) && (o & VM_EXECBIT)) << "the object's reference, not the procedure naming it";
}

// An outline entry on a page the job never made keeps its title but not its destination (a
// reference to a page that is never written), with a warning; one on a made page keeps both.
TEST(DistPdfmark, AnOutlineEntryPastTheLastPageLosesItsDestination) {
    FormJob j;
    ASSERT_EQ(j.err("[ /Title (Lost) /Page 5 /View [/Fit] /OUT pdfmark [ /Title (Kept) /Page 2 /View [/Fit] /OUT pdfmark "
                    "[ /Title (Gone) /Action << /Subtype /GoTo /D [ {Page9} /Fit ] >> /OUT pdfmark "
                    "0 0 1 1 rectfill lshowpage 0 0 1 1 rectfill lshowpage lendjob"),
              "");
    const std::string pdf = j.file();
    EXPECT_FALSE(has(objectHolding(pdf, "/Title(Lost)"), "/Dest")) << objectHolding(pdf, "/Title(Lost)");
    EXPECT_FALSE(has(objectHolding(pdf, "/Title(Gone)"), "/A")) << objectHolding(pdf, "/Title(Gone)");
    EXPECT_TRUE(has(objectHolding(pdf, "/Title(Kept)"), "/Dest[")) << objectHolding(pdf, "/Title(Kept)");
    EXPECT_EQ(Paint::count(j.job.job().messages, "destination is past the last page"), 2u) << j.job.job().messages;
    const std::string base = "/tmp/distlostdest-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(base, std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base, &log), 0) << log;
    EXPECT_FALSE(has(log, "WARNING")) << log;
    EXPECT_EQ(disttest::runTool("qpdf --json --json-key=outlines " + base, &log), 0) << log;
    EXPECT_TRUE(has(log, "\"Lost\"") && has(log, "\"Kept\"") && has(log, "\"Gone\"")) << log;
    std::remove(base.c_str());
}

TEST(DistPdfmark, AnnotationsInPdfaAndRefusedOperands) {
    struct Case {
        const char* code;
        bool pdfa;
        const char* error;
        size_t annots;
    };
    const Case cases[] = {
        {"[ /Rect [0 0 9 9] /Contents (x) /ANN pdfmark", true, "", 0},
        {"[ /Rect [0 0 9 9] /F 4 /Contents (x) /ANN pdfmark", true, "", 1},
        {"[ /Rect [0 0 9 9] /F 5 /Contents (x) /ANN pdfmark", true, "", 0},
        {"[ /Rect [0 0 9 9] /F 36 /Contents (x) /ANN pdfmark", true, "", 0},
        {"[ /Rect [0 0 9 9] /F 4 /CA 0.5 /ANN pdfmark", true, "", 0},
        {"[ /Rect [0 0 9 9] /Contents (x) /ANN pdfmark", false, "", 1},
        {"[ /Rect [0 0 9] /ANN pdfmark", false, "typecheck", 0},
        {"[ /Rect /ANN pdfmark", false, "unmatchedmark", 0},
        {"[ /Rect [0 0 1 1] /Action /Nowhere /LNK pdfmark", false, "rangecheck", 1},
        {"[ /Rect [0 0 1 1] /Action 5 /LNK pdfmark", false, "typecheck", 1},
        {"[ /Rect [0 0 1 1] /Action /GoToR /Page 2 /LNK pdfmark", false, "rangecheck", 1},
        {"[ /Rect [0 0 1 1] /Dest 5 /LNK pdfmark", false, "typecheck", 1},
        {"[ /Page 2 /DEST pdfmark", false, "rangecheck", 0},
        {"[ /Dest (d) /DEST pdfmark", false, "typecheck", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        if (k.pdfa) j.state.jobPaintFlags = 0x4;
        EXPECT_EQ(j.err(k.code), k.error);
        if (k.pdfa) { EXPECT_EQ(j.job.job().messages, "") << "dropped without a message"; }
        size_t n = 0;
        for (const DistRecordNode* r = j.state.annotationList.head; r; r = r->next) ++n;
        EXPECT_EQ(n, k.annots);
    }
}

// A value that shares its parts (each array holding the one before twice) is small in the job but
// has no PDF form of a size a file can hold: it is refused when written, not written out without end.
TEST(DistPdfmark, ValuesThatShareTheirPartsAreRefusedWhenWritten) {
    const char* const cases[] = {
        "[ /Tag << /Big a >> /BDC pdfmark",
        "[ {Catalog} << /Big a >> /PUT pdfmark 0 0 1 1 rectfill lshowpage lendjob",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        FormJob j;
        EXPECT_EQ(j.err(std::string("/a [0] def 60 { /a [a a] def } repeat ") + c), "limitcheck");
    }
}

// A value that holds itself has no PDF form: the mark is refused at once, not walked until
// memory runs out. The cycles are broken after, so that the job's count of blocks stays exact.
// A composite key (a dictionary, an array) has no PDF form, and kept in the document's objects it
// held the job's own object past the job (found by fuzzing: an OUT keyed by a dictionary, a save
// left open, blocks left when the context ended). A string key becomes the name of its text.
TEST(DistPdfmark, CompositeKeysAreRefused) {
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"[ << >> /k /OUT pdfmark", "typecheck"},
        {"[ /Rect [0 0 1 1] [1] 2 /ANN pdfmark", "typecheck"},
        {"[ /Rect [0 0 1 1] /X << [1] 2 >> /ANN pdfmark", "typecheck"},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ {d} << [1] 2 >> /PUT pdfmark", "typecheck"},
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} << /K << {x} 1 >> >> /APPEND pdfmark", "typecheck"},
        {"[ /Rect [0 0 1 1] (Key) (value) /ANN pdfmark", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        EXPECT_EQ(j.err(std::string(k.code) + " save"), k.error);
        j.job.job().clearStack();
        ASSERT_EQ(j.err("0 0 1 1 rectfill lshowpage lendjob"), "");
        if (!*k.error) {
            EXPECT_TRUE(has(j.file(), "/Key(value)")) << j.file();
        }
    }
}

TEST(DistPdfmark, SelfHoldingValuesAreRefusedAtOnce) {
    const struct {
        const char* code;
        const char* unhold;
    } cases[] = {
        {"/a [1 2] def a 0 a put [ {Catalog} << /Self a >> /PUT pdfmark", "a 0 null put"},
        {"/d 1 dict def d /Me d put [ /Rect [0 0 9 9] /Contents (x) /Self d /ANN pdfmark", "d /Me null put"},
        {"/d 1 dict def d /In [ d ] put [ /Rect [0 0 9 9] /Action << /S /URI /URI (u) /Next d >> /LNK pdfmark",
         "d /In null put"},
        {"/d 1 dict def d /Me d put [ /_objdef {o} /type /dict /OBJ pdfmark [ {o} d /PUT pdfmark", "d /Me null put"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        FormJob j;
        EXPECT_EQ(j.err(c.code), "typecheck");
        EXPECT_EQ(j.err(c.unhold), "");
    }
}

}  // namespace

namespace {

using disttest::FormJob;

TEST(DistPdfmark, ArticlesAndTheOpeningView) {
    FormJob j;
    ASSERT_EQ(j.err("[ /Title (Story) /Author (A) /Rect [10 10 90 90] /ARTICLE pdfmark "
                    "[ /Title (Other) /Rect [0 0 5 5] /ARTICLE pdfmark 0 0 1 1 rectfill lshowpage "
                    "[ /Title (Story) /Rect [20 20 80 80] /ARTICLE pdfmark "
                    "[ /PageMode /UseOutlines /Page 2 /View [/Fit] /DOCVIEW pdfmark 0 0 1 1 rectfill lshowpage"),
              "");
    EXPECT_EQ(j.err("[ /Title (Story) /ARTICLE pdfmark"), "unmatchedmark") << "a bead needs its Rect";
    EXPECT_EQ(j.err("[ /Title (New) /ARTICLE pdfmark"), "rangecheck");
    EXPECT_EQ(j.err("[ /Rect [0 0 1 1] /ARTICLE pdfmark"), "rangecheck");
    EXPECT_EQ(j.err("[ /Title 5 /Rect [0 0 1 1] /ARTICLE pdfmark"), "typecheck");
    // Two threads; the Story thread's two beads are linked both ways.
    size_t threads = 0;
    for (const DistRecordNode* t = j.state.threadList.head; t; t = t->next) ++threads;
    EXPECT_EQ(threads, 2u);
    std::vector<DistObject*> beads;
    for (const DistRecordNode* b = j.state.beadList.head; b; b = b->next) beads.push_back(b->record);
    ASSERT_EQ(beads.size(), 3u);
    auto ref = [&](DistObject* o) { return distObjectRefName(j.ctx(), &j.state, o); };
    auto entry = [&](DistObject* o, const char* k) { return dictGet(j.ctx(), vmDictOf(o->value), j.name(k)); };
    DistObject* first = beads[0];
    DistObject* second = beads[2];
    EXPECT_EQ(entry(first, "N"), ref(second));
    EXPECT_EQ(entry(first, "V"), ref(second));
    EXPECT_EQ(entry(second, "N"), ref(first));
    EXPECT_EQ(entry(second, "V"), ref(first));
    EXPECT_EQ(entry(beads[1], "N"), ref(beads[1])) << "a thread of one bead";
    EXPECT_EQ(j.state.beadList.head->next->next->page, 2);
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/distarticles-" + std::to_string(::getpid());
    const std::string pdf = j.file();
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(pdf, "/Threads")) << pdf;
    EXPECT_TRUE(has(pdf, "/PageMode/UseOutlines")) << pdf;
    EXPECT_TRUE(has(pdf, "/OpenAction[")) << pdf;
    std::remove((base + ".pdf").c_str());
}

}  // namespace

namespace {

using disttest::FormJob;

// The value of a named object as PostScript would print it (arrays and dictionaries one level deep).
std::string valueOf(FormJob& j, const char* name) {
    DistObject* o = nullptr;
    if (distLookupObject(j.ctx(), j.layer, 0, j.name(name), -1, &o) || !o) return "<none>";
    if (vmIsType(o->value, VT_ARRAY)) {
        std::string s = "[";
        for (int64_t i = 0; i < vmArr(o->value)->h.length; ++i) {
            const VmValue v = vmArr(o->value)->elems[i];
            s += i ? " " : "";
            s += v == VM_NULL ? "null" : vmIsInt(v) ? std::to_string(vmIntOf(v)) : "?";
        }
        return s + "]";
    }
    if (vmIsType(o->value, VT_DICT)) {
        std::vector<std::string> keys;
        const VmDictStorage* st = vmDictOf(o->value)->storage;
        for (uint32_t i = 0; i < st->capacity; ++i)
            if (st->keys[i] != VM_EMPTY && st->keys[i] != 0 && vmIsName(st->keys[i]))
                keys.push_back(std::string(nameText(st->keys[i]), nameLength(st->keys[i])));
        std::sort(keys.begin(), keys.end());
        std::string s = "<<";
        for (const std::string& k : keys) s += " " + k;
        return s + " >>";
    }
    return "other";
}

TEST(DistPdfmark, NamedObjects) {
    struct Case {
        const char* code;
        const char* error;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ /_objdef {d} /type /dict /OBJ pdfmark", "", "d", "<< >>"},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ /_objdef {d} /type /array /OBJ pdfmark", "typecheck", "d", "<< >>"},
        {"[ /type /array /_objdef {a} /OBJ pdfmark [ {a} 1 7 /PUT pdfmark [ {a} 5 9 /PUT pdfmark", "", "a",
         "[null 7 null null null 9]"},
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} 2147483647 1 /PUT pdfmark", "VMerror", "a", "[]"},
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} -1 1 /PUT pdfmark", "rangecheck", "a", "[]"},
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} 1 [4 5] /PUTINTERVAL pdfmark [ {a} 6 /APPEND pdfmark", "", "a",
         "[null 4 5 6]"},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ {d} << 1 (x) 2 (y) /K 3 >> /PUT pdfmark", "", "d", "<< K i1 i2 >>"},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ {d} 5 /PUT pdfmark", "typecheck", "d", "<< >>"},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ {d} /APPEND pdfmark", "rangecheck", "d", "<< >>"},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ {d} 1 /APPEND pdfmark", "typecheck", "d", "<< >>"},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ {d} /CLOSE pdfmark", "typecheck", "d", "<< >>"},
        {"[ {nothing} << /K 1 >> /PUT pdfmark", "undefined", "nothing", "<none>"},
        // Without operands the first element is the mark's own name, not a reference.
        {"[ /PUT pdfmark", "typecheck", "nothing", "<none>"},
        {"[ /_objdef {d} /type /dict /Other /OBJ pdfmark", "rangecheck", "d", "<none>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        EXPECT_EQ(j.err(k.code), k.error);
        EXPECT_EQ(valueOf(j, k.name), k.value);
    }
}

TEST(DistPdfmark, NamedStreamsMetadataAndTheirFile) {
    FormJob j;
    // A file's data is copied whole into the stream, after a string's.
    std::string data;
    for (int i = 0; i < 300; ++i) data += "chunk" + std::to_string(i) + ";";
    ASSERT_EQ(j.err("[ /_objdef {s} /type /stream /OBJ pdfmark [ {s} (<x:xmpmeta>) /PUT pdfmark "
                    "[ {s} (" + data + ") 0 () /SubFileDecode filter /PUT pdfmark [ {s} (</x:xmpmeta>) /PUT pdfmark "
                    "[ {s} << /Type /Metadata /Subtype /XML >> /PUT pdfmark [ {s} /CLOSE pdfmark "
                    "[ {Catalog} {s} /Metadata pdfmark "
                    "[ /_objdef {lone} /type /dict /OBJ pdfmark [ {lone} << /Note (kept) >> /PUT pdfmark "
                    "[ /Rect [0 0 9 9] /Contents (x) /Extra {lone} /ANN pdfmark "
                    "0 0 1 1 rectfill lshowpage lendjob"),
              "");
    const std::string pdf = j.file();
    EXPECT_TRUE(has(pdf, "/Metadata ")) << pdf;
    EXPECT_TRUE(has(pdf, "/Note(kept)")) << "an OBJ object is written: " << pdf;
    const std::string base = "/tmp/distnamed-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(disttest::runTool("qpdf --qdf --object-streams=disable " + base + ".pdf " + base + ".qdf", &log), 0) << log;
    std::ifstream in(base + ".qdf", std::ios::binary);
    const std::string qdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(has(qdf, "<x:xmpmeta>" + data + "</x:xmpmeta>")) << "the file's bytes copied whole";
    std::remove((base + ".qdf").c_str());
    std::remove((base + ".pdf").c_str());
}

// OBJ names an open stream it did not make (a picture's form): the stream is defined, but only a
// stream OBJ made is written unfiltered as metadata.
TEST(DistPdfmark, OnlyAStreamMadeByOBJIsMarkedSo) {
    FormJob j;
    ASSERT_EQ(j.err("[ /_objdef {s} /type /stream /OBJ pdfmark [ /_objdef {f} /BBox [0 0 10 10] /BP pdfmark "
                    "[ /_objdef {f} /type /stream /OBJ pdfmark"),
              "");
    DistObject* s = nullptr;
    DistObject* f = nullptr;
    ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 0, j.name("s"), -1, &s), 0);
    ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 0, j.name("f"), -1, &f), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(s->flags & DIST_OBJ_DEFINED);
    EXPECT_TRUE(s->flags & DIST_OBJ_MARK_STREAM);
    EXPECT_TRUE(f->flags & DIST_OBJ_DEFINED);
    EXPECT_FALSE(f->flags & DIST_OBJ_MARK_STREAM);
    ASSERT_EQ(j.err("[ /EP pdfmark"), "");
}

// The Metadata mark made inside a bound procedure: its references hold their names in boxes.
TEST(DistPdfmark, MetadataFromABoundProcedure) {
    FormJob j;
    ASSERT_EQ(j.err("{ [ /_objdef {s} /type /stream /OBJ pdfmark [ {s} (<x:xmpmeta/>) /PUT pdfmark "
                    "[ {s} << /Type /Metadata /Subtype /XML >> /PUT pdfmark [ {s} /CLOSE pdfmark "
                    "[ {Catalog} {s} /Metadata pdfmark } bind exec 0 0 1 1 rectfill lshowpage lendjob"),
              "");
    EXPECT_TRUE(has(j.file(), "/Metadata ")) << j.file();
}

}  // namespace

namespace {

TEST(DistPdfmark, MetadataIsDroppedInsideAnEmbeddedPage) {
    for (int depth : {0, 1}) {
        SCOPED_TRACE(depth);
        disttest::FormJob j;
        j.run("systemdict /TarvikDict get /PageDepth " + std::to_string(depth) + " put");
        ASSERT_EQ(j.err("[ /_objdef {m} /type /stream /OBJ pdfmark [ {m} (<x/>) /PUT pdfmark "
                        "[ {Catalog} {m} /Metadata pdfmark"),
                  "");
        DistObject* catalog = nullptr;
        ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 0, j.name("Catalog"), -1, &catalog), 0);
        const bool set = catalog && vmIsType(catalog->value, VT_DICT) &&
                         dictGet(j.ctx(), vmDictOf(catalog->value), j.name("Metadata")) != VM_EMPTY;
        EXPECT_EQ(set, depth == 0);
        j.run("systemdict /TarvikDict get /PageDepth 0 put");
    }
}

}  // namespace

namespace {

TEST(DistPdfmark, PostScriptXObjects) {
    {
        disttest::FormJob j;
        EXPECT_EQ(j.err("[ /DataSource (0 0 moveto) /PS pdfmark"), "undefined");
        EXPECT_TRUE(has(j.job.job().messages, "%%[ /AllowPSXObjects is false in job option settings ]%%\n"))
            << j.job.job().messages;
    }
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_PS_XOBJECTS;
    EXPECT_EQ(j.err("[ /Level1 (l1) /PS pdfmark"), "rangecheck");
    EXPECT_EQ(j.err("[ /DataSource 5 /PS pdfmark"), "typecheck");
    ASSERT_EQ(j.err("0 0 1 1 rectfill [ /DataSource (10 10 moveto) /PS pdfmark "
                    "[ /DataSource (abc) 0 () /SubFileDecode filter /Level1 (old) /PS pdfmark"),
              "");
    const std::string text = j.pageText();
    EXPECT_TRUE(has(text, "/PS1 Do\n/PS2 Do")) << text;
    const std::string pdf = j.output();
    EXPECT_EQ(painttest::Paint::count(pdf, "/Subtype/PS"), 2u) << pdf;
    EXPECT_EQ(painttest::Paint::count(pdf, "/Level1 "), 1u) << pdf;
}

}  // namespace

namespace {

TEST(DistPageLabels, PlatesOfOneLabelShareTheirPagesArray) {
    disttest::FormJob j;
    j.run("currentglobal true setglobal systemdict /TarvikDict get /CustomColours << /Spot [0.1 0.2 0.3] >> put "
          "setglobal");
    ASSERT_EQ(j.err("[ /Label (1) /PlateColor (Cyan) /PAGELABEL pdfmark 0 0 1 1 rectfill lshowpage "
                    "[ /Label (1) /PlateColor (Spot) /PAGELABEL pdfmark 0 0 1 1 rectfill lshowpage "
                    "[ /Label (2) /PlateColor (Cyan) /PAGELABEL pdfmark 0 0 1 1 rectfill lshowpage lendjob"),
              "");
    const std::string pdf = j.file();
    EXPECT_EQ(labelNums(pdf), "0<</P(Cyan:)/S/D>> 1<</P(Spot:)/S/D>> 2<</P(Cyan:)/S/D/St 2>>");
    const std::string base = "/tmp/distplates-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    ASSERT_EQ(disttest::runTool("qpdf --qdf --object-streams=disable " + base + ".pdf -", &log), 0);
    // Three SeparationInfo dictionaries; the first two name one Pages array, the third another.
    std::vector<std::string> arrays;
    for (size_t at = log.find("/DeviceColorant"); at != std::string::npos; at = log.find("/DeviceColorant", at + 1)) {
        const size_t open = log.rfind("<<", at), pages = log.find("/Pages ", open);
        arrays.push_back(log.substr(pages + 7, log.find(" R", pages) - pages - 7));
    }
    ASSERT_EQ(arrays.size(), 3u) << log;
    EXPECT_EQ(arrays[0], arrays[1]);
    EXPECT_NE(arrays[0], arrays[2]);
    EXPECT_NE(log.find("/Separation"), std::string::npos) << "the custom colour's space: " << log;
    EXPECT_NE(log.find("/DeviceRGB"), std::string::npos) << log;
    std::remove((base + ".pdf").c_str());
    j.run("currentglobal true setglobal systemdict /TarvikDict get /CustomColours << >> put setglobal");
}

}  // namespace

namespace {

TEST(DistPdfmark, NamedImages) {
    struct Case {
        const char* code;
        bool allowed;
        const char* error;
        const char* matte;  // "kept", "none" or "" when no entry is left to look at
    };
    const Case cases[] = {
        {"[ /NI pdfmark", true, "undefined", ""},
        {"[ /Other 1 /NI pdfmark", true, "undefined", ""},
        {"[ /_objdef {a b} /NI pdfmark", true, "rangecheck", ""},
        {"[ /_objdef {a} /Other /NI pdfmark", true, "rangecheck", ""},
        {"[ /_objdef {a} /NI pdfmark", true, "", "none"},
        {"[ /_objdef {a} /Matte [0 0 0] /NI pdfmark", true, "", "none"},
        {"[ /_objdef {a} /Matte [0 0 0] /IsSoftMask true /NI pdfmark", true, "", "kept"},
        {"[ /_objdef {a} /IsSoftMask 1 /NI pdfmark", true, "typecheck", ""},
        {"[ /_objdef {a} /Matte [0 0 0] /NI pdfmark", false, "undefined", ""},
        {"[ /_objdef {m} /IsSoftMask true /NI pdfmark 1 1 8 [1 0 0 1 0 0] <ff> image "
         "[ /_objdef {a} /SMask {m} /IsSoftMask true /NI pdfmark",
         true, "undefined", ""},
        {"[ /_objdef {a} /SMask {nothing} /NI pdfmark", true, "undefined", ""},
        // The name stands for an object as soon as its NI is made, before its image.
        {"[ /_objdef {m} /IsSoftMask true /NI pdfmark [ /_objdef {a} /SMask {m} /NI pdfmark", true, "", "none"},
        {"[ /_objdef {m} /NI pdfmark [ {m} << /K 1 >> /PUT pdfmark", true, "", "none"},
        // Made inside a bound procedure, the reference's name is in a box.
        {"{ [ /_objdef {a} /Matte [0 0 0] /IsSoftMask true /NI pdfmark } bind exec", true, "", "kept"},
        {"{ [ /_objdef {a} /SMask {nothing} /NI pdfmark } bind exec", true, "undefined", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        disttest::FormJob j;
        if (k.allowed) j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
        EXPECT_EQ(j.err(k.code), k.error);
        if (*k.matte) {
            ASSERT_NE(distPendingImageEntry(&j.state), nullptr);
            EXPECT_EQ(distPendingImageEntry(&j.state)->matte != 0, std::string(k.matte) == "kept");
        }
    }
    // The next image XObject takes the name: a later mark refers to it.
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY | DIST_SW_ENCODE_GRAY;
    j.state.inlineImageThreshold = 0;
    ASSERT_EQ(j.err("[ /_objdef {pic} /NI pdfmark gsave 50 50 scale 2 2 8 [2 0 0 2 0 0] <00ff00ff> image grestore"), "");
    DistObject* o = nullptr;
    ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 0, j.name("pic"), -1, &o), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(distPendingImageEntry(&j.state), nullptr) << "the entry is taken";
    ASSERT_EQ(j.err("[ /Rect [0 0 9 9] /Contents (x) /Pic {pic} /ANN pdfmark lshowpage lendjob"), "");
    const std::string pdf = j.file();
    const std::string base = "/tmp/distni-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    const size_t at = pdf.find("/Pic ");
    ASSERT_NE(at, std::string::npos) << pdf;
    const std::string ref = pdf.substr(at + 5, pdf.find(" R", at) - at - 5);
    // The annotation's entry refers to the image XObject.
    const size_t object = pdf.find("\n" + ref + " obj");
    ASSERT_NE(object, std::string::npos) << ref;
    const std::string image = pdf.substr(object, pdf.find("stream", object) - object);
    EXPECT_TRUE(has(image, "/Subtype/Image")) << image;
    // The page's resource names the same object.
    const size_t resources = pdf.find("/XObject<</Im");
    ASSERT_NE(resources, std::string::npos) << pdf;
    const size_t value = pdf.find(' ', resources) + 1;
    EXPECT_EQ(pdf.substr(value, pdf.find(" R", value) - value), ref);
    std::remove((base + ".pdf").c_str());
}

TEST(DistPdfmark, NamedImagesBelongToTheirNamespace) {
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY | DIST_SW_ENCODE_GRAY;
    j.state.inlineImageThreshold = 0;
    const std::string image = "gsave 50 50 scale 2 2 8 [2 0 0 2 0 0] <00ff00ff> image grestore ";
    ASSERT_EQ(j.err("[ /NamespacePush pdfmark [ /_objdef {outer} /IsSoftMask true /NI pdfmark"), "");
    ASSERT_EQ(j.err("[ /NamespacePush pdfmark"), "");
    // The inner namespace has no entry of its own: content is written while the outer's soft mask waits.
    EXPECT_EQ(distPendingImageEntry(&j.state), nullptr);
    EXPECT_EQ(distPendingSoftMaskImage(&j.state), 0);
    ASSERT_EQ(j.err("[ /_objdef {inner} /NI pdfmark [ /NamespacePop pdfmark"), "");
    // The popped namespace took its entry with it: the next image is the outer one's.
    ASSERT_NE(distPendingImageEntry(&j.state), nullptr);
    EXPECT_EQ(distPendingImageEntry(&j.state)->next, nullptr);
    EXPECT_TRUE(distPendingImageEntry(&j.state)->isSoftMask);
    ASSERT_EQ(j.err(image), "");
    EXPECT_EQ(distPendingImageEntry(&j.state), nullptr);
    DistObject* o = nullptr;
    ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 1, j.name("inner"), -1, &o), 0);
    EXPECT_EQ(o, nullptr);
    ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 1, j.name("outer"), -1, &o), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->flags & DIST_OBJ_WRITTEN) << "the name is the image XObject's, not its NI's object";
}

// A fill still pending is written before a soft-mask NI stops the content's writing.
TEST(DistPdfmark, ASoftMaskNamedImageLetsAPendingFillOutFirst) {
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
    ASSERT_EQ(j.err("10 10 30 30 rectfill [ /_objdef {m} /IsSoftMask true /NI pdfmark"), "");
    ASSERT_NE(distPendingImageEntry(&j.state), nullptr);
    ASSERT_TRUE(distPendingImageEntry(&j.state)->isSoftMask);
    const std::string text = j.pageText();
    EXPECT_TRUE(has(text, "10 10 30 30 re\nf")) << text;
}

TEST(DistPdfmark, NamedImagesReusedAndSoftMasks) {
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY | DIST_SW_ENCODE_GRAY;
    j.state.inlineImageThreshold = 4096;
    const std::string image = "gsave 50 50 scale 2 2 8 [2 0 0 2 0 0] <00ff00ff> image grestore ";
    // Named images are XObjects even under the inline threshold; an equal one placed again keeps its one name.
    ASSERT_EQ(j.err("[ /_objdef {one} /NI pdfmark " + image + "[ /_objdef {two} /NI pdfmark " + image), "");
    DistObject* one = nullptr;
    DistObject* two = nullptr;
    ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 0, j.name("one"), -1, &one), 0);
    ASSERT_EQ(distLookupObject(j.ctx(), j.layer, 0, j.name("two"), -1, &two), 0);
    ASSERT_NE(one, nullptr);
    // The second name keeps the object its NI made: no image XObject was written for it.
    EXPECT_NE(two, one);
    EXPECT_EQ(distPendingImageEntry(&j.state), nullptr);
    // A soft-mask image leaves nothing in the content.
    ASSERT_EQ(j.err("[ /_objdef {mask} /IsSoftMask true /NI pdfmark gsave 50 50 scale 2 2 8 [2 0 0 2 0 0] <10203040> "
                    "image grestore"),
              "");
    const std::string text = j.pageText();
    EXPECT_EQ(painttest::Paint::count(text, " Do"), 2u) << text;
    EXPECT_EQ(distPendingImageEntry(&j.state), nullptr);
}

}  // namespace

namespace {

TEST(DistPictures, APicturesStreamIsCompressedUnderCompressPages) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        disttest::FormJob j;
        if (compress) j.state.switches |= DIST_SW_COMPRESS_PAGES;
        ASSERT_EQ(j.err("[ /BBox [0 0 50 50] /BP pdfmark 0 0 10 10 rectfill [ /EP pdfmark"), "");
        const std::string form = objectHolding(j.output(), "/Name/Fm0");
        EXPECT_EQ(form.find("/Filter/FlateDecode") != std::string::npos, compress) << form;
    }
}

}  // namespace

namespace {

// The uncompressed text of a job's file, as qpdf writes it.
std::string uncompressed(const std::string& pdf, const std::string& base) {
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(disttest::runTool("qpdf --qdf --object-streams=disable " + base + ".pdf " + base + ".qdf", &log), 0) << log;
    std::ifstream in(base + ".qdf", std::ios::binary);
    const std::string qdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((base + ".qdf").c_str());
    std::remove((base + ".pdf").c_str());
    return qdf;
}

// A PUT or PS whose file is the job's own input, arriving in pieces, waits for each piece and
// copies every byte; a file whose source is a procedure is filled through its frames.
TEST(DistPdfmark, FilesThatWaitForInputAreCopiedWhole) {
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_PS_XOBJECTS;
    const std::vector<std::string> pieces = {
        "[ /_objdef {s} /type /stream /OBJ pdfmark [ {s} currentfile 0 (%END) /SubFileDecode filter /PUT pdfmark first;",
        "second;",
        "thi",
        "rd;%END [ {s} /CLOSE pdfmark [ /_objdef {p} /type /stream /OBJ pdfmark "
        "[ {p} { (xy) } 5 () /SubFileDecode filter /PUT pdfmark [ {p} /CLOSE pdfmark "
        "[ {Catalog} << /Kept {s} /Made {p} >> /PUT pdfmark 0 0 1 1 rectfill "
        "[ /DataSource currentfile 0 (%END) /SubFileDecode filter /Level1 (old) /PS pdfmark 10 10 mov",
        "eto 20 20 lin",
        "eto%END 5 5 2 2 rectfill\n",
    };
    j.job.job().messages.clear();
    for (const std::string& p : pieces) j.job.job().runRaw(p);
    EXPECT_EQ(j.job.lastError(), "") << j.job.job().messages;
    EXPECT_EQ(j.job.job().stack(), "") << "no byte of the data ran as program text";
    const std::string text = j.pageText();
    EXPECT_TRUE(has(text, "/PS1 Do\n")) << text;
    EXPECT_TRUE(has(text, "5 5 2 2 re")) << "the program goes on after the data: " << text;
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string qdf = uncompressed(j.file(), "/tmp/distwait-" + std::to_string(::getpid()));
    EXPECT_TRUE(has(qdf, "stream\nfirst;second;third;\nendstream")) << qdf;
    EXPECT_TRUE(has(qdf, "stream\nxyxyx\nendstream")) << qdf;
    EXPECT_TRUE(has(qdf, "stream\n10 10 moveto 20 20 lineto\n\nendstream") ||
                has(qdf, "stream\n10 10 moveto 20 20 lineto\nendstream"))
        << qdf;
}

}  // namespace

namespace {

// The catalog's metadata stream is written as it stands under CompressPages and
// ASCII85EncodePages, whatever its encoders already took; other streams OBJ made keep them.
TEST(DistPdfmark, AMetadataStreamIsWrittenUnfiltered) {
    std::string data = "<x:xmpmeta>";
    for (int i = 0; i < 200; ++i) data += "<rdf:li>entry " + std::to_string(i) + "</rdf:li>";
    data += "</x:xmpmeta>";
    struct Case {
        uint32_t switches;
        const char* filter;  // the Filter the other stream keeps, or ""
    };
    const Case cases[] = {
        {0, ""},
        {DIST_SW_COMPRESS_PAGES, "/Filter/FlateDecode"},
        {DIST_SW_ASCII85_PAGES, "/Filter/ASCII85Decode"},
        {DIST_SW_COMPRESS_PAGES | DIST_SW_ASCII85_PAGES, "/Filter[/ASCII85Decode/FlateDecode]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.filter);
        disttest::FormJob j;
        j.state.switches |= k.switches;
        ASSERT_EQ(j.err("[ /_objdef {m} /type /stream /OBJ pdfmark [ {m} (" + data + ") /PUT pdfmark "
                        "[ {m} << /Type /Metadata /Subtype /XML >> /PUT pdfmark [ {m} /CLOSE pdfmark "
                        "[ /_objdef {o} /type /stream /OBJ pdfmark [ {o} (" + data + ") /PUT pdfmark "
                        "[ {o} << /Note (other) >> /PUT pdfmark [ {o} /CLOSE pdfmark "
                        "[ {Catalog} {m} /Metadata pdfmark 0 0 1 1 rectfill lshowpage lendjob"),
                  "");
        const std::string pdf = j.file();
        const std::string metadata = objectHolding(pdf, "/Subtype/XML");
        EXPECT_FALSE(has(metadata, "/Filter")) << metadata;
        EXPECT_TRUE(has(pdf, "stream\n" + data + "\nendstream")) << "the data as it was given";
        const std::string other = objectHolding(pdf, "/Note(other)");
        if (*k.filter) EXPECT_TRUE(has(other, k.filter)) << other;
        else EXPECT_FALSE(has(other, "/Filter")) << other;
        const std::string path = "/tmp/distmetadata-" + std::to_string(::getpid()) + ".pdf";
        std::ofstream(path, std::ios::binary) << pdf;
        std::string log;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        std::remove(path.c_str());
    }
}

}  // namespace

namespace {

// The pages of a job that uses every mark of the table, each page with the marks that belong
// to it; the same program, with pdfmark ignored, is what gs renders for the comparison.
const char* const kEveryMarkPages[] = {
    // Page 1: document marks, annotations, links, outlines, a destination, a bead, the crop
    // boxes, named objects, the metadata, an embedded file, marked content, a picture, a
    // PostScript XObject, a named image, a form used twice and a transparency setting.
    "[ /Title (Every mark) /Author (Me) /Subject (pdfmarks) /DOCINFO pdfmark [ /Title (Later) /DOCINFO pdfmark "
    "[ /PageMode /UseOutlines /Page 2 /View [/Fit] /DOCVIEW pdfmark "
    "[ /CropBox [0 0 200 200] /PAGES pdfmark [ /CropBox [5 5 195 195] /PAGE pdfmark "
    "[ /Label (i) /PAGELABEL pdfmark "
    "[ /Rect [10 150 40 180] /Color [1 0 0] /Title (Me) /ModDate (D:20260101000000Z) /Contents (A note) /F 2 /ANN pdfmark "
    "[ /Rect [50 150 90 180] /Page 2 /View [/XYZ 0 200 null] /Border [0 0 0] /LNK pdfmark "
    "[ /Rect [100 150 140 180] /Action /GoToR /File (a.pdf) /Page 2 /View [/Fit] /Border [0 0 0] /LNK pdfmark "
    "[ /Rect [150 150 190 180] /Action /Launch /URI (http://example.com/) /Border [0 0 0] /LNK pdfmark "
    "[ /Title (Chapter) /Count 2 /Page 1 /View [/XYZ 0 200 null] /OUT pdfmark "
    "[ /Title (Section A) /Page 2 /View [/Fit] /OUT pdfmark [ /Title (Section B) /Page 3 /View [/Fit] /OUT pdfmark "
    "[ /Title (Nowhere) /Page 0 /OUT pdfmark "
    "[ /Dest /intro /Page 2 /View [/XYZ 0 200 null] /DEST pdfmark "
    "[ /Title (Story) /Author (A) /Rect [10 10 90 90] /ARTICLE pdfmark "
    "[ /_objdef {arr} /type /array /OBJ pdfmark [ {arr} 1 (b) /PUT pdfmark [ {arr} 2 [(c) (d)] /PUTINTERVAL pdfmark "
    "[ {arr} (e) /APPEND pdfmark [ /_objdef {dict} /type /dict /OBJ pdfmark [ {dict} << /Items {arr} 1 (one) >> /PUT pdfmark "
    "[ {Catalog} << /Extra {dict} >> /PUT pdfmark "
    "[ /_objdef {xmp} /type /stream /OBJ pdfmark [ {xmp} (<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>) /PUT pdfmark "
    "[ {xmp} << /Type /Metadata /Subtype /XML >> /PUT pdfmark [ {xmp} /CLOSE pdfmark [ {Catalog} {xmp} /Metadata pdfmark "
    "[ /_objdef {ef} /type /stream /OBJ pdfmark [ {ef} (Embedded text of 30 bytes here) /PUT pdfmark "
    "[ {ef} << /Type /EmbeddedFile >> /PUT pdfmark [ {ef} /CLOSE pdfmark "
    "[ /Name (a.txt) /FS << /Type /Filespec /F (a.txt) /EF << /F {ef} >> >> /EMBED pdfmark "
    "[ /NamespacePush pdfmark [ /_objdef {inner} /type /dict /OBJ pdfmark [ /NamespacePop pdfmark "
    "[ /BM /Multiply /SetTransparency pdfmark 0.8 setgray 20 20 30 30 rectfill "
    "[ /T /MP pdfmark [ /T << /A 1 >> /DP pdfmark [ /Span /BMC pdfmark 0.5 setgray 60 20 20 20 rectfill [ /EMC pdfmark "
    "[ /Span {dict} /BDC pdfmark 90 20 10 10 rectfill [ /EMC pdfmark [ /S /StBMC pdfmark [ /EMC pdfmark "
    "[ /Foo pdfmark "
    "[ /_objdef {pic} /BBox [100 10 150 60] /BP pdfmark 0.3 setgray 110 20 30 30 rectfill [ /EP pdfmark [ {pic} /SP pdfmark "
    "[ /DataSource (0 0 moveto) /Level1 (0 0 moveto) /PS pdfmark "
    "[ /_objdef {img} /NI pdfmark gsave 150 60 translate 30 30 scale 2 2 8 [2 0 0 2 0 0] <00ff8040> image grestore "
    "gsave 20 60 translate F execform grestore gsave 60 60 translate F execform grestore",
    // Page 2: a second bead of the story, an annotation and a label.
    "[ /Label (ii) /PAGELABEL pdfmark [ /Title (Story) /Rect [20 20 80 80] /ARTICLE pdfmark "
    "[ /Rect [10 10 30 30] /Contents (Second) /Title (You) /F 2 /ANN pdfmark 0.2 setgray 30 30 100 50 rectfill "
    "gsave 50 100 translate 2 2 scale [ /Rect [0 0 10 10] /Subtype /Square /Color [0 0 1] /F 2 /ANN pdfmark grestore "
    "gsave 100 100 translate F execform grestore",
    // Pages 3 and 4: two plates of one label.
    "[ /Label (1) /PlateColor (Cyan) /PAGELABEL pdfmark 0.4 setgray 10 10 50 50 rectfill",
    "[ /Label (1) /PlateColor (Magenta) /PAGELABEL pdfmark 0.6 setgray 10 10 50 50 rectfill",
};

// What pdfmarksummary.py reads back from the job of those pages.
const char* const kEveryMarkSummary =
    "outline 0 Chapter dest=[page1 /XYZ 0 200 null] count=2\n"
    "outline 1 Section A dest=[page2 /Fit] count=null\n"
    "outline 1 Section B dest=[page3 /Fit] count=null\n"
    "outline 0 Nowhere dest=[null /XYZ null null null] count=null\n"
    "annot 1 Subtype=/Text Rect=[10 150 40 180] C=[1 0 0] T=(Me) M=(D:20260101000000Z)\n"
    "annot 1 Subtype=/Link Rect=[50 150 90 180] Dest=[page2 /XYZ 0 200 null]\n"
    "annot 1 Subtype=/Link Rect=[100 150 140 180] A=<</D [1 /Fit] /F (a.pdf) /S /GoToR>>\n"
    "annot 1 Subtype=/Link Rect=[150 150 190 180] A=<</S /URI /URI (http://example.com/)>>\n"
    "annot 2 Subtype=/Text Rect=[10 10 30 30] T=(You)\n"
    "annot 2 Subtype=/Square Rect=[50 100 70 120] C=[0 0 1]\n"
    "separation 3 /Cyan pages=[page3 page4]\n"
    "separation 4 /Magenta pages=[page3 page4]\n"
    "label 0 <</S /r /St 1>>\n"
    "label 2 <</P (Cyan:) /S /D /St 1>>\n"
    "label 3 <</P (Magenta:) /S /D /St 1>>\n"
    "thread <</Author (A) /Title (Story)>> beads=page1[10 10 90 90],page2[20 20 80 80] linked=true\n"
    "metadata <</Subtype /XML /Type /Metadata>> <x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>\n"
    "openaction [page2 /Fit]\n"
    "attachment a.txt\n";

// The file qpdf checks, and what the document marks became, read back by qpdf, is the job's.
void expectTheEveryMarkDocument(const std::string& path) {
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
    EXPECT_EQ(disttest::runTool("qpdf --json --json-stream-data=inline --decode-level=none " + path +
                                    " | /usr/bin/python3 " ORVO_SOURCE_DIR "/interpreter/distiller2/tests/pdfmarksummary.py",
                                &log),
              0)
        << log;
    EXPECT_EQ(log, kEveryMarkSummary);
}

TEST(DistPdfmark, AJobOfEveryMarkPassesTheIndependentChecks) {
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_PS_XOBJECTS | DIST_SW_ALLOW_TRANSPARENCY | DIST_SW_COMPRESS_PAGES;
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n"
                     "/pdfmark where { pop } { userdict /pdfmark /cleartomark load put } ifelse\n"
                     "/F << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0.5 setgray "
                     "0 0 10 10 rectfill 2 setlinewidth 0 0 moveto 20 20 lineto stroke } >> def\n";
    for (const char* page : kEveryMarkPages) {
        ASSERT_EQ(j.err(std::string("initgraphics ") + page + " lshowpage"), "") << page;
        ps += std::string("initgraphics ") + page + " showpage\n";
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/disteverymark-" + std::to_string(::getpid());
    const std::string pdf = j.file();
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    expectTheEveryMarkDocument(base + ".pdf");
    std::string log;
    EXPECT_EQ(disttest::runTool("pdfinfo " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "Title:           Every mark\n") && has(log, "Author:          Me\n") &&
                has(log, "Subject:         pdfmarks\n") && has(log, "Pages:           4\n"))
        << log;
    EXPECT_EQ(disttest::runTool("pdfinfo -dests " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "   2 [ XYZ    0  200 null      ] \"intro\"")) << log;
    EXPECT_EQ(disttest::runTool("pdfdetach -list " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(log, "1 embedded files\n1: a.txt\n");
    // The embedded file's bytes, all 30 of them.
    EXPECT_EQ(disttest::runTool("pdfdetach -save 1 -o " + base + ".txt " + base + ".pdf && cat " + base + ".txt", &log), 0)
        << log;
    EXPECT_EQ(log, "Embedded text of 30 bytes here");
    std::remove((base + ".txt").c_str());
    // One form XObject a form: the picture and F.
    EXPECT_EQ(disttest::runTool("qpdf --qdf --object-streams=disable " + base + ".pdf -", &log), 0);
    EXPECT_EQ(painttest::Paint::count(log, "/Subtype /Form"), 2u);
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", 4, 30.0);
}

// Each page's marks made once inside a save that a restore of global VM takes back (before the
// page is shown), then again: the restore takes back everything the first made (named objects
// and their streams, the Dests and EmbeddedFiles trees, page labels, outline entries,
// annotations, beads, the document information, named images, marked content), which the
// restore freed and the job's end freed again (found by fuzzing: a corrupted VM, blocks left).
// The file reads as the job without them; the fixture counts the blocks left.
TEST(DistPdfmark, MarksInsideASaveThatARestoreTakesBackLeaveNoTrace) {
    disttest::FormJob j;
    j.state.switches |= DIST_SW_ALLOW_PS_XOBJECTS | DIST_SW_ALLOW_TRANSPARENCY | DIST_SW_COMPRESS_PAGES;
    // The document begins first: a restore over its beginning is refused.
    ASSERT_EQ(j.err("0 0 1 1 rectfill"), "");
    for (const char* page : kEveryMarkPages) {
        ASSERT_EQ(j.err(std::string("initgraphics save ") + page + " restore"), "") << page;
        ASSERT_EQ(j.err(std::string("initgraphics ") + page + " lshowpage"), "") << page;
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/distrestoredmarks-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    expectTheEveryMarkDocument(base + ".pdf");
    std::string log;
    EXPECT_EQ(disttest::runTool("pdfinfo " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(has(log, "Title:           Every mark\n") && has(log, "Pages:           4\n")) << log;
    EXPECT_EQ(disttest::runTool("pdfdetach -list " + base + ".pdf", &log), 0) << log;
    EXPECT_EQ(log, "1 embedded files\n1: a.txt\n");
    std::remove((base + ".pdf").c_str());
}

// One mark (or a few) at a time inside a save that a restore of global VM takes back, with or
// without the document begun, then the job goes on and ends: what the marks made is gone (a
// name no longer finds its object, the trees and lists hold nothing of it), what was made before
// the save stays, and the file is whole. Found by fuzzing and by hand: EMBED and PAGELABEL
// corrupted the VM (a crash at the end of the job), a named stream, a named dictionary and an
// outline entry left blocks behind.
TEST(DistPdfmark, ARestoreOfGlobalVMTakesBackWhatEachMarkMadeSinceItsSave) {
    struct Case {
        const char* code;
        const char* error;    // of the code after the restore
        const char* has;      // pieces the file holds, separated by |
        const char* hasNot;   // pieces it does not
    };
    const Case cases[] = {
        {"save [ /Name (n) /FS << /F (nf) >> /EMBED pdfmark restore", "", "", "(nf)|/EmbeddedFiles"},
        {"save [ /Label (L) /PAGELABEL pdfmark restore", "", "", "(L)|/PageLabels"},
        {"save [ /_objdef {s} /type /stream /OBJ pdfmark restore", "", "", "/Length 0"},
        {"save [ /_objdef {d} /type /dict /OBJ pdfmark restore [ {d} << /B 1 >> /PUT pdfmark", "undefined", "", "/B 1"},
        {"save [ /Title (o) /_objdef {o} /OUT pdfmark restore", "", "", "(o)|/Outlines"},
        {"save [ /Title (o) /_objdef {o} /OUT pdfmark restore [ /Title (p) /_objdef {o} /OUT pdfmark", "", "(p)", "(o)"},
        {"save [ /Title (x) /DOCINFO pdfmark restore [ /Title (y) /DOCINFO pdfmark", "", "(y)", "(x)"},
        {"save [ /PageMode /UseOutlines /Page 1 /View [/Fit] /DOCVIEW pdfmark restore", "", "", "/UseOutlines|/OpenAction"},
        {"save [ /Dest /d /Page 1 /View [/XYZ 0 0 null] /DEST pdfmark restore [ /Dest /e /DEST pdfmark", "", "(e)",
         "(d)"},
        {"save [ /Rect [0 0 10 10] /Contents (c) /ANN pdfmark restore", "", "", "(c)|/Annots"},
        {"save [ /Rect [0 0 10 10] /Page 1 /View [/Fit] /LNK pdfmark restore", "", "", "/Annots"},
        {"[ /Title (o) /Count 1 /OUT pdfmark save [ /Title (p) /OUT pdfmark restore [ /Title (q) /OUT pdfmark", "",
         "(o)|(q)", "(p)"},
        {"save [ /Title (a) /Rect [0 0 1 1] /ARTICLE pdfmark restore [ /Title (b) /Rect [0 0 2 2] /ARTICLE pdfmark", "",
         "(b)", "(a)"},
        {"[ /Title (a) /Rect [0 0 1 1] /ARTICLE pdfmark save [ /Title (a) /Rect [0 0 2 2] /ARTICLE pdfmark restore "
         "[ /Title (a) /Rect [0 0 3 3] /ARTICLE pdfmark",
         "", "/R[0 0 3 3]|/R[0 0 1 1]", "/R[0 0 2 2]"},
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} 3 (pre) /PUT pdfmark save [ {a} 1 (in) /PUT pdfmark "
         "[ {a} 0 [(y) (z)] /PUTINTERVAL pdfmark restore [ {a} 2 (after) /PUT pdfmark",
         "", "[null null(after)(pre)]", "(in)|(y)"},
        {"[ /_objdef {a} /type /array /OBJ pdfmark save [ {a} (x) /APPEND pdfmark restore", "", "", "(x)"},
        // An array grown since the save gets back the one it had then.
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} 1 (pre) /PUT pdfmark save [ {a} 5 (in) /PUT pdfmark "
         "[ {a} (x) /APPEND pdfmark restore [ {a} (after) /APPEND pdfmark",
         "", "[null(pre)(after)]", "(in)|(x)"},
        {"[ /Label (A) /PAGELABEL pdfmark save [ /Label (B) /PAGELABEL pdfmark restore", "", "/Nums[0<</S/A>>]", ""},
        {"[ /_objdef {d} /type /dict /OBJ pdfmark [ {d} << /P 1 >> /PUT pdfmark save [ {d} << /K (v) >> /PUT pdfmark "
         "restore",
         "", "/P 1", "/K(v)"},
        {"[ /_objdef {s} /type /stream /OBJ pdfmark save [ {s} << /K 1 >> /PUT pdfmark [ {s} /CLOSE pdfmark restore", "",
         "stream", "/K 1"},
        // Metadata, PS and BP write at once: a document begun since the save is not taken back.
        {"save [ /_objdef {m} /type /stream /OBJ pdfmark [ {m} (<x/>) /PUT pdfmark [ {Catalog} {m} /Metadata pdfmark "
         "restore",
         "invalidrestore", "/Metadata", ""},
        {"0 0 1 1 rectfill lshowpage save [ /_objdef {m} /type /stream /OBJ pdfmark [ {m} (<x/>) /PUT pdfmark "
         "[ {Catalog} {m} /Metadata pdfmark restore",
         "", "", "/Metadata"},
        {"save [ /NamespacePush pdfmark [ /_objdef {n} /type /dict /OBJ pdfmark restore [ /NamespacePop pdfmark "
         "[ {n} << /A 1 >> /PUT pdfmark",
         "undefined", "", "/A 1"},
        {"[ /NamespacePush pdfmark save [ /_objdef {n} /type /dict /OBJ pdfmark restore [ {n} << /A 1 >> /PUT pdfmark",
         "undefined", "", "/A 1"},
        {"[ /_objdef {f} /type /dict /OBJ pdfmark [ {f} << /F (f) >> /PUT pdfmark save [ /Name (n) /FS {f} /EMBED "
         "pdfmark restore [ /Name (m) /FS {f} /EMBED pdfmark",
         "", "(m)|(f)", "(n)"},
        {"[ /Name (n) /FS << /F (a) >> /EMBED pdfmark save [ /Name (n) /FS << /F (b) >> /EMBED pdfmark "
         "[ /Name (o) /FS << /F (c) >> /EMBED pdfmark restore",
         "", "(n)|(a)", "(b)|(c)|(o)"},
        {"[ /Dest /d /Page 1 /View [/Fit] /DEST pdfmark save [ /Dest /d /Page 1 /View [/FitH 5] /DEST pdfmark restore",
         "", "/Fit]", "/FitH"},
        {"save [ /_objdef {img} /NI pdfmark restore", "", "", ""},
        // The page goes with the restore, and the sequences it opened: the EMC after it is unbalanced.
        {"0 0 1 1 rectfill save [ /T << /A (x) /B [(y)] >> /BDC pdfmark restore [ /EMC pdfmark", "", "", "BDC|EMC"},
        {"save [ /ca 0.5 /SetTransparency pdfmark restore 0 0 1 1 rectfill", "", "", "/ca 0.5"},
        {"save [ /DataSource (0 0 moveto) /Level1 (1 1 moveto) /PS pdfmark restore", "invalidrestore", "/PS1 Do", ""},
        {"0 0 1 1 rectfill lshowpage save [ /DataSource (0 0 moveto) /Level1 (1 1 moveto) /PS pdfmark restore", "", "",
         "/PS1 Do"},
        {"save [ /BBox [0 0 9 9] /BP pdfmark 0 0 1 1 rectfill restore", "invalidrestore", "", ""},
        {"0 0 1 1 rectfill lshowpage save [ /BBox [0 0 9 9] /BP pdfmark 0 0 1 1 rectfill restore", "", "", ""},
        {"0 0 1 1 rectfill lshowpage save [ /BBox [0 0 9 9] /_objdef {p} /BP pdfmark 0 0 1 1 rectfill [ /EP pdfmark "
         "restore [ {p} /SP pdfmark",
         "undefined", "", " Do"},
        // The document begun before the save: what the marks wrote stays, unreferenced.
        {"0 0 1 1 rectfill lshowpage save [ /Title (o) /OUT pdfmark [ /Name (n) /FS << /F (f) >> /EMBED pdfmark "
         "[ /Label (L) /PAGELABEL pdfmark [ /_objdef {s} /type /stream /OBJ pdfmark [ {s} (x) /PUT pdfmark "
         "[ /Dest /d /DEST pdfmark restore",
         "", "", "/Outlines|/EmbeddedFiles|/PageLabels|/Dests"},
        {"0 0 1 1 rectfill lshowpage save [ /Dest /d /Page 1 /X (y) /DEST pdfmark [ /Rect [0 0 1 1] /Page 1 /LNK "
         "pdfmark [ /Title (a) /Rect [0 0 1 1] /ARTICLE pdfmark restore",
         "", "", "/Dests|/Annots|/Threads"},
        {"save [ /_objdef {x} /type /dict /OBJ pdfmark [ {x} << /A {ThisPage} /B {y} >> /PUT pdfmark "
         "[ /_objdef {y} /type /array /OBJ pdfmark restore [ {x} << /A 2 >> /PUT pdfmark",
         "undefined", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        j.state.switches |= DIST_SW_ALLOW_PS_XOBJECTS | DIST_SW_ALLOW_TRANSPARENCY;
        EXPECT_EQ(j.err(k.code), k.error);
        j.job.job().clearStack();
        ASSERT_EQ(j.err("0 0 1 1 rectfill lshowpage lendjob"), "");
        const std::string pdf = j.file();
        const auto pieces = [](const char* list) {
            std::vector<std::string> out;
            for (const char* p = list; *p;) {
                const char* bar = std::strchr(p, '|');
                out.emplace_back(p, bar ? size_t(bar - p) : std::strlen(p));
                p = bar ? bar + 1 : p + std::strlen(p);
            }
            return out;
        };
        for (const std::string& piece : pieces(k.has)) EXPECT_TRUE(has(pdf, piece)) << piece << " in " << pdf;
        for (const std::string& piece : pieces(k.hasNot)) EXPECT_FALSE(has(pdf, piece)) << piece << " in " << pdf;
        expectQpdfPasses(pdf, "distrestoredmark");
    }
}

// Under a save that covers global VM, an inner save covers local VM only: its restore takes the
// job's local values back, so what the marks keep of them is a copy in global VM (a named array
// stored them unconverted, a marked-content sequence kept its property list and a destination
// its view, and the restore's memory, reused, then went into the file).
TEST(DistPdfmark, WhatTheMarksKeepOutlivesARestoreOfLocalVM) {
    const char* const reuse = " /keep 300 array def 0 1 299 { keep exch 4 string put } for ";
    struct Case {
        const char* code;
        const char* has;  // a piece the file holds
    };
    const Case cases[] = {
        {"[ /_objdef {a} /type /array /OBJ pdfmark [ {a} 3 (pre) /PUT pdfmark save [ {a} 1 (in) /PUT pdfmark "
         "[ {a} 4 [(x) [(y)]] /PUTINTERVAL pdfmark restore",
         "[null(in) null(pre)(x)[(y)]]"},
        {"0 0 1 1 rectfill save [ /T << /A (x) /B [(y)] >> /BDC pdfmark restore", "/T <</A(x)/B[(y)]>>BDC"},
        {"save [ /Dest /d /Page 1 /View [/XYZ (s) [(t)] null] /DEST pdfmark restore", "/XYZ(s)[(t)] null]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        FormJob j;
        // The outermost save stays open: the next is an inner one.
        ASSERT_EQ(j.err(std::string("save pop ") + k.code + reuse + "[ /EMC pdfmark 0 0 1 1 rectfill lshowpage lendjob"),
                  "");
        const std::string pdf = j.file();
        EXPECT_TRUE(has(pdf, k.has)) << pdf;
        expectQpdfPasses(pdf, "distlocalmark");
    }
}


}  // namespace

namespace {

// An EP with no picture open leaves the page's content and its compression as they were.
TEST(DistPictures, AnEndWithoutABeginChangesNothing) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        disttest::FormJob j;
        if (compress) j.state.switches |= DIST_SW_COMPRESS_PAGES;
        const uint32_t switches = j.state.switches;
        ASSERT_EQ(j.err("0 0 1 1 rectfill"), "");
        const std::string before = j.pageText();
        ASSERT_EQ(j.err("[ /EP pdfmark [ /EP pdfmark"), "");
        EXPECT_EQ(j.job.job().messages, "");
        EXPECT_EQ(j.state.switches, switches);
        EXPECT_EQ(j.pageText(), before);
        EXPECT_EQ(j.forms(), 0);
    }
}

}  // namespace

namespace {

// A picture level that runs out of memory at any allocation of its beginning fails with
// VMerror, leaves its parent's content current and nothing behind; the job goes on.
TEST(DistPictures, APictureThatRunsOutOfMemoryLeavesItsParentCurrent) {
    int failures = 0;
    for (int n = 0; n < 400; ++n) {
        SCOPED_TRACE(n);
        disttest::FormJob j;
        ASSERT_EQ(j.err("0 0 1 1 rectfill"), "");
        j.job.job().clearStack();
        j.run("[ /_objdef {p} /BBox [0 0 9 9] /BP ]");
        VmContext* ctx = j.ctx();
        ASSERT_TRUE(vmIsType(vmArg(ctx, 0), VT_ARRAY));
        DeviceNode* node = j.layer->layerNode;
        ASSERT_NE(node, nullptr);
        gMemFailAfter = n;
        const int e = distBeginPicture(ctx, node, vmArr(vmArg(ctx, 0)));
        const bool hit = gMemFailAfter < 0;
        gMemFailAfter = -1;
        j.job.job().clearStack();
        DistContent* now = nullptr;
        devControl(ctx, 0x13805, &now, sizeof now);
        if (e == 0) {
            EXPECT_FALSE(hit) << "an allocation failed and the level began";
            EXPECT_NE(now, j.layer);
            ASSERT_EQ(j.err("[ /EP pdfmark lshowpage lendjob"), "");
            break;
        }
        ++failures;
        EXPECT_EQ(e, E_VMerror);
        EXPECT_EQ(now, j.layer) << "the parent is current again";
        EXPECT_EQ(j.forms(), 0) << "no form record is left";
        ASSERT_EQ(j.err("2 2 3 3 rectfill [ /EP pdfmark lshowpage lendjob"), "");
        EXPECT_TRUE(has(j.file(), "%%EOF")) << "the job ends its file";
    }
    EXPECT_GT(failures, 3);
}

}  // namespace
