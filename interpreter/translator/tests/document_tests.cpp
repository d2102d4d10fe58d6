// Jobs translated by a PostScript-output instance: page start, replay and
// end, the per-page files, the document structure of the three output modes,
// the injection events and the document comments taken from the job. Every
// document goes through the DSC checker and gs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "xlatjobfixture.h"

namespace {

using xlattest::Instance;

const char* const kOut = "filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11";

std::string opts(const std::string& device, const std::string& items = "") {
    return device + ";" + kOut + (items.empty() ? "" : ";" + items);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

const char* const kStroke = "newpath 100 100 moveto 300 400 lineto stroke ";

TEST(XlatDocument, APageShownWithCopiesEndsWithTheCopyCount) {
    const struct {
        const char* items;
        bool copies;
    } cases[] = {{"", true}, {"eps", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        Instance in;
        const std::string said = in.translate(opts("xlat", c.items), std::string(kStroke) + "/#copies 3 def showpage");
        EXPECT_EQ(said, "");
        const std::string doc = in.file("out.ps");
        EXPECT_EQ(doc.find("pr\n/#copies 3 def\n") != std::string::npos, c.copies) << doc;
        EXPECT_NE(doc.find("pr\n"), std::string::npos);
        xlattest::expectValidDocument(doc);
        // Every temporary file of the job is gone.
        EXPECT_TRUE(in.files("xtqx-").empty());
    }
}

TEST(XlatDocument, SeparationsReplayThePageOncePerPlate) {
    Instance in;
    const std::string said = in.translate(
        opts("xlatsep", "level2"),
        "<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Gold] "
        "/SeparationOrder [/Cyan /Magenta /Yellow /Black /Gold] >> setpagedevice " +
            std::string(kStroke) + "showpage");
    EXPECT_EQ(said, "");
    const std::string doc = in.file("out.ps");
    orvotest::DscReport r = orvotest::dscCheck(doc);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.pages.size(), 5u) << doc;
    EXPECT_EQ(r.header["Pages"], "5");
    for (const char* ink : {"(Cyan)1 ink\n", "(Magenta)2 ink\n", "(Yellow)3 ink\n", "(Black)4 ink\n", "(Gold)-1 ink\n"})
        EXPECT_EQ(count(doc, ink), 1) << ink;
    EXPECT_EQ(count(doc, "%%PlateColor: Yellow\n"), 1);
    // Every plate is the one interpreter page.
    for (const auto& p : r.pages) EXPECT_EQ(p.first, "1");
    EXPECT_NE(doc.find("/Transscreens 5 ^"), std::string::npos);
    xlattest::expectValidDocument(doc);
}

TEST(XlatDocument, PerPageFileNames) {
    const struct {
        const char* device;
        const char* name;
        const char* body;
        std::vector<std::string> files;
    } cases[] = {
        {"xlat", "%kpl%out_%d.ps", "showpage showpage", {"out_1.ps", "out_2.ps"}},
        {"xlatsep", "%%kpl%%sep_%s_%d.ps",
         "<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationOrder [/Cyan /Black] >> setpagedevice showpage",
         {"sep_Cyan_1.ps", "sep_Black_1.ps"}},
        // Other conversions of the job's template stay as they are.
        {"xlat", "%kpl%p%x%n_%d.ps", "showpage", {"p%x%n_1.ps"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        const std::string said = in.translate(std::string(c.device) + ";multiple;temp=%temp%xt;filename=" + c.name, c.body);
        EXPECT_EQ(said, "");
        for (const std::string& f : c.files) {
            const std::string doc = in.file(f);
            ASSERT_NE(doc, "<none>") << f;
            orvotest::DscReport r = orvotest::dscCheck(doc);
            EXPECT_EQ(r.error, "") << doc;
            EXPECT_EQ(r.header["Pages"], "1");
            xlattest::expectValidDocument(doc);
        }
        EXPECT_TRUE(in.files("xtqx-").empty());
    }
}

TEST(XlatDocument, PerPageFileNameTemplates) {
    const struct {
        const char* device;
        const char* name;
        int32_t nextPage;
        const char* plate;
        const char* expected;
    } cases[] = {
        // The text up to "%utf8%" is kept as it is; the page just finished is next - 1.
        {"xlat", "%kpl%%utf8%out_%d.ps", 3, "", "%kpl%%utf8%out_2.ps"},
        // Elsewhere "%%" is a percent sign, so a device prefix there is written doubled.
        {"xlatsep", "%%kpl%%%s_%d.ps", 2, "Cyan", "%kpl%Cyan_7.ps"},
        {"xlatsep", "%%kpl%%%d_%s.ps", 2, "Cyan", "%kpl%7_Cyan.ps"},
        {"xlatsep", "%%kpl%%plate_%s.ps", 2, "Black", "%kpl%plate_Black.ps"},
        // A plate named with path separators stays in the folder.
        {"xlatsep", "%%kpl%%plate_%s.ps", 2, "../..\\x:%y", "%kpl%plate_.._.._x__y.ps"},
        {"xlat", "%%kpl%%a%x%n%%_%d_%d.ps", 5, "", "%kpl%a%x%n%_4_%d.ps"},
        {"xlat;eps;epsdir=%kpl%figs/", "f%d.eps", 2, "", "%kpl%figs/f1.eps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string options = c.device;
        options += ";temp=%ram%t;filename=";
        options += c.name;
        xlattest::Direct d(options);
        XlatDevice* dev = d.dev();
        ASSERT_NE(dev, nullptr);
        dev->job->nextPage = c.nextPage;
        dev->job->currentPage = 7;
        std::snprintf(dev->job->plateName, sizeof dev->job->plateName, "%s", c.plate);
        char out[1024];
        ASSERT_EQ(xlatPageFileName(dev, out, sizeof out), 0);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(xlatPageFileName(dev, out, 8), E_limitcheck);
    }
}

TEST(XlatDocument, CopypageKeepsTheMarksForTheNextPage) {
    xlattest::Direct d("xlat;width=8.5;height=11");
    // The Level 2 copypage (the Level 3 one erases as showpage does).
    d.run("<< /copypageL3 false >> setuserparams newpath 100 100 moveto 200 200 lineto stroke copypage showpage showpage");
    ASSERT_EQ(d.error, "");
    const XlatJob* job = d.dev()->job;
    ASSERT_EQ(job->pageRecords, 3);
    EXPECT_GT(job->pages[0].marks[2], 0);
    EXPECT_EQ(job->pages[1].marks[2], job->pages[0].marks[2]);
    EXPECT_EQ(job->pages[2].marks[2], 0);
}

TEST(XlatDocument, UnshownPagesAndEmptyJobsWriteNothing) {
    Instance in;
    // A page drawn but never shown is dropped with its body.
    EXPECT_EQ(in.translate(opts("xlat"), std::string(kStroke) + "showpage " + kStroke), "");
    const std::string doc = in.file("out.ps");
    EXPECT_EQ(orvotest::dscCheck(doc).header.at("Pages"), "1");
    EXPECT_TRUE(in.files("xtqx-").empty());
    // A job with no page writes no document in the whole-document mode.
    Instance empty;
    EXPECT_EQ(empty.translate(opts("xlat"), kStroke), "");
    EXPECT_EQ(empty.file("out.ps"), "<none>");
    EXPECT_TRUE(empty.files("xtqx-").empty());
}

TEST(XlatDocument, StreamedOutputWritesItsHeaderAtTheFirstPageAndItsTrailerAtTheEnd) {
    Instance in;
    in.run("<< /OutputDevice (" + opts("xlat", "level3;type42;streamable") + ") >> setpagedevice " + kStroke +
           "showpage");
    // Inside the job: the header and the first page are out, no trailer yet.
    const std::string during = in.file("out.ps");
    in.endDevice();
    const std::string doc = in.file("out.ps");
    EXPECT_NE(during.find("%%BoundingBox: (atend)\n"), std::string::npos) << during;
    EXPECT_NE(during.find("%%Page: 1 1\n"), std::string::npos) << during;
    EXPECT_EQ(during.find("%%Trailer"), std::string::npos) << during;
    EXPECT_NE(doc.find("%%Trailer\nend\n%%Pages: 1\n"), std::string::npos) << doc;
    // The set-up's dictionaries in their header forms, empty; each page adds to them incrementally.
    EXPECT_NE(doc.find("Transdict begin\nDefineIdentity-H\n/Transfonts 50 ^\nend\n/Transspaces 7 ^\nend\n"
                       "/Transfunctions 4 ^\nend\n/Transpatterns 4 ^\nend\n/Transimages 4 ^\nend\n"),
              std::string::npos)
        << doc;
    EXPECT_TRUE(std::regex_search(doc, std::regex("%%PageBoundingBox: 9[89] 9[89] 30[12] 40[12] \n%%HiResBoundingBox: 9")))
        << doc;
    // A page that shows no text has no font section.
    EXPECT_EQ(doc.find("Transfonts begin"), std::string::npos) << doc;
    orvotest::DscReport r = orvotest::dscCheck(doc);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.header["Pages"], "1");
    xlattest::expectValidDocument(doc);
}

// A streamed prolog carries every procset the options allow, in the
// document's order: execfunction before the patterns.
TEST(XlatDocument, AStreamedPrologKeepsTheProcsetOrder) {
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat", "level3;type42;streamable"), std::string(kStroke) + "showpage"), "");
    const std::string doc = in.file("out.ps");
    const char* const kOrder[] = {"Translator_basic", "Translator_level3_check", "Translator_type42_check",
                                  "Translator_text", "Translator_type3", "Translator_image_level2",
                                  "Translator_masked_image_level3", "Tuln_blend_level3_emulation",
                                  "Translator_form_level2", "Translator_execfunction", "Translator_pattern_level2",
                                  "Translator_inline_images", "Translator_custom_colour", "Translator_hifi_colour",
                                  "Translator_type1_flex", "Translator_CIDFont"};
    size_t at = 0;
    for (const char* name : kOrder) {
        const size_t found = doc.find(std::string("%%BeginResource: file ") + name + " ");
        ASSERT_NE(found, std::string::npos) << name;
        EXPECT_GT(found, at) << name;
        at = found;
    }
    xlattest::expectValidDocument(doc);
}

TEST(XlatDocument, AStreamedJobWithoutPagesIsStillComplete) {
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat", "level3;type42;streamable"), kStroke), "");
    const std::string doc = in.file("out.ps");
    orvotest::DscReport r = orvotest::dscCheck(doc);
    EXPECT_EQ(r.error, "") << doc;
    EXPECT_EQ(r.header["Pages"], "0");
    xlattest::expectValidDocument(doc);
    EXPECT_TRUE(in.files("xtqx-").empty());
}

TEST(XlatDocument, AStreamedSeparationsJobRuns) {
    Instance in;
    EXPECT_EQ(in.translate(opts("xlatsep", "level3;type42;streamable"),
                           "<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationOrder [/Black] >> "
                           "setpagedevice showpage"),
              "");
    const std::string doc = in.file("out.ps");
    EXPECT_EQ(doc.find("/Transimages"), std::string::npos);
    xlattest::expectValidDocument(doc);
}

TEST(XlatDocument, WithoutCommentsOnlyTheFirstLineIsAComment) {
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat", "nocomments"), "showpage"), "");
    const std::string doc = in.file("out.ps");
    EXPECT_EQ(doc.substr(0, 15), "%!PS-Adobe-3.0\n");
    EXPECT_EQ(doc.find("%%"), std::string::npos) << doc;
    EXPECT_EQ(doc.substr(doc.size() - 4), "end\n");
    for (const char* call : {"stpg\n", "ps\n", "shpg\n", "pr\n"}) EXPECT_NE(doc.find(call), std::string::npos) << call;
    const xlattest::GsResult r = xlattest::runGs(doc);
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(XlatDocument, EpsHeaders) {
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat", "eps"), std::string(kStroke) + "showpage"), "");
    const std::string doc = in.file("out.ps");
    EXPECT_EQ(doc.substr(0, 24), "%!PS-Adobe-3.0 EPSF-3.0\n");
    for (const char* absent : {"%%Pages", "%%PageOrder", "%%Page:", "%%BeginPageSetup", "%%EndPageSetup", "stpg\n", "om0\n"})
        EXPECT_EQ(doc.find(absent), std::string::npos) << absent;
    // The page's marks in default user space, rounded outwards.
    EXPECT_TRUE(std::regex_search(doc, std::regex("%%BoundingBox: 9[89] 9[89] 30[12] 40[12] \n"))) << doc;
    xlattest::expectValidDocument(doc);
}

// The pages' sizes gs's bbox device finds, each "WxH" from the fine box
// rounded to the point (a fill of the page reaches a hundredth past its edges).
std::string pageSizes(const std::string& bbox) {
    std::string sizes;
    const std::regex box(R"(%%HiResBoundingBox: (\S+) (\S+) (\S+) (\S+))");
    for (std::sregex_iterator it(bbox.begin(), bbox.end(), box), end; it != end; ++it) {
        const double w = std::stod((*it)[3]) - std::stod((*it)[1]), h = std::stod((*it)[4]) - std::stod((*it)[2]);
        sizes += (sizes.empty() ? "" : " ") + std::to_string(std::lround(w)) + "x" + std::to_string(std::lround(h));
    }
    return sizes;
}

TEST(XlatDocument, PageSizesInTheSetUpOrOnEveryPage) {
    // Equal pages: the size only in the document set-up.
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat"), "clippath fill showpage clippath fill showpage"), "");
    const std::string doc = in.file("out.ps");
    const size_t setupEnd = doc.find("%%EndSetup");
    ASSERT_NE(setupEnd, std::string::npos);
    EXPECT_EQ(count(doc.substr(0, setupEnd), "612 792 0 stpg\n"), 1);
    EXPECT_EQ(count(doc.substr(setupEnd), "stpg\n"), 0);
    xlattest::expectValidDocument(doc);
    // Each page filled whole: gs's bbox device finds every page at its size.
    xlattest::GsResult bbox = xlattest::runGs(doc, "bbox");
    EXPECT_EQ(count(bbox.output, "%%BoundingBox"), 2) << bbox.output;
    EXPECT_EQ(pageSizes(bbox.output), "612x792 612x792") << bbox.output;
    // One page of another size: every page sets its own.
    xlattest::Direct d("xlat;width=8.5;height=11");
    d.run("clippath fill showpage clippath fill showpage clippath fill showpage");
    ASSERT_EQ(d.dev()->job->pageRecords, 3);
    XlatPageRecord& second = d.dev()->job->pages[1];
    second.width = 300;
    second.height = 400;
    d.dev()->job->sameSize = 0;
    d.run("<< /OutputDevice (xlat;filename=%ram%other.ps;temp=%ram%o) >> setpagedevice");
    const std::string sized = d.ramFile("%ram%out.ps");
    const size_t end = sized.find("%%EndSetup");
    ASSERT_NE(end, std::string::npos) << sized;
    EXPECT_EQ(count(sized.substr(end), "612 792 0 stpg\n"), 2);
    EXPECT_EQ(count(sized.substr(end), "300 400 0 stpg\n"), 1);
    xlattest::expectValidDocument(sized);
    bbox = xlattest::runGs(sized, "bbox");
    EXPECT_EQ(count(bbox.output, "%%BoundingBox"), 3) << bbox.output;
    EXPECT_EQ(pageSizes(bbox.output), "612x792 300x400 612x792") << bbox.output;
}

// The page takes the size the job asks for, not the option's (the DOM
// adapter sets each page's size this way).
TEST(XlatDocument, APageSizeOfTheJobIsThePagesSize) {
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat"), "<< /PageSize [300 400] >> setpagedevice showpage"), "");
    const std::string doc = in.file("out.ps");
    EXPECT_EQ(count(doc, "300 400 0 stpg\n"), 1) << doc;
    EXPECT_EQ(count(doc, "612 792 0 stpg\n"), 0);
    xlattest::expectValidDocument(doc);
}

// A size of no whole points (A5) is written as asked, not truncated nor
// rounded to the device's pixels.
TEST(XlatDocument, APageSizeOfFractionalPointsIsWrittenAsItIs) {
    for (const char* dpi : {"", "dpi=150"}) {
        SCOPED_TRACE(dpi);
        Instance in;
        EXPECT_EQ(in.translate(opts("xlat", dpi), "<< /PageSize [419.53 595.28] >> setpagedevice showpage"), "");
        const std::string doc = in.file("out.ps");
        EXPECT_EQ(count(doc, "419.53 595.28 0 stpg\n"), 1) << doc;
        xlattest::expectValidDocument(doc);
    }
}

TEST(XlatDocument, FirstPageNumberLabelsThePages) {
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat", "pagenum=5"), "showpage showpage showpage"), "");
    orvotest::DscReport r = orvotest::dscCheck(in.file("out.ps"));
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.pages.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.pages[size_t(k)].first, std::to_string(5 + k));
        EXPECT_EQ(r.pages[size_t(k)].second, k + 1);
    }
    EXPECT_EQ(r.header["Pages"], "3");
    // The creation date in its 24-character form.
    EXPECT_TRUE(std::regex_match(r.header["CreationDate"],
                                 std::regex(R"(\((Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 123][0-9] \d\d:\d\d:\d\d \d{4}\))")))
        << r.header["CreationDate"];
}

// The injection hook writes a marker per event and page.
int marker(void*, int32_t event, int32_t page, XlatWriterContext* writer, XlatHookWriter write) {
    const std::string s = "%EVENT " + std::to_string(event) + " " + std::to_string(page) + "\n";
    return write(writer, reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}
int refuse(void*, int32_t event, int32_t, XlatWriterContext*, XlatHookWriter) { return event == 4 ? 1 : 0; }

TEST(XlatDocument, InjectionEventsAtTheirPlaces) {
    const struct {
        const char* body;
        const char* events;
    } cases[] = {
        {"showpage showpage", "0 0,1 0,2 0,3 0,4 0,5 0,6 0,4 1,5 1,6 1,7 0"},
        {"showpage", "0 0,1 0,2 0,3 0,4 0,5 0,6 0,7 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Instance in;
        ASSERT_EQ(xlatRecordJobSetup(in.ctx(), marker, &in), 0);
        char items[128];
        std::snprintf(items, sizeof items, "injectioncallback=%p;injectioncallbackusr=%p",
                      reinterpret_cast<void*>(marker), static_cast<void*>(&in));
        EXPECT_EQ(in.translate(opts("xlat", items), c.body), "");
        const std::string doc = in.file("out.ps");
        std::string events;
        for (size_t at = doc.find("%EVENT "); at != std::string::npos; at = doc.find("%EVENT ", at + 1)) {
            const size_t end = doc.find('\n', at);
            events += (events.empty() ? "" : ",") + doc.substr(at + 7, end - at - 7);
        }
        EXPECT_EQ(events, c.events) << doc;
        // Events 0 and 1 come before the first line, 7 after %%EOF.
        EXPECT_EQ(doc.find("%EVENT 0 0\n%EVENT 1 0\n%!PS-Adobe-3.0\n"), 0u);
        EXPECT_NE(doc.find("%%EOF\n%EVENT 7 0\n"), std::string::npos);
        const size_t first = doc.find("%!PS"), last = doc.find("%EVENT 7");
        xlattest::expectValidDocument(doc.substr(first, last - first));
        xlatForgetJobSetup(in.ctx());
    }
    // A nonzero answer stops the writer with ioerror.
    Instance in;
    ASSERT_EQ(xlatRecordJobSetup(in.ctx(), refuse, nullptr), 0);
    char items[128];
    std::snprintf(items, sizeof items, "injectioncallback=%p;injectioncallbackusr=(nil)", reinterpret_cast<void*>(refuse));
    in.run("<< /OutputDevice (" + opts("xlat;multiple", items) + ") >> setpagedevice showpage");
    EXPECT_NE((in.job->output + in.job->messages).find("ioerror"), std::string::npos) << in.job->output;
    in.endDevice();
    xlatForgetJobSetup(in.ctx());
}

TEST(XlatDocument, IncomingTitleAndFor) {
    const struct {
        std::string comments;
        const char* title;
        const char* forValue;
    } cases[] = {
        {"(Title: Annual report) (Title: Second)", "Annual report", nullptr},
        {"(Author: Ann) (For: Bob)", nullptr, "Ann"},
        {"(%Title: Kept)", "Kept", nullptr},
        {"(BeginDocument: inner.eps) (Title: Inner) (EndDocument) (Title: Outer)", "Outer", nullptr},
        // A title longer than a header line is cut, and the line keeps its end.
        {"(Title: " + std::string(300, 'x') + ")", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments);
        Instance in;
        std::string body = "[ " + c.comments + " ] { mark exch /DSC tulndscmark } forall showpage";
        EXPECT_EQ(in.translate(opts("xlat", "processdsc"), body), "");
        orvotest::DscReport r = orvotest::dscCheck(in.file("out.ps"));
        EXPECT_EQ(r.error, "");
        const std::string title = c.title ? c.title : c.comments.size() > 300 ? std::string(200, 'x') : "<none>";
        EXPECT_EQ(r.header.count("Title") ? r.header.at("Title") : "<none>", title);
        EXPECT_EQ(r.header.count("For") ? r.header.at("For") : "<none>", c.forValue ? c.forValue : "<none>");
    }
    // Nested documents are bounded: a hostile job cannot open levels without end.
    Instance deep;
    deep.run("<< /OutputDevice (" + opts("xlat", "processdsc") +
             ") >> setpagedevice 300 { mark (BeginDocument: x) /DSC tulndscmark } repeat");
    EXPECT_NE((deep.job->output + deep.job->messages).find("limitcheck"), std::string::npos) << deep.job->output;
    deep.endDevice();
    // Without ";processdsc" the comments are not taken, and the operands still go.
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat"), "mark (Title: T) /DSC tulndscmark count showpage"), "");
    EXPECT_EQ(orvotest::dscCheck(in.file("out.ps")).header.count("Title"), 0u);
}

TEST(XlatDocument, DeclaredBoxes) {
    // Without ";preservebbox" the boxes are ignored and their arrays removed.
    Instance plain;
    EXPECT_EQ(plain.run("<< /OutputDevice (" + opts("xlat", "processdsc") +
                        ") >> setpagedevice mark [1 2 3 4] tulnboundingbox count"),
              "0");
    plain.endDevice();
    // A box of three numbers is a rangecheck.
    Instance bad;
    bad.run("<< /OutputDevice (" + opts("xlat", "processdsc;preservebbox") +
            ") >> setpagedevice mark [1 2 3] tulnboundingbox");
    EXPECT_NE((bad.job->output + bad.job->messages).find("rangecheck"), std::string::npos) << bad.job->output;
    bad.endDevice();
    // The declared boxes reach the header: no HiResBoundingBox without a declared one.
    Instance in;
    EXPECT_EQ(in.translate(opts("xlat", "processdsc;preservebbox"),
                           "mark [10.5 20.5 200.2 300.7] tulnboundingbox "
                           "mark [1 2 3 4] tulnboundingbox showpage"),
              "");
    const std::string doc = in.file("out.ps");
    EXPECT_NE(doc.find("%%BoundingBox: 10 20 201 301\n"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("%%HiResBoundingBox"), std::string::npos);
    xlattest::expectValidDocument(doc);
    // Streamed: the trailer repeats the declared box with six decimals.
    Instance streamed;
    EXPECT_EQ(streamed.translate(opts("xlat", "processdsc;preservebbox;level3;type42;streamable"),
                                 "mark [10 20 200 300] tulnboundingbox showpage"),
              "");
    const std::string sdoc = streamed.file("out.ps");
    EXPECT_NE(sdoc.find("%%BoundingBox: 10 20 200 300\n%%HiResBoundingBox: 10.000000 20.000000 200.000000 300.000000\n"),
              std::string::npos)
        << sdoc;
    xlattest::expectValidDocument(sdoc);
}

}  // namespace

namespace {

// One file per page: the marks and procset needs start again for each file.
TEST(XlatDocument, EachPerPageFileStartsWithNoNeeds) {
    const struct {
        const char* options;
        int32_t procsets;
        uint8_t level2;
    } cases[] = {{"xlat;multiple", 1, 0}, {"xlat", 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        xlattest::Direct d(c.options);
        XlatJob* job = d.dev()->job;
        job->procsets |= 0x2;
        job->level2Used = 1;
        job->processColours = 0x80;
        d.run("showpage");
        EXPECT_EQ(job->procsets, c.procsets);
        EXPECT_EQ(job->level2Used, c.level2);
        EXPECT_EQ(job->processColours, c.level2 ? 0x80u : 0u);
    }
}

std::string colourLayers(VmContext* ctx) {
    std::string names;
    for (const char* name : kXlatColourLayerNames) {
        const DeviceDescriptor* d = devFindDescriptor(ctx, name);
        names += std::string(names.empty() ? "" : " ") + (d && d->name ? d->name : "<none>");
    }
    return names;
}

// An abandoned job writes no document, and the bodies of its pages go; the
// standard colour decoders get their names back, abandoned or not.
TEST(XlatDocument, AnAbandonedJobLeavesNoFiles) {
    for (const bool abandon : {true, false}) {
        SCOPED_TRACE(abandon ? "abandoned" : "ended");
        xlattest::Direct d("xlat;level2");
        VmContext* ctx = d.ctx();
        EXPECT_EQ(colourLayers(ctx), "@xlat_frontcie2base @xlat_cie2base @xlat_ind2base @xlat_csd2base");
        d.run("showpage showpage newpath 0 0 moveto 9 9 lineto stroke");
        ASSERT_EQ(d.dev()->job->pageRecords, 2);
        EXPECT_NE(d.ramFile("%ram%tqx-pg0"), "<none>");
        const uint32_t kept = ctx->interrupt;
        if (abandon) ctx->interrupt = E_interrupt;
        EXPECT_EQ(xlatEndJob(ctx, d.base()), 0);
        ctx->interrupt = kept;
        EXPECT_EQ(colourLayers(ctx), "@frontcie2base @cie2base @ind2base @csd2base");
        for (const char* name : {"%ram%tqx-pg0", "%ram%tqx-pg1", "%ram%tqx-pg2"}) EXPECT_EQ(d.ramFile(name), "<none>") << name;
        EXPECT_EQ(d.ramFile("%ram%out.ps") == "<none>", abandon);
    }
    // A second translator opened while the first's layers are in place holds
    // them too: either end leaves them to the other.
    const std::string own = "@xlat_frontcie2base @xlat_cie2base @xlat_ind2base @xlat_csd2base";
    const std::string standard = "@frontcie2base @cie2base @ind2base @csd2base";
    for (const bool innerFirst : {true, false}) {
        SCOPED_TRACE(innerFirst ? "inner ends first" : "outer ends first");
        xlattest::Direct d("xlat;level2");
        XlatJob* outer = d.dev()->job;
        ASSERT_EQ(outer->colourLayerFlags, 0xfu);
        XlatJob inner{};
        XlatDevice innerDevice{};
        innerDevice.job = &inner;
        EXPECT_EQ(xlatTakeColourLayers(d.ctx(), &innerDevice), 0);
        EXPECT_EQ(inner.colourLayerFlags, 0xfu);
        xlatReleaseColourLayers(d.ctx(), innerFirst ? &inner : outer);
        EXPECT_EQ(colourLayers(d.ctx()), own);
        xlatReleaseColourLayers(d.ctx(), innerFirst ? outer : &inner);
        EXPECT_EQ(colourLayers(d.ctx()), standard);
    }
    // The next device of the job opens before the last one's end.
    xlattest::Direct d("xlat;level2");
    d.run("<< /OutputDevice (xlat;level2;filename=%ram%o2.ps;temp=%ram%t2) >> setpagedevice");
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(colourLayers(d.ctx()), own);
    EXPECT_EQ(xlatEndJob(d.ctx(), d.base()), 0);
    EXPECT_EQ(colourLayers(d.ctx()), standard);
}

// The translator's colour decoders take the standard names only when the
// output may carry CIE-based colour; without it the interpreter's own stay,
// and the job's end leaves them as they were.
TEST(XlatDocument, TheColourDecodersAreTheTranslatorsOnlyWithCie) {
    const std::string own = "@xlat_frontcie2base @xlat_cie2base @xlat_ind2base @xlat_csd2base";
    const std::string standard = "@frontcie2base @cie2base @ind2base @csd2base";
    const struct {
        const char* options;
        bool translators;
    } cases[] = {
        {"xlat", false},                // level 1 bans CIE
        {"xlat;level2", true},
        {"xlat;level3", true},
        {"xlat;level3;nocie", false},
        {"xlatsep;level3", true},       // separations ban ICC, not CIE
        {"xlatsep;level2;nocie", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        xlattest::Direct d(c.options);
        ASSERT_EQ(d.error, "");
        XlatJob* job = d.dev()->job;
        EXPECT_EQ(colourLayers(d.ctx()), c.translators ? own : standard);
        EXPECT_EQ(job->colourLayerFlags, c.translators ? 0xfu : 0u);
        // A page paints and the document is written either way.
        d.run("0.5 setgray 0 0 moveto 9 0 lineto 9 9 lineto closepath fill showpage");
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(xlatEndJob(d.ctx(), d.base()), 0);
        EXPECT_EQ(colourLayers(d.ctx()), standard);
        EXPECT_NE(d.ramFile("%ram%out.ps").find("%%EOF"), std::string::npos);
    }
}

// The checker itself finds the faults it is there to find.
TEST(XlatDocument, TheDscCheckerFindsStructureFaults) {
    const std::string head = "%!PS-Adobe-3.0\n%%Pages: 1\n%%DocumentCustomColors: (A)\n%%+ (B)\n%%EndComments\n";
    const std::string page = "%%Page: 1 1\n%%BeginPageSetup\n%%EndPageSetup\nshowpage\n";
    const std::string tail = "%%Trailer\n%%EOF\n";
    const struct {
        std::string document;
        const char* error;  // the start of the error, "" when the document conforms
    } cases[] = {
        {head + page + tail, ""},
        {"%!PS-Adobe-2.0\n" + page, "header line"},
        {head + "%%BeginProlog\n" + page + tail, "%%Page inside %%BeginProlog"},
        {head + "%%EndProlog\n" + page + tail, "unbalanced %%EndProlog"},
        {"%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n" + page + tail, "(atend) value of Pages"},
        {"%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n" + page + "%%Trailer\n%%Pages: 1\n%%EOF\n", ""},
        {head + "%%Page: 1 2\n" + tail, "page ordinal out of order"},
        {head + page + page.substr(0, 10) + "2\n" + tail, "%%Pages 1 but 2 pages"},
        {head + "%%BeginData: 4 Binary Bytes\nabcd\n%%EndData\n" + page + tail, ""},
        {head + "%%BeginData: 3 Binary Bytes\nabcd\n%%EndData\n" + page + tail, "BeginData count"},
        {head + page + "%%Trailer\n", "no %%EOF"},
        {head + page + tail + "x\n", "text after %%EOF"},
    };
    for (const auto& c : cases) {
        const orvotest::DscReport r = orvotest::dscCheck(c.document);
        EXPECT_EQ(r.error.substr(0, std::strlen(c.error)), c.error) << c.document << "\n" << r.error;
        if (!*c.error) { EXPECT_EQ(r.error, ""); }
    }
    EXPECT_EQ(orvotest::dscCheck(head + page + tail).header.at("DocumentCustomColors"), "(A) (B)");
}

// A page set-up that finds nothing pending writes nothing between its
// comments but the page save, for a first page number of 0 too.
TEST(XlatDocument, APageSetUpWithNothingPendingWritesOnlyThePageSave) {
    for (const char* items : {"pagenum=0", "pagenum=1"}) {
        SCOPED_TRACE(items);
        Instance in;
        EXPECT_EQ(in.translate(opts("xlat", items), "showpage showpage"), "");
        const std::string doc = in.file("out.ps");
        EXPECT_EQ(count(doc, "%%BeginPageSetup\nps\n%%EndPageSetup\n"), 2) << doc;
        EXPECT_EQ(doc.find("Transpatterns begin"), std::string::npos);
        xlattest::expectValidDocument(doc);
    }
}

// PDFsetuppage over a job's own page procedures (the request and the box readers recorded): the
// page size, and the page matrix relative to the default one, for each quarter turn and box name.
TEST(XlatDocument, PdfPagesTakeTheirBoxTurnedByTheirRotation) {
    Instance in;
    const std::string device = "<< /OutputDevice (" + opts("xlat") + ") >> setpagedevice ";
    const std::string procs =
        "/log () def /xlatsetpdf {/log (pdf) def} def /rot 0 def /PDFpagerotation {pop pop rot} def "
        "/PDFpagebbox {pop pop 0 0 612 792} def /PDFpagecropbox {pop pop 110 20 10 220} def "
        "/PDFpageartbox {pop pop 0 0 1 1} def ";
    const std::string show =
        " null 1 PDFsetuppage log currentpagedevice /PageSize get {round cvi} forall "
        "[matrix currentmatrix matrix defaultmatrix matrix invertmatrix matrix concatmatrix {round cvi} forall]";
    const struct {
        const char* set;
        const char* answer;
    } cases[] = {
        {"<< /PDFPageSizeBoxName /MediaBox >> setuserparams /rot 90 def", "(pdf) 792 612 [0 -1 1 0 0 612]"},
        {"<< /PDFPageSizeBoxName /MediaBox >> setuserparams /rot 0 def", "(pdf) 612 792 [1 0 0 1 0 0]"},
        {"<< /PDFPageSizeBoxName /MediaBox >> setuserparams /rot 180 def", "(pdf) 612 792 [-1 0 0 -1 612 792]"},
        {"<< /PDFPageSizeBoxName /MediaBox >> setuserparams /rot -90 def", "(pdf) 792 612 [0 1 -1 0 792 0]"},
        {"<< /PDFPageSizeBoxName /MediaBox >> setuserparams /rot 450 def", "(pdf) 792 612 [0 -1 1 0 0 612]"},
        // The crop box's corners in any order; its lower left corner becomes the origin.
        {"<< /PDFPageSizeBoxName /CropBox >> setuserparams /rot 0 def", "(pdf) 100 200 [1 0 0 1 -10 -20]"},
        {"<< /PDFPageSizeBoxName /CropBox >> setuserparams /rot 90 def", "(pdf) 200 100 [0 -1 1 0 -20 110]"},
        {"<< /PDFPageSizeBoxName /CropBox >> setuserparams /rot (x) def", "(pdf) 100 200 [1 0 0 1 -10 -20]"},
        {"<< /PDFPageSizeBoxName /CropBox >> setuserparams /rot 1e30 def", "(pdf) 100 200 [1 0 0 1 -10 -20]"},
    };
    for (const auto& c : cases) EXPECT_EQ(in.run(device + procs + c.set + show), c.answer) << c.set << "\n" << in.job->messages;
}

// The server's set-up of each job, read back from the job: the initial page device and user parameters.
TEST(XlatDocument, EachJobStartsWithTheInitialPageDeviceAndUserParameters) {
    Instance in;
    const std::string query =
        "currentpagedevice /PageSize get {round cvi} forall currentpagedevice /OutputDevice get "
        "currentuserparams dup /MaxFontItem get exch /DefaultBlendSpace get";
    const std::string initial = "792 1224 (xlat;bicubic;dct;res=300;level3;dpi=300;outputfile=out.ps) 33554432 /DeviceCMYK";
    EXPECT_EQ(in.run(query), initial) << in.job->messages;
    // A job that changes both (and ends in an error, which ends it) leaves the next one the same
    // start; the input the flush reads away may take the next text with it.
    EXPECT_EQ(in.run("<< /PageSize [612 792] >> setpagedevice << /MaxFontItem 1000 /DefaultBlendSpace /DeviceRGB >> "
                     "setuserparams " + query),
              "612 792 (xlat;bicubic;dct;res=300;level3;dpi=300;outputfile=out.ps) 1000 /DeviceRGB")
        << in.job->messages;
    in.run("1 0 div");
    std::string next;
    for (int k = 0; k < 3 && next.empty(); ++k) next = in.run(query);
    EXPECT_EQ(next, initial) << in.job->messages;
}

}  // namespace
