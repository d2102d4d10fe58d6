// End to end: PostScript jobs distilled into PDF files. The generated jobs of
// tests/distill/make_dist_ps.py and the EPS files of the cdlabelgen package
// (read where Debian installs them; scripts/install-deps.sh installs it) are
// distilled; every file passes `qpdf --check`, linearised ones also
// `qpdf --check-linearization`; each page pdftoppm renders is within 30 dB
// of gs rendering the PostScript, both anti-aliased and reduced by 4 x 4 box
// averaging; each CompatibilityLevel gives its header.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boxpsnr.h"
#include "distiller.h"
#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstring.h"
#include "kplstream.h"
#include "psinput.h"
#include "tulnorvo.h"

namespace {

namespace fx = KPL::test::jpx;

const std::string kJobs = ORVO_DIST_FIXTURES;
const std::string kCdLabels = ORVO_CDLABELGEN_DIR;

struct Raster {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// A binary PPM (P6, maxval 255, comments in the header allowed); empty when it is anything else.
Raster readPpm(const std::string& path) {
    Raster r;
    const std::string bytes = fx::readFile(path);
    size_t at = 0;
    auto token = [&]() {
        std::string t;
        while (at < bytes.size()) {
            const char ch = bytes[at];
            if (ch == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else if (std::isspace(static_cast<unsigned char>(ch))) {
                if (!t.empty()) break;
                ++at;
            } else {
                t += ch;
                ++at;
            }
        }
        return t;
    };
    const std::string magic = token(), w = token(), h = token(), max = token();
    if (magic != "P6" || max != "255" || w.empty() || h.empty() || w.size() > 6 || h.size() > 6) return r;
    if (w.find_first_not_of("0123456789") != std::string::npos || h.find_first_not_of("0123456789") != std::string::npos)
        return r;
    ++at;  // the one white-space byte before the samples
    const uint32_t width = uint32_t(std::stoul(w)), height = uint32_t(std::stoul(h));
    const size_t need = size_t(width) * height * 3;
    if (at > bytes.size() || bytes.size() - at < need) return r;
    r.width = width;
    r.height = height;
    r.rgb.assign(bytes.begin() + long(at), bytes.begin() + long(at + need));
    return r;
}

// The raster turned a quarter clockwise (as a viewer shows /Rotate 90), or three quarters.
Raster turned(const Raster& a, int quarters) {
    Raster r;
    r.width = a.height;
    r.height = a.width;
    r.rgb.resize(a.rgb.size());
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x) {
            const uint32_t nx = quarters == 1 ? a.height - 1 - y : y;
            const uint32_t ny = quarters == 1 ? x : a.width - 1 - x;
            for (int c = 0; c < 3; ++c) r.rgb[(size_t(ny) * r.width + nx) * 3 + c] = a.rgb[(size_t(y) * a.width + x) * 3 + c];
        }
    return r;
}

struct Settings {
    int32_t level = 0x16;
    bool linearize = false;
    bool autoRotate = false;  // AutoRotatePages from the comments and the text
};

// Distils the job into the file; the error text when the distiller throws.
std::string distil(const std::string& job, const std::string& pdf, bool eps, const Settings& s) {
    try {
        KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
        KPL::shared_ptr<TulnOrvo::IDistiller> distiller = TulnOrvo::CDistiller::create(root);
        TulnOrvo::CPSInput::configureDistiller(*distiller, eps, false, nullptr);
        distiller->setPDFVersion(s.level);
        distiller->setLinearize(s.linearize);
        distiller->setAutoRotatePages(s.autoRotate);
        distiller->distill(KPL::IInputStream::createFromFile(root.get(), job),
                           KPL::IOutputStream::createToFile(root.get(), pdf, 0), nullptr);
        // ORVO_E2E_KEEP names a folder that keeps a copy of each file written, for a look.
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
            fx::writeFile(std::string(keep) + "/" + job.substr(job.rfind('/') + 1) + ".pdf", fx::readFile(pdf));
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    }
    return "";
}

// The /Rotate of each page, from pdfinfo.
std::vector<int> rotations(const std::string& pdf) {
    std::string log;
    std::vector<int> r;
    if (fx::run("pdfinfo -f 1 -l 1000 " + pdf, &log) != 0) return r;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(" rot:");
        if (line.rfind("Page", 0) == 0 && at != std::string::npos) r.push_back(std::stoi(line.substr(at + 5)));
    }
    return r;
}

std::string gsCommand(const std::string& res, const std::string& crop = "") {
    return "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 " + crop + "-r" +
           res + " -o ";
}

// How gs is told to crop a job the distiller takes as EPS: a page of its
// %%BoundingBox and the job moved by the box's lower-left corner, as the
// distiller makes the page (gs's own EPS crop takes a %%HiResBoundingBox
// first, which the distiller leaves alone by default). The switches, and the
// program run before the job.
std::pair<std::string, std::string> epsCrop(const std::string& job) {
    const std::string text = fx::readFile(job);
    const size_t at = text.find("%%BoundingBox:");
    if (at == std::string::npos) return {};
    std::istringstream box(text.substr(at + 14, 80));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!(box >> x0 >> y0 >> x1 >> y1) || x1 <= x0 || y1 <= y0) return {};
    return {"-dDEVICEWIDTHPOINTS=" + std::to_string(x1 - x0) + " -dDEVICEHEIGHTPOINTS=" + std::to_string(y1 - y0) +
                " -dFIXEDMEDIA ",
            "-c \"" + std::to_string(-x0) + " " + std::to_string(-y0) + " translate\" -f "};
}

double psnrOf(const Raster& a, const Raster& b) {
    if (a.width != b.width || a.height != b.height) return 0;
    return orvotest::boxAveragePsnr(a.rgb, b.rgb, a.width, a.height, 3);
}

// Every page of the PDF as pdftoppm renders it against gs on the PostScript,
// at least 30 dB apart. The two renderers turn DeviceCMYK into RGB their own
// ways, so that on pages of mid-tone inks they disagree on the very same PDF;
// there pdftoppm must come within a decibel of that disagreement, and gs on
// the PDF within 30 dB of gs on the PostScript.
void comparePages(const fx::TempDir& dir, const std::string& job, const std::string& pdf, bool eps, int pages) {
    std::string log;
    const std::string res = "72";
    ASSERT_EQ(fx::run("pdftoppm -r " + res + " " + pdf + " " + dir.file("pdf"), &log), 0)
        << log << " (poppler-utils come with scripts/install-deps.sh)";
    // An EPS file's page ends with the file, as the distiller ends it (the showpage after it adds a
    // blank page to those that show their own, which is not compared).
    const auto [crop, moved] = eps ? epsCrop(job) : std::pair<std::string, std::string>();
    ASSERT_EQ(fx::run(gsCommand(res, crop) + dir.file("ps-%d.ppm") + " " + moved + job + (eps ? " -c showpage" : ""), &log), 0)
        << log << " (ghostscript comes with scripts/install-deps.sh)";
    ASSERT_EQ(fx::run(gsCommand(res) + dir.file("gspdf-%d.ppm") + " " + pdf, &log), 0) << log;
    const std::vector<int> rotate = rotations(pdf);
    ASSERT_EQ(int(rotate.size()), pages);
    for (int p = 1; p <= pages; ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        // pdftoppm numbers its files with as many digits as the page count has.
        const std::string number = pages >= 10 && p < 10 ? "0" + std::to_string(p) : std::to_string(p);
        const Raster ours = readPpm(dir.file("pdf-" + number + ".ppm"));
        const Raster gsOurs = readPpm(dir.file("gspdf-" + std::to_string(p) + ".ppm"));
        Raster source = readPpm(dir.file("ps-" + std::to_string(p) + ".ppm"));
        ASSERT_FALSE(ours.rgb.empty());
        ASSERT_FALSE(gsOurs.rgb.empty());
        ASSERT_FALSE(source.rgb.empty());
        const int quarters = (rotate[size_t(p - 1)] / 90) & 3;
        if (quarters == 1 || quarters == 3) source = turned(source, quarters);
        ASSERT_EQ(ours.width, source.width);
        ASSERT_EQ(ours.height, source.height);
        const double psnr = psnrOf(ours, source), peers = psnrOf(ours, gsOurs), gsBoth = psnrOf(gsOurs, source);
        EXPECT_GE(psnr, std::min(30.0, peers - 1.0));
        EXPECT_GE(gsBoth, 30.0);
        std::printf("%s page %d: %.1f dB (the renderers on the PDF %.1f, gs on both %.1f)\n", job.c_str(), p, psnr,
                    peers, gsBoth);
    }
}

void checkFile(const std::string& pdf, bool linearized) {
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + pdf, &log), 0) << log << " (qpdf comes with scripts/install-deps.sh)";
    if (linearized) {
        EXPECT_EQ(fx::run("qpdf --check-linearization " + pdf, &log), 0) << log;
    }
}

std::vector<std::pair<std::string, int>> generatedJobs() {
    std::vector<std::pair<std::string, int>> jobs;
    std::ifstream in(kJobs + "/facts.txt");
    std::string name;
    int pages;
    while (in >> name >> pages) jobs.emplace_back(name, pages);
    return jobs;
}

int countOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(EndToEndDistill, GeneratedJobsAreSoundAndRenderLikeTheSource) {
    const auto jobs = generatedJobs();
    ASSERT_GE(jobs.size(), 4u);
    for (const auto& [name, pages] : jobs) {
        for (const bool linearize : {false, true}) {
            SCOPED_TRACE(name + (linearize ? " (Optimize)" : ""));
            fx::TempDir dir;
            const std::string job = kJobs + "/" + name, pdf = dir.file("out.pdf");
            ASSERT_EQ(distil(job, pdf, false, {0x16, linearize, true}), "");
            checkFile(pdf, linearize);
            std::string log;
            ASSERT_EQ(fx::run("qpdf --show-npages " + pdf, &log), 0) << log;
            EXPECT_EQ(std::stoi(log), pages);
            comparePages(dir, job, pdf, false, pages);
        }
    }
}

// Graphics states and colour spaces used on several pages are one object each.
TEST(EndToEndDistill, EqualStatesAndSpacesAreWrittenOncePerJob) {
    fx::TempDir dir;
    const std::string qdf = dir.file("qdf.pdf");
    std::string log;
    for (const char* name : {"orientation.ps", "colours.ps"}) {
        SCOPED_TRACE(name);
        const std::string pdf = dir.file(std::string(name) + ".pdf");
        ASSERT_EQ(distil(kJobs + "/" + name, pdf, false, {0x16, false, true}), "");
        ASSERT_EQ(fx::run("qpdf --qdf --object-streams=disable " + pdf + " " + qdf, &log), 0) << log;
        const std::string text = fx::readFile(qdf);
        if (std::string(name) == "orientation.ps") {
            // Three pages at flatness 0.2: one graphics state (the second, after the pages' first
            // state), named by each page.
            EXPECT_EQ(countOf(text, "/FL 0.2"), 1) << text;
            EXPECT_EQ(countOf(text, "/GS1 gs"), 3) << text;
            // The DSC orientation of each page reaches the file (the second page's viewing
            // orientation a quarter turn).
            EXPECT_EQ(rotations(pdf), (std::vector<int>{0, 90, 0}));
        } else {
            // The Indexed and CIE-based spaces set again on the second page are one object each.
            EXPECT_EQ(countOf(text, "/Indexed"), 1) << text;
            EXPECT_EQ(countOf(text, "/ICCBased"), 2) << text;
            EXPECT_NE(text.find("/PatternType 1"), std::string::npos) << text;
        }
    }
}

TEST(EndToEndDistill, EachCompatibilityLevelGivesItsHeader) {
    const struct {
        int32_t code;
        const char* header;
    } levels[] = {{0x13, "%PDF-1.3"}, {0x14, "%PDF-1.4"}, {0x15, "%PDF-1.5"},
                  {0x16, "%PDF-1.6"}, {0x17, "%PDF-1.7"}, {0x20, "%PDF-2.0"}};
    for (const auto& l : levels) {
        SCOPED_TRACE(l.header);
        fx::TempDir dir;
        const std::string job = kJobs + "/colours.ps", pdf = dir.file("out.pdf");
        ASSERT_EQ(distil(job, pdf, false, {l.code, false}), "");
        const std::string bytes = fx::readFile(pdf);
        EXPECT_EQ(bytes.compare(0, 8, l.header), 0) << bytes.substr(0, 8);
        // Tiling patterns are written at every one of these levels.
        EXPECT_NE(bytes.find("/PatternType 1"), std::string::npos);
        checkFile(pdf, false);
        comparePages(dir, job, pdf, false, 2);
    }
}

// A distilled job starts from the device's default halftone (a type 5 of
// 60-line screens of the built-in spot function, known to the distiller as
// the default) and the screen it sets itself replaces it. The checks give the
// page its size (an error in a job that goes on to paint is not reported).
TEST(EndToEndDistill, AJobStartsFromTheDefaultHalftone) {
    fx::TempDir dir;
    const std::string job = dir.file("screens.ps"), pdf = dir.file("out.pdf");
    fx::writeFile(job,
                  "%!PS\n"
                  "currentscreen /HalftoneType get 5 eq 3 1 roll 0 eq exch 60 eq and and\n"
                  "currenthalftone dup /HalftoneName get /Default eq exch /Default get dup /Frequency get 60 eq exch\n"
                  "/SpotFunction get /defaultspot load eq and and and\n"
                  "30 15 {dup mul exch dup mul add 1 exch sub} setscreen\n"
                  "currentscreen pop 15 eq exch 30 eq and and { << /PageSize [200 300] >> setpagedevice } if\n"
                  "0.5 setgray 20 20 100 100 rectfill showpage\n");
    ASSERT_EQ(distil(job, pdf, false, {}), "");
    checkFile(pdf, false);
    std::string log;
    ASSERT_EQ(fx::run("pdfinfo " + pdf, &log), 0) << log;
    EXPECT_NE(log.find("200 x 300 pts"), std::string::npos) << log;
    ASSERT_EQ(fx::run("qpdf --qdf --object-streams=disable " + pdf + " " + dir.file("qdf.pdf"), &log), 0) << log;
    // The default halftone is the device's: no halftone is written.
    EXPECT_EQ(fx::readFile(dir.file("qdf.pdf")).find("/HT"), std::string::npos);
}

// With PreserveHalftoneInfo the job's screens are written with what the start-up
// file captured of their procedures: a spot function known by its samples by its
// name, another as a sampled function, a halftone's transfer as a sampled function;
// one halftone object for each screen, however often the page's states name it.
TEST(EndToEndDistill, PreservedScreensCarryTheirSpotFunctions) {
    fx::TempDir dir;
    const std::string job = dir.file("screens.ps"), pdf = dir.file("out.pdf"), qdf = dir.file("qdf.pdf");
    fx::writeFile(job,
                  "%!PS\n<< /PreserveHalftoneInfo true >> setdistillerparams\n"
                  "60 45 {dup mul exch dup mul add 1 exch sub} setscreen\n"
                  "0.5 setgray 20 20 100 100 rectfill 0.3 setgray 40 40 50 50 rectfill gsave 0.7 setgray "
                  "60 60 10 10 rectfill grestore 0.2 setgray 10 10 5 5 rectfill showpage\n"
                  "<< /HalftoneType 1 /Frequency 50 /Angle 30 /SpotFunction { dup mul exch 0.5 mul add 1 sub } "
                  "/TransferFunction { dup mul } >> sethalftone 0.5 setgray 20 20 100 100 rectfill showpage\n");
    ASSERT_EQ(distil(job, pdf, false, {}), "");
    checkFile(pdf, false);
    std::string log;
    ASSERT_EQ(fx::run("qpdf --qdf --object-streams=disable " + pdf + " " + qdf, &log), 0) << log;
    const std::string text = fx::readFile(qdf);
    EXPECT_EQ(countOf(text, "/Type /Halftone"), 2) << text;
    // qpdf keeps what is referenced: the file itself has no other halftone either.
    const std::string raw = fx::readFile(pdf);
    EXPECT_EQ(countOf(raw, "/HalftoneType"), 2) << raw;
    EXPECT_EQ(countOf(text, "/SpotFunction"), 2) << text;
    EXPECT_EQ(countOf(text, "/SpotFunction /SimpleDot"), 1) << text;
    EXPECT_NE(text.find("/TransferFunction "), std::string::npos) << text;
    // The sampled spot function (two inputs) and the sampled transfer (one).
    EXPECT_EQ(countOf(text, "/FunctionType 0"), 2) << text;
    EXPECT_EQ(countOf(text, "/HT "), 2) << text;
}

// Every file distils, those whose prologs read the halftone before any mark
// among them (the device's default halftone answers currenthalftone and
// currentscreen).
TEST(EndToEndDistill, CdLabelEpsFilesAreSoundAndRenderLikeTheSource) {
    std::vector<std::string> files;
    if (DIR* d = ::opendir(kCdLabels.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eps") == 0) files.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u) << kCdLabels << " (cdlabelgen comes with scripts/install-deps.sh)";
    for (const std::string& name : files) {
        for (const bool linearize : {false, true}) {
            SCOPED_TRACE(name + (linearize ? " (Optimize)" : ""));
            fx::TempDir dir;
            const std::string job = kCdLabels + "/" + name, pdf = dir.file("out.pdf");
            ASSERT_EQ(distil(job, pdf, true, {0x16, linearize}), "");
            checkFile(pdf, linearize);
            comparePages(dir, job, pdf, true, 1);
        }
    }
}

}  // namespace
