// The distill job and the PDF output job end to end: PostScript programs and
// DOM pages of the suite files through the distiller, each file checked by
// qpdf and rendered by pdftoppm against the source; the distiller's font lines.
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "distilltext.h"
#include "domadapter.h"
#include "domtext.h"
#include "distpart1.h"
#include "graphics.h"
#include "kpltempstore.h"
#include "orvojob.h"
#include "pdfoutputtext.h"
#include "pdfin.h"
#include "pdfbuilder.h"
#include "suitefiles.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"
#include "vmemufs.h"
#include "vmnames.h"

namespace KPL::test {
namespace {

std::string scratch(const std::string& name) { return "/tmp/h99dist-" + std::to_string(::getpid()) + "-" + name; }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

int runTool(const std::string& command, std::string* log) {
    const std::string out = scratch("tool.txt");
    const int rc = std::system((command + " > " + out + " 2>&1").c_str());
    if (log) *log = slurp(out);
    std::remove(out.c_str());
    return rc;
}

// An RGB page, three bytes a pixel. Both renderers draw in RGB: their
// conversions to gray differ by more than the pages they compare.
struct Rgb {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
};

bool readPpm(const std::string& path, Rgb* out) {
    const std::string s = slurp(path);
    if (s.size() < 2 || s[0] != 'P' || s[1] != '6') return false;
    size_t at = 2;
    int values[3];
    for (int& v : values) {
        while (at < s.size() && (std::isspace(static_cast<unsigned char>(s[at])) || s[at] == '#')) {
            if (s[at] == '#')
                while (at < s.size() && s[at] != '\n') ++at;
            else
                ++at;
        }
        v = 0;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) v = v * 10 + (s[at++] - '0');
    }
    ++at;
    out->width = values[0];
    out->height = values[1];
    const size_t bytes = size_t(out->width) * size_t(out->height) * 3;
    if (values[2] != 255 || out->width <= 0 || out->height <= 0 || s.size() < at + bytes) return false;
    out->pixels.assign(s.begin() + long(at), s.begin() + long(at + bytes));
    return true;
}

std::vector<Rgb> readPages(const std::string& prefix, const char* format) {
    std::vector<Rgb> pages;
    for (int n = 1;; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, format, n);
        Rgb g;
        if (!readPpm(prefix + name, &g)) break;
        pages.push_back(std::move(g));
        std::remove((prefix + name).c_str());
    }
    return pages;
}

// The pages pdftoppm renders of a PDF at 72 dpi, gray (pages first to last, 0: all).
std::vector<Rgb> popplerPages(const std::string& pdf, int first = 0, int last = 0) {
    const std::string prefix = scratch("pp");
    std::string range;
    if (first > 0) range = " -f " + std::to_string(first) + " -l " + std::to_string(last);
    std::string log;
    if (runTool("pdftoppm -r 72" + range + " " + pdf + " " + prefix, &log) != 0) return {};
    // pdftoppm numbers its files with as many digits as the page count needs.
    std::vector<Rgb> pages;
    for (const char* format : {"-%d.ppm", "-%02d.ppm", "-%03d.ppm"}) {
        for (int n = first > 0 ? first : 1;; ++n) {
            char name[64];
            std::snprintf(name, sizeof name, format, n);
            Rgb g;
            if (!readPpm(prefix + name, &g)) break;
            pages.push_back(std::move(g));
            std::remove((prefix + name).c_str());
        }
        if (!pages.empty()) break;
    }
    return pages;
}

std::vector<Rgb> gsPages(const std::string& ps) {
    const std::string prefix = scratch("gs");
    std::string log;
    if (runTool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -r72 -o " +
                    prefix + "%03d.ppm " + ps,
                &log) != 0)
        return {};
    return readPages(prefix, "%03d.ppm");
}

// PSNR in dB over the three channels after a 4 x 4 box average; 0 when the sizes differ.
double psnrBox4(const Rgb& a, const Rgb& b) {
    if (a.width != b.width || a.height != b.height || a.width < 4 || a.height < 4) return 0;
    double sum = 0;
    int64_t cells = 0;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y + 4 <= a.height; y += 4)
            for (int x = 0; x + 4 <= a.width; x += 4) {
                double p = 0, q = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        const size_t at = (size_t(y + j) * size_t(a.width) + size_t(x + i)) * 3 + size_t(c);
                        p += a.pixels[at];
                        q += b.pixels[at];
                    }
                const double d = (p - q) / 16;
                sum += d * d;
                ++cells;
            }
    const double mse = sum / double(cells);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class DistillJobTest : public BridgeTest {
public:
    shared_ptr<IInputStream> stream(const std::string& bytes) const { return memoryStream(bytes); }
    void temporary(shared_ptr<IRAInputStream>& reader, shared_ptr<IOutputStream>& out) const {
        session()->getTempStore()->createTempStreams(reader, out);
    }
    static std::string all(const shared_ptr<IRAInputStream>& reader) { return readAll(reader); }
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    // The PDF the distill job makes of the program (empty when it failed).
    std::string distill(const std::string& program, const DistillJobOptions& options, std::string* error = nullptr) {
        shared_ptr<IRAInputStream> reader;
        shared_ptr<IOutputStream> out;
        session()->getTempStore()->createTempStreams(reader, out);
        std::string text;
        const int code = errorCodeOf([&] { instance->distillPostScript(memoryStream(program), out, options); }, &text);
        if (error) *error = code ? text : "";
        out->close();
        return readAll(reader);
    }
};

struct Program {
    const char* name;
    const char* text;
    size_t pages;
};

// Small programs of what the distiller writes soundly: paths in every
// painting form, text in the base-35 fonts, images, several pages.
const Program kPrograms[] = {
    {"base-35-text",
     "%!PS\n<< /PageSize [300 200] >> setpagedevice\n"
     "/Times-Roman findfont 28 scalefont setfont 10 160 moveto (Hamburgefonts) show\n"
     "/Helvetica-Bold findfont 24 scalefont setfont 0 0 1 setrgbcolor 10 120 moveto (Quick brown fox) show\n"
     "/Courier findfont 20 scalefont setfont 0 setgray 10 80 moveto (jumps 0123) show\n"
     "/Symbol findfont 24 scalefont setfont 10 40 moveto (abgd) show\n"
     "/ZapfDingbats findfont 24 scalefont setfont 150 40 moveto (3456) show\n"
     "showpage\n",
     1},
    {"paths",
     "%!PS\n<< /PageSize [300 200] >> setpagedevice\n"
     "0 0 1 setrgbcolor 20 20 120 80 rectfill\n"
     "1 0 0 setrgbcolor 6 setlinewidth 160 30 moveto 280 170 lineto 200 180 lineto closepath stroke\n"
     "0.5 setgray newpath 220 60 40 0 360 arc fill\n"
     "0 setgray 2 setlinewidth [8 4] 0 setdash 10 190 moveto 290 190 lineto stroke\n"
     "showpage\n",
     1},
    {"curves-and-clip",
     "%!PS\n<< /PageSize [200 200] >> setpagedevice\n"
     "gsave newpath 100 100 80 0 360 arc clip\n"
     "0 0.6 0 setrgbcolor 0 0 200 100 rectfill 0.9 0.7 0 setrgbcolor 0 100 200 100 rectfill grestore\n"
     "0 0 0 1 setcmykcolor 3 setlinewidth 20 20 moveto 60 180 140 -20 180 180 curveto stroke\n"
     "showpage\n",
     1},
    {"image",
     "%!PS\n<< /PageSize [200 200] >> setpagedevice\n"
     "/s 4096 string def 0 1 4095 { dup dup 64 mod 4 mul exch 64 idiv 2 mul add 255 and s 3 1 roll put } for\n"
     "gsave 20 20 translate 64 64 scale 64 64 8 [64 0 0 64 0 0] { s } image grestore\n"
     "/c 48 string def 0 1 15 { dup 3 mul exch dup 16 mul c 3 index 3 -1 roll put"
     " 255 exch 16 mul sub c 2 index 1 add 3 -1 roll put c exch 2 add 128 put } for\n"
     "gsave 100 100 translate 64 64 scale /DeviceRGB setcolorspace\n"
     "<< /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]"
     " /ImageMatrix [4 0 0 4 0 0] /DataSource c >> image grestore\n"
     "showpage\n",
     1},
    {"two-pages",
     "%!PS\n<< /PageSize [200 300] >> setpagedevice\n"
     "0.2 setgray 10 10 180 280 rectfill showpage\n"
     "0 0 1 setrgbcolor 4 setlinewidth 10 10 moveto 190 290 lineto stroke\n"
     "1 0 0 setrgbcolor 100 150 50 0 360 arc fill showpage\n",
     2},
};

TEST_F(DistillJobTest, SmallProgramsRenderLikeTheirSource) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        instance = CTulnInstance::create(shared_ptr<ISession>(root));
        DistillJobOptions o;
        o.versionCode = 0x16;
        std::string error;
        const std::string pdf = distill(p.text, o, &error);
        ASSERT_GT(pdf.size(), 100u) << error << "\n" << instance->getMessageLog();
        EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
        const std::string pdfPath = scratch(std::string(p.name) + ".pdf"), psPath = scratch(std::string(p.name) + ".ps");
        spit(pdfPath, pdf);
        spit(psPath, p.text);
        std::string log;
        EXPECT_EQ(runTool("qpdf --check " + pdfPath, &log), 0) << log;
        const auto written = popplerPages(pdfPath);
        const auto expected = gsPages(psPath);
        ASSERT_EQ(written.size(), p.pages);
        ASSERT_EQ(expected.size(), p.pages);
        for (size_t n = 0; n < p.pages; ++n) EXPECT_GE(psnrBox4(written[n], expected[n]), 28.0) << "page " << n + 1;
        if (!HasFailure()) std::remove(pdfPath.c_str());
        std::remove(psPath.c_str());
    }
}

// The start-up file samples CIE-based spaces as they are set: each is written as the PDF space it is.
TEST_F(DistillJobTest, CieSpacesAreSampledAndWrittenAsPdfSpaces) {
    const std::string program =
        "%!PS\n<< /PageSize [200 200] >> setpagedevice\n"
        "[/CIEBasedABC << /DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] "
        "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
        "/RangeLMN [0 1 0 1 0 1.1] /WhitePoint [0.9505 1 1.089] >>] setcolorspace\n"
        "0.9 0.1 0.1 setcolor 10 10 80 80 rectfill 0.1 0.7 0.3 setcolor 110 10 80 80 rectfill\n"
        "[/CIEBasedA << /DecodeA { 1.8 exp } /MatrixA [0.9505 1 1.089] /WhitePoint [0.9505 1 1.089] >>] setcolorspace\n"
        "0.3 setcolor 10 110 80 80 rectfill\n"
        "[/CIEBasedDEF << /Table [2 2 2 [<000000 0000ff 00ff00 00ffff> <ff0000 ff00ff ffff00 ffffff>]] "
        "/DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] "
        "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
        "/RangeLMN [0 1 0 1 0 1.1] /WhitePoint [0.9505 1 1.089] >>] setcolorspace\n"
        "0.2 0.3 0.9 setcolor 110 110 80 80 rectfill\n"
        "showpage\n";
    DistillJobOptions o;
    o.versionCode = 0x16;
    std::string error;
    const std::string pdf = distill(program, o, &error);
    ASSERT_GT(pdf.size(), 100u) << error << "\n" << instance->getMessageLog();
    for (const char* piece : {"/CalRGB", "/ICCBased", "/N 1", "/N 3"})
        EXPECT_NE(pdf.find(piece), std::string::npos) << piece;
    const std::string pdfPath = scratch("cie.pdf"), psPath = scratch("cie.ps");
    spit(pdfPath, pdf);
    spit(psPath, program);
    std::string log;
    EXPECT_EQ(runTool("qpdf --check " + pdfPath, &log), 0) << log;
    const auto written = popplerPages(pdfPath);
    const auto expected = gsPages(psPath);
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_GE(psnrBox4(written[0], expected[0]), 28.0);
    if (!HasFailure()) std::remove(pdfPath.c_str());
    std::remove(psPath.c_str());
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

class CountingTick : public TulnOrvo::IProgressTick {
public:
    void setTotal(uint64_t t) override { total = t; }
    void tick() override { ++ticks; }
    void tickPage() override {}
    uint64_t total = 0;
    int ticks = 0;
};

// An input that records the size of every read it answers.
struct RecordingInput {
    std::string bytes;
    size_t at = 0;
    std::vector<uint32_t> reads = {};
    static int read(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
        auto* r = static_cast<RecordingInput*>(user);
        const size_t n = std::min<size_t>(size, r->bytes.size() - r->at);
        std::memcpy(buffer, r->bytes.data() + r->at, n);
        r->at += n;
        *produced = uint32_t(n);
        *atEnd = r->at == r->bytes.size();
        if (n) r->reads.push_back(uint32_t(n));
        return 0;
    }
};

TEST_F(DistillJobTest, InputIsFedInBlocksWithTicksAfterTheSetUpEachBlockAndTheEnd) {
    // A page and a comment padding the program to 10000 bytes: three blocks of 4096, 4096 and 1808.
    std::string program = "%!PS\n0 0 1 setrgbcolor 10 10 50 50 rectfill showpage\n%";
    program += std::string(10000 - 1 - program.size(), 'x') + "\n";
    ASSERT_EQ(program.size(), 10000u);
    struct Case {
        const char* name;
        bool seekable;
    };
    for (const Case& c : {Case{"random access", true}, Case{"a stream that cannot seek", false}}) {
        SCOPED_TRACE(c.name);
        instance = CTulnInstance::create(shared_ptr<ISession>(root));
        RecordingInput recorder{program};
        shared_ptr<IInputStream> input = c.seekable ? memoryStream(program)
                                                    : IInputStream::createFromUserStream(f(), &RecordingInput::read, &recorder);
        shared_ptr<CountingTick> tick(new CRCObjectSingle<CountingTick>());
        DistillJobOptions o;
        o.progressMonitor = TulnOrvo::IProgressMonitor::createWithContext(tick, nullptr);
        shared_ptr<IRAInputStream> reader;
        shared_ptr<IOutputStream> out;
        session()->getTempStore()->createTempStreams(reader, out);
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { instance->distillPostScript(input, out, o); }, &text), 0) << text;
        EXPECT_EQ(tick->total, 5u);
        EXPECT_EQ(tick->ticks, 5);  // the set-up, one a block, and the job's end
        EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
        // The program reached the job whole: its page is in the file (measuring the
        // length of a stream that cannot seek had read it away).
        out->close();
        const std::string path = scratch("blocks.pdf");
        spit(path, readAll(reader));
        std::string log;
        EXPECT_EQ(runTool("qpdf --show-npages " + path, &log), 0) << log;
        EXPECT_EQ(log, "1\n");
        std::remove(path.c_str());
    }
}

// The document's end runs after the input: a failure there leaves the file
// unfinished and must fail the job; the job after a failed one starts clean.
TEST_F(DistillJobTest, AFailureAtTheEndOfTheDocumentFailsTheJob) {
    struct Case {
        const char* name;
        const char* program;
        const char* error;  // in the job's error text, or none: the job succeeds
    };
    const Case cases[] = {
        {"the end succeeds", "0 0 moveto 10 10 lineto stroke showpage\n", nullptr},
        {"the end fails", "/distendjob { 1 0 idiv } def 0 0 moveto 10 10 lineto stroke showpage\n", "undefinedresult"},
        {"the next job succeeds", "0 0 moveto 10 10 lineto stroke showpage\n", nullptr},
        {"the program fails", "0 0 moveto 10 10 lineto stroke showpage 1 0 idiv\n", "undefinedresult"},
        {"and the job after it", "0 0 moveto 10 10 lineto stroke showpage\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DistillJobOptions o;
        std::string error;
        const std::string pdf = distill(c.program, o, &error);
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << "error text: " << error;
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
        }
    }
}

TEST_F(DistillJobTest, PastTheLastPageTheInputIsReadButNotSent) {
    // The page operator answers false for page 3 and the job stops sending; the
    // second block would fail as PostScript if it reached the interpreter.
    std::string program = "%!PS\n3 OrvoIsPageWanted { notwanted } if\n";
    program += std::string(4096 - program.size(), ' ');
    program += "this_name_is_undefined\n" + std::string(5000, ' ');
    RecordingInput recorder{program};
    DistillJobOptions o;
    o.lastPage = 2;
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> out;
    session()->getTempStore()->createTempStreams(reader, out);
    std::string text;
    EXPECT_EQ(errorCodeOf([&] {
                  instance->distillPostScript(
                      IInputStream::createFromUserStream(f(), &RecordingInput::read, &recorder), out, o);
              }, &text),
              0)
        << text;
    EXPECT_EQ(recorder.at, program.size());
    // Without a last page the same input fails at its second block.
    instance = CTulnInstance::create(shared_ptr<ISession>(root));
    RecordingInput again{program};
    o.lastPage = 0;
    o.firstPage = 1;
    EXPECT_EQ(errorCodeOf([&] {
                  instance->distillPostScript(IInputStream::createFromUserStream(f(), &RecordingInput::read, &again),
                                              out, o);
              }),
              KPL_ERR_INTERNAL_RIP);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
}

TEST_F(DistillJobTest, OptionsOutOfRangeFailBeforeAnyInputIsRead) {
    struct Case {
        const char* name;
        void (*set)(DistillJobOptions&);
    };
    const Case cases[] = {
        {"colour compression 7", [](DistillJobOptions& o) { o.colorCompression = 7; }},
        {"mono compression auto", [](DistillJobOptions& o) { o.monoCompression = 1; }},
        {"panose of 20 digits", [](DistillJobOptions& o) { o.defaultPanoseStyle = "01234567890123456789"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        instance = CTulnInstance::create(shared_ptr<ISession>(root));
        DistillJobOptions o;
        c.set(o);
        RecordingInput recorder{"%!PS\nshowpage\n"};
        shared_ptr<IRAInputStream> reader;
        shared_ptr<IOutputStream> out;
        session()->getTempStore()->createTempStreams(reader, out);
        EXPECT_EQ(errorCodeOf([&] {
                      instance->distillPostScript(
                          IInputStream::createFromUserStream(f(), &RecordingInput::read, &recorder), out, o);
                  }),
                  KPL_ERR_CONFIGURATION);
        EXPECT_TRUE(recorder.reads.empty());
        EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
    }
    // Missing streams and a busy instance.
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> out;
    session()->getTempStore()->createTempStreams(reader, out);
    EXPECT_EQ(errorCodeOf([&] { instance->distillPostScript(nullptr, out, {}); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { instance->distillPostScript(memoryStream("x"), nullptr, {}); }), KPL_ERR_BAD_ARGUMENTS);
    instance->beginPDFToDOMJob(nullptr);
    EXPECT_EQ(errorCodeOf([&] { instance->distillPostScript(memoryStream("x"), out, {}); }), KPL_ERR_UNDEFINED);
    instance->endJob();
}

// The emulated name's host name in a folder's directory file, or empty.
std::string hostNameIn(const std::string& folder, const std::string& name) {
    const std::string text = slurp(folder + "/_edir_");
    std::vector<EmuName> entries;
    if (emuParseDirFile(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &entries) != 0) return "";
    for (const EmuName& e : entries)
        if (e.name == name) return e.host;
    return "";
}

TEST_F(DistillJobTest, FontAndResourceFoldersKeepWhatTheJobStoresAndNothingLeavesThem) {
    char tmpl[] = "/tmp/distfolders-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string base = tmpl, fonts = base + "/fonts", resources = base + "/res";
    ASSERT_EQ(std::system(("mkdir -p " + fonts + " " + resources + " " + base + "/outside").c_str()), 0);
    spit(base + "/outside/secret", "secret");
    ASSERT_EQ(::symlink((base + "/outside").c_str(), (fonts + "/link").c_str()), 0);
    DistillJobOptions o;
    o.fontDevice = fonts.c_str();
    o.resourceDevice = resources.c_str();
    std::string error;
    // Each probe's outcome goes to a file of the font folder.
    const std::string program =
        "%!PS\n"
        "(%font%My-Font) (w) file dup (font bytes) writestring closefile\n"
        "(%resource%CMap/My-CMap) (w) file dup (cmap bytes) writestring closefile\n"
        "/out (%font%Probe.txt) (w) file def\n"
        "/probe { stopped { (refused ) } { (reached ) } ifelse out exch writestring } def\n"
        "{ (%os%/etc/hostname) (r) file closefile } probe\n"
        "{ (/etc/hostname) (r) file closefile } probe\n"
        "{ (%os%" + base + "/outside/secret) (r) file closefile } probe\n"
        "{ (%font%../escape) (w) file closefile } probe\n"
        "{ (%font%" + base + "/outside/secret) (r) file closefile } probe\n"
        "{ (%os%escape) (w) file closefile } probe\n"
        "(%font%NimbusSans-Regular) status { pop pop pop pop (rom ) } { (no-rom ) } ifelse out exch writestring\n"
        // Listings: the folder's names, then the built-in ones it does not shadow.
        "/n { 0 exch { pop 1 add } 256 string filenameforall 10 string cvs out exch writestring out ( ) writestring } def\n"
        "(%font%NimbusSans-Regular) (w) file dup (shadow) writestring closefile\n"
        "(%font%My-*) n (%font%NimbusSans-Regular) n (%font%*) n\n"
        "/Times-Roman findfont 20 scalefont setfont 10 10 moveto (x) show\n"
        "out closefile showpage\n";
    EXPECT_FALSE(distill(program, o, &error).empty()) << error;
    // The last user of a folder writes its directory files.
    instance = CTulnInstance::create(shared_ptr<ISession>(root));
    const std::string font = hostNameIn(fonts, "My-Font"), probe = hostNameIn(fonts, "Probe.txt");
    EXPECT_EQ(font, "q0000000.emu");
    EXPECT_EQ(probe, "probe.txt");
    EXPECT_EQ(slurp(fonts + "/" + font), "font bytes");
    // The 35 built-in fonts and the folder's two other names.
    EXPECT_EQ(slurp(fonts + "/" + probe), "refused refused refused refused refused refused rom 1 1 37 ");
    const std::string cmap = hostNameIn(resources, "CMap");
    ASSERT_EQ(cmap, "cmap");
    EXPECT_EQ(slurp(resources + "/cmap/" + hostNameIn(resources + "/cmap", "My-CMap")), "cmap bytes");
    EXPECT_EQ(slurp(base + "/outside/secret"), "secret");
    for (const char* gone : {"/escape", "/outside/escape", "/fonts/escape", "/outside/_edir_"})
        EXPECT_NE(::access((base + gone).c_str(), F_OK), 0) << gone;

    // A later job finds the stored files again; a document cannot reach through a link in the folder.
    const std::string again =
        "%!PS\n/out (%font%Copy) (w) file def\n"
        "out (%font%My-Font) (r) file dup 100 string readstring pop exch closefile writestring\n"
        "{ (%font%link/secret) (r) file closefile } stopped { out ( refused) writestring } if\n"
        "out closefile showpage\n";
    EXPECT_FALSE(distill(again, o, &error).empty()) << error;
    instance = CTulnInstance::create(shared_ptr<ISession>(root));
    EXPECT_EQ(slurp(fonts + "/" + hostNameIn(fonts, "Copy")), "font bytes refused");

    // Deleting a font of the folders takes its entry and its host file.
    EXPECT_EQ(errorCodeOf([&] { instance->deleteFont("My-Font", fonts, ""); }), 0);
    instance = CTulnInstance::create(shared_ptr<ISession>(root));
    EXPECT_EQ(hostNameIn(fonts, "My-Font"), "");
    EXPECT_FALSE(hostNameIn(fonts, "Copy").empty());
    EXPECT_NE(::access((fonts + "/" + font).c_str(), F_OK), 0);
    ASSERT_EQ(std::system(("rm -rf " + base).c_str()), 0);
}

TEST_F(DistillJobTest, WithoutFoldersTheOsDeviceGrantsNothing) {
    const std::string program =
        "%!PS\n"
        "(%os%) currentdevparams /Writeable get { undefined_writeable } if\n"
        "{ (%os%/etc/hostname) (r) file } stopped not { fail_os } if\n"
        "{ (/etc/hostname) (r) file } stopped not { fail_absolute } if\n"
        "{ (%os%new-file) (w) file } stopped not { fail_write } if\n"
        "showpage\n";
    std::string error;
    EXPECT_FALSE(distill(program, DistillJobOptions{}, &error).empty());
    EXPECT_EQ(error, "");
}

// The fonts added to a job without font folders are font resources of the job: a program's findfont
// of their names (PostScript and full name, a face of a collection) shows text in them, and the PDF
// embeds them; a name no added font has still falls back.
TEST_F(DistillJobTest, FontsAddedToTheJobAreFoundByTheirNames) {
    DistillJobOptions o;
    o.fontMap = shared_ptr<TulnOrvo::CDistillerFontMap>(new CRCObjectSingle<TulnOrvo::CDistillerFontMap>());
    o.fontMap->fonts["DejaVuSans"] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, 1};
    o.fontMap->fonts["WenQuanYiMicroHeiMono"] = {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 1, 1};
    const std::string program =
        "%!PS\n<< /PageSize [300 200] >> setpagedevice\n"
        "/DejaVuSans findfont dup /FontName get /DejaVuSans ne { wrong_font } if 24 scalefont setfont 10 150 moveto "
        "(Added) show\n"
        "/WenQuanYiMicroHeiMono findfont dup /FontName get /WenQuanYiMicroHeiMono ne { wrong_face } if 24 scalefont "
        "setfont 10 100 moveto (Face) show\n"
        "showpage\n";
    std::string error;
    const std::string pdf = distill(program, o, &error);
    ASSERT_FALSE(pdf.empty()) << error;
    EXPECT_EQ(error, "");
    EXPECT_NE(pdf.find("DejaVuSans"), std::string::npos);
    EXPECT_NE(pdf.find("WenQuanYiMicroHeiMono"), std::string::npos);
}

TEST(DistillerFontLines, OneLinePerFontInKeyOrder) {
    CRCObjectSingle<TulnOrvo::CDistillerFontMap> map;
    map.fonts["Times Roman"] = {"/fonts/times.otf", 0, 1};
    map.fonts["Times-Roman"] = {"/f/t.pfb", 1, 2};
    EXPECT_EQ(distillerFontLines(map, true, false),
              "true false 0 (Times Roman) <2f666f6e74732f74696d65732e6f7466>false  writedistillerstub\n"
              "true false 1 /Times-Roman <2f662f742e706662>true  writedistillerstub\n");
    // A name that would end its string or start other syntax travels escaped.
    CRCObjectSingle<TulnOrvo::CDistillerFontMap> hostile;
    hostile.fonts["a) pop (b"] = {"x", 0, 0};
    hostile.fonts["c/d"] = {"y", 0, 0};
    EXPECT_EQ(distillerFontLines(hostile, false, true),
              "false true 0 (a\\051 pop \\050b) <78>false  writedistillerstub\n"
              "false true 0 (c/d) <79>false  writedistillerstub\n");
    CRCObjectSingle<TulnOrvo::CDistillerFontMap> wide;
    wide.fonts["F"] = {"z", 10, 0};
    EXPECT_EQ(errorCodeOf([&] { distillerFontLines(wide, false, false); }), KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(DistillJobTest, AnEmptyFontMapWritesNothingEvenOnABusyInstance) {
    shared_ptr<TulnOrvo::CDistillerFontMap> map(new CRCObjectSingle<TulnOrvo::CDistillerFontMap>());
    EXPECT_EQ(errorCodeOf([&] { instance->writeDistillerStubs(nullptr, "", ""); }), KPL_ERR_UNDEFINED);
    instance->beginPDFToDOMJob(nullptr);
    EXPECT_EQ(errorCodeOf([&] { instance->writeDistillerStubs(map, "", ""); }), 0);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFToDOM);
    map->fonts["Courier"] = {"c.pfb", 0, 2};
    EXPECT_EQ(errorCodeOf([&] { instance->writeDistillerStubs(map, "", ""); }), KPL_ERR_UNDEFINED);
    instance->endJob();
}

TEST_F(DistillJobTest, ThePdfOutputJobsRequestsNeedTheirJob) {
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> out;
    session()->getTempStore()->createTempStreams(reader, out);
    EXPECT_EQ(errorCodeOf([&] { instance->distillPage(nullptr); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { instance->prepareDocumentMetadata(nullptr); }), KPL_ERR_UNDEFINED);
    PDFOutputJobOptions o;
    o.jpegQuality = 3;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { instance->beginPDFOutputJob(o, out); }, &text), 0) << text;
    EXPECT_EQ(errorCodeOf([&] { instance->distillPage(nullptr); }), KPL_ERR_UNDEFINED);
    // The job holds the object table until its end, where it lets go of it.
    shared_ptr<CPDFMetadataStorage> storage = makeObject<CPDFMetadataStorage>();
    CPDFMetadataStorage::Data data;
    data.session = session();
    ASSERT_TRUE(storage->init(data));
    const int32_t held = storage->getRefCount();
    // An empty object table: the document requests have nothing to add to the file.
    EXPECT_EQ(errorCodeOf([&] { instance->prepareDocumentMetadata(storage); }, &text), 0) << text;
    EXPECT_EQ(storage->getRefCount(), held + 1);
    EXPECT_EQ(domAdapterStateOf(instance->getInterpreterContext())->sdkStorage, storage.get());
    EXPECT_EQ(errorCodeOf([&] { instance->writeDocumentObjects(storage, false, 0); }, &text), 0) << text;
    EXPECT_EQ(errorCodeOf([&] { instance->writeDocumentObjects(storage, true, 0); }, &text), 0) << text;
    EXPECT_EQ(errorCodeOf([&] { instance->endJob(); }, &text), 0) << text;
    EXPECT_EQ(storage->getRefCount(), held);
    out->close();
}

// Every page distilled records its page information, which lives in the
// object table the document's start hands the job: a page sent before it
// fails (pages after it are those of writeDomPages).
TEST_F(DistillJobTest, APageBeforeTheObjectTableFails) {
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> out;
    session()->getTempStore()->createTempStreams(reader, out);
    PDFOutputJobOptions o;
    o.jpegQuality = 3;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { instance->beginPDFOutputJob(o, out); }, &text), 0) << text;
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(session()->getClassFactory(), 96, 96);
    ASSERT_TRUE(page);
    page->setProperty("MediaBoxOriginX", PValue(0.0));
    page->setProperty("MediaBoxOriginY", PValue(0.0));
    EXPECT_EQ(errorCodeOf([&] { instance->distillPage(page); }, &text), KPL_ERR_INTERNAL_RIP) << text;
    EXPECT_NE(text.find("dist_setpageinfo"), std::string::npos) << text;
    errorCodeOf([&] { instance->endJob(); });
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
    out->close();
}

// The PDF output job fills the Unicode-to-CID registry of its adapter state as
// it starts: the four horizontal UCS-2 CMaps, without the failure message.
TEST_F(DistillJobTest, ThePdfOutputJobPreloadsTheFourUnicodeCMaps) {
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> out;
    session()->getTempStore()->createTempStreams(reader, out);
    PDFOutputJobOptions o;
    o.jpegQuality = 3;
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { instance->beginPDFOutputJob(o, out); }, &text), 0) << text;
    VmContext* c = instance->getInterpreterContext();
    DomAdapterState* s = domAdapterStateOf(c);
    ASSERT_NE(s, nullptr);
    auto* registry = static_cast<TulnOrvo::CUnicodeCIDMap*>(s->unicodeCIDMap);
    ASSERT_NE(registry, nullptr);
    for (const char* n : {"UniJIS-UCS2-H", "UniCNS-UCS2-H", "UniGB-UCS2-H", "UniKS-UCS2-H"})
        EXPECT_TRUE(registry->hasMap(nameFromCString(c, n))) << n;
    int32_t cid = 0;
    // Hiragana a is CID 843 of Japan1.
    EXPECT_TRUE(registry->findCIDForUnicode(nameFromCString(c, "UniJIS-UCS2-H"), 0x3042, &cid));
    EXPECT_EQ(cid, 843);
    EXPECT_EQ(instance->getMessageLog().find("Could not load Unicode->CID CMaps!"), std::string::npos)
        << instance->getMessageLog();
    EXPECT_EQ(errorCodeOf([&] { instance->endJob(); }, &text), 0) << text;
    out->close();
}

TEST_F(DistillJobTest, GlyphPathsAreCharPathsOfGlyphOutlinesAlone) {
    struct Case {
        const char* name;
        const char* path;
        int glyphs;
    };
    const Case cases[] = {
        {"two glyphs", "newpath 10 10 moveto (AB) false charpath", 2},
        {"glyphs moved between", "newpath 10 10 moveto (A) false charpath 50 50 moveto (BC) false charpath", 3},
        {"a line after the glyphs", "newpath 10 10 moveto (AB) false charpath 90 90 lineto", 0},
        {"a line before the glyphs", "newpath 0 0 moveto 5 5 lineto (AB) false charpath", 0},
        {"glyphs of two font kinds",
         "newpath 10 10 moveto (A) false charpath "
         "/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding StandardEncoding"
         " /BuildChar { pop 1000 0 0 0 800 800 setcachedevice 0 0 800 800 rectfill } >> definefont 20 scalefont setfont"
         " (B) false charpath",
         0},
        {"no glyphs", "newpath 0 0 moveto 10 10 lineto", 0},
    };
    instance->beginDecompressionJob(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        const std::string program = std::string("/Helvetica findfont 20 scalefont setfont ") + c.path + "\n";
        ASSERT_EQ(errorCodeOf([&] { instance->sendPostScript(program.c_str()); }, &text), 0) << text;
        VmContext* ctx = instance->getInterpreterContext();
        EXPECT_EQ(distGlyphOutlineCount(ctx, gsCurrent(ctx)->path), c.glyphs);
    }
    EXPECT_EQ(distGlyphOutlineCount(instance->getInterpreterContext(), nullptr), 0);
    instance->endJob();
}

// The count asks for balanced glyphs, each begun and ended, and for glyphs
// either all of Type 3 fonts or all of other fonts (Type 1 beside Type 42
// is shown as text alike).
TEST_F(DistillJobTest, GlyphOutlineCountAsksBalancedGlyphsOfOneKind) {
    instance->beginDecompressionJob(nullptr);
    std::string text;
    ASSERT_EQ(errorCodeOf([&] {
                  instance->sendPostScript("/Helvetica findfont 20 scalefont setfont newpath 10 10 moveto (AB) false charpath\n");
              }, &text), 0)
        << text;
    VmContext* ctx = instance->getInterpreterContext();
    PathObj* charpath = gsCurrent(ctx)->path;
    ASSERT_EQ(distGlyphOutlineCount(ctx, charpath), 2);
    auto fontOfType = [&](int32_t type) {
        VmDict* d = vmNewDict(ctx, 1, 0);
        EXPECT_EQ(dictPut(ctx, d, nameFromCString(ctx, "FontType"), vmInt(type)), 0);
        return vmVal(d);
    };
    struct Case {
        const char* name;
        int dropLast;         // segments taken off the end
        int32_t firstFontType;  // 0: the first glyph keeps its font
        int glyphs;
    };
    const Case cases[] = {
        {"the last glyph not ended", 1, 0, 0},
        {"a Type 42 glyph before a Type 1 one", 0, 42, 2},
        {"a Type 3 glyph before a Type 1 one", 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathObj* p = pathCopy(ctx, charpath, 0);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->kinds[p->count - 1], SEG_GLYPH);
        for (int i = 0; i < c.dropLast; ++i) {
            --p->count;
            objRelease(ctx, pathGlyph(p, p->count)->font);
            objRelease(ctx, pathGlyph(p, p->count)->second);
        }
        if (c.firstFontType) {
            int first = 0;
            while (first < p->count && p->kinds[first] != SEG_GLYPH) ++first;
            ASSERT_LT(first, p->count);
            objRelease(ctx, pathGlyph(p, first)->font);
            pathGlyph(p, first)->font = fontOfType(c.firstFontType);
        }
        EXPECT_EQ(distGlyphOutlineCount(ctx, p), c.glyphs);
        pathRelease(ctx, p);
    }
    instance->endJob();
}

std::string suitePath(const std::string& name) { return std::string(ORVO_TESTFILES) + "/pdf-suite/" + name; }

// The PDF output job over pages the PDF input made of a file: the file it writes.
std::string writeDomPages(DistillJobTest& t, const std::string& bytes, const std::vector<uint32_t>& indices,
                          std::string* error,
                          const std::function<void(const shared_ptr<IDOMFixedPage>&)>& edit = nullptr) {
    shared_ptr<CTulnInstance> input = CTulnInstance::create(shared_ptr<ISession>(t.root));
    CTulnInstance::PdfInputSettings s;
    s.stream = dynamicCast<IRAInputStream>(t.stream(bytes));
    s.sourceId = 11;
    std::vector<shared_ptr<IDOMFixedPage>> pages;
    int code = errorCodeOf([&] {
        input->beginPDFInputJob(nullptr, s);
        for (uint32_t n : indices) pages.push_back(input->getPage(n));
        if (edit)
            for (const auto& page : pages) edit(page);
    }, error);
    if (code) return "";
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> out;
    t.temporary(reader, out);
    PDFOutputJobOptions o;
    o.versionCode = 0x17;
    o.jpegQuality = 3;
    o.colorImageCompression = o.grayImageCompression = o.renderedImageCompression = o.monoImageCompression = "flate";
    o.compressPages = 1;
    o.allowTransparency = 1;
    shared_ptr<CTulnInstance> writer = CTulnInstance::create(shared_ptr<ISession>(t.root));
    // The object table the PDF output's writer hands the job, as it does before the first page.
    shared_ptr<CPDFMetadataStorage> storage = makeObject<CPDFMetadataStorage>();
    CPDFMetadataStorage::Data data;
    data.session = shared_ptr<ISession>(t.root);
    if (!storage->init(data)) {
        *error = "no object table";
        input->endJob();
        return "";
    }
    code = errorCodeOf([&] {
        writer->beginPDFOutputJob(o, out);
        writer->prepareDocumentMetadata(storage);
        int32_t number = 1000;
        for (const auto& page : pages) {
            // The page origin the PDF output gives every page it writes.
            page->setProperty("MediaBoxOriginX", PValue(0.0));
            page->setProperty("MediaBoxOriginY", PValue(0.0));
            // The page's output reference, as the PDF output's packer sets it.
            TulnOrvo::PDFReferenceId reference;
            reference.objectNumber = number++;
            reference.generation = 0;
            storage->setCurrentOutputPage(reference);
            writer->distillPage(page);
        }
        writer->writeDocumentObjects(storage, false, 0);
        writer->endJob();
    }, error);
    input->endJob();
    if (code) return "";
    out->close();
    return t.all(reader);
}

// A file of vector pages: fills, strokes, curves, a clip, two pages of their own sizes.
std::string vectorPages() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R >>");
    b.stream(4, "",
             "0 0 1 rg 20 20 120 80 re f\n"
             "1 0 0 RG 6 w 160 30 m 280 170 l 200 180 l h S\n"
             "0.5 g 260 60 m 260 82 242 100 220 100 c 198 100 180 82 180 60 c 180 38 198 20 220 20 c"
             " 242 20 260 38 260 60 c f\n");
    b.object(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 6 0 R >>");
    b.stream(6, "",
             "q 100 150 m 180 150 l 100 280 l h W n 0 0.6 0 rg 0 0 200 300 re f Q\n"
             "0 0 0 1 k 3 w 20 20 m 60 180 140 -20 180 180 c S\n");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// A page of two sampled images: RGB scaled up, and gray with a Decode of its own.
std::string imagePage() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R"
                " /Resources << /XObject << /Im0 5 0 R /Im1 6 0 R >> >> >>");
    b.stream(4, "", "q 100 0 0 100 20 20 cm /Im0 Do Q q 64 0 0 64 120 120 cm /Im1 Do Q\n");
    b.stream(5, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
             std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00", 12));
    std::string gray;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) gray += char((x * 4 + y * 2) & 255);
    b.stream(6, "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray /BitsPerComponent 8"
                " /Decode [1 0]",
             gray);
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// A page of shadings without text: radial and axial, extended, under a clip,
// the page's shading form (sh) and a shading pattern fill; a form of its own
// shading used twice (the second use places the form captured at the first).
std::string shadingPage() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R"
                " /Resources << /Shading << /R 5 0 R >> /Pattern << /P 7 0 R >> /XObject << /F 8 0 R >> >> >>");
    b.stream(4, "",
             "q 10 10 130 180 re W n /R sh Q\n/Pattern cs /P scn 160 20 120 160 re f\n"
             "q 1 0 0 1 150 5 cm /F Do Q q 1 0 0 1 235 135 cm /F Do Q\n");
    b.stream(8, "/Type /XObject /Subtype /Form /BBox [0 0 60 60] /Resources << /Shading << /S 5 0 R >> >>",
             "q 0.4 0 0 0.3 0 0 cm /S sh Q 0 0 1 rg 40 40 15 15 re f\n");
    b.object(5, "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [75 100 5 75 100 80] /Extend [true true]"
                " /Function 6 0 R >>");
    b.object(6, "<< /FunctionType 2 /Domain [0 1] /C0 [1 0.9 0] /C1 [0 0 0.8] /N 1 >>");
    b.object(7, "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [160 0 280 0]"
                " /Function << /FunctionType 2 /Domain [0 1] /C0 [0 0.6 0] /C1 [1 1 1] /N 1 >> >> >>");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// Stencil masks in the colour of each use, over a gray fill: an inline mask,
// and an image XObject mask used twice in two colours.
std::string stencilPage() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R"
                " /Resources << /XObject << /M 5 0 R >> >> >>");
    b.stream(4, "",
             "0.7 g 10 10 280 180 re f\n"
             "0 0 1 rg q 120 0 0 80 20 100 cm BI /W 8 /H 8 /IM true /BPC 1 /F /AHx ID 00ff00ff00ff00ff> EI Q\n"
             "1 0 0 rg q 120 0 0 80 160 100 cm /M Do Q\n0 0.6 0 rg q 120 0 0 80 160 15 cm /M Do Q\n");
    b.stream(5, "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true /BitsPerComponent 1"
                " /Filter /ASCIIHexDecode",
             "0f0f0f0f0f0f0f0f>");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// Transparency: an isolated group of half opacity over a red square, and a
// green square under a luminosity soft mask of a gray ramp whose transfer
// function inverts it.
std::string transparencyPage() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R"
                " /Resources << /ExtGState << /GA 5 0 R /SM 6 0 R >> /XObject << /G1 7 0 R >> >> >>");
    b.stream(4, "", "1 0 0 rg 20 20 100 100 re f\nq /GA gs /G1 Do Q\nq /SM gs 0 0.6 0 rg 170 20 110 160 re f Q\n");
    b.object(5, "<< /Type /ExtGState /ca 0.5 /CA 0.5 >>");
    b.object(6, "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 8 0 R /TR 9 0 R >> >>");
    b.stream(7, "/Type /XObject /Subtype /Form /BBox [0 0 300 200] /Group << /S /Transparency /I true >>",
             "0 0 1 rg 60 60 100 100 re f 0 0 0 rg 50 50 30 30 re f\n");
    b.stream(8, "/Type /XObject /Subtype /Form /BBox [160 0 300 200] /Group << /S /Transparency /CS /DeviceGray >>"
                " /Resources << /Shading << /S 10 0 R >> >>",
             "/S sh\n");
    b.object(9, "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>");
    b.object(10, "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [170 0 280 0] /Extend [true true]"
                 " /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// DOM pages the PDF output job writes pass qpdf and render like their source
// (pdftoppm on both).
// Writes the given pages (numbered from 1) of a source through the PDF output
// job and checks the file with qpdf and each page against the source's render.
void checkDomPages(DistillJobTest& t, const std::string& bytes, const std::vector<uint32_t>& numbers) {
    ASSERT_FALSE(bytes.empty());
    std::vector<uint32_t> indices;
    for (uint32_t n : numbers) indices.push_back(n - 1);
    std::string error;
    const std::string pdf = writeDomPages(t, bytes, indices, &error);
    ASSERT_FALSE(pdf.empty()) << error;
    const std::string pdfPath = scratch("dom-out.pdf"), sourcePath = scratch("dom-source.pdf");
    spit(pdfPath, pdf);
    spit(sourcePath, bytes);
    std::string log;
    EXPECT_EQ(runTool("qpdf --check " + pdfPath, &log), 0) << log;
    const auto written = popplerPages(pdfPath);
    ASSERT_EQ(written.size(), numbers.size());
    for (size_t n = 0; n < numbers.size(); ++n) {
        const auto expected = popplerPages(sourcePath, int(numbers[n]), int(numbers[n]));
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_GE(psnrBox4(written[n], expected[0]), 28.0) << "page " << numbers[n];
    }
    std::remove(pdfPath.c_str());
    std::remove(sourcePath.c_str());
}

TEST_F(DistillJobTest, DomPagesOfThePdfOutputJobRenderLikeTheirSource) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<uint32_t> pages;
    };
    const Case cases[] = {
        {"vector pages", vectorPages(), {1, 2}},
        {"image page", imagePage(), {1}},
        {"shading page", shadingPage(), {1}},
        {"transparency page", transparencyPage(), {1}},
        {"stencil page", stencilPage(), {1}},
        // Images passed through unchanged: the encoded streams reach the distiller as "%temp%" files;
        // page 1's text is in CFF-flavoured CID fonts.
        {"flate-rgb-smask.pdf", slurp(suitePath("flate-rgb-smask.pdf")), {1, 2, 3}},
        {"icc-indexed-image.pdf", slurp(suitePath("icc-indexed-image.pdf")), {1}},
        {"jpeg-linearized-unembedded-tt.pdf", slurp(suitePath("jpeg-linearized-unembedded-tt.pdf")), {1}},
        // Text in fonts of CFF outlines, simple and CID-keyed, beside TrueType CID fonts.
        {"std14-times-unembedded.pdf", slurp(suitePath("std14-times-unembedded.pdf")), {1}},
        {"incremental-quartz.pdf", slurp(suitePath("incremental-quartz.pdf")), {1}},
        {"poster-icc-cmyk-smask-rtl.pdf", slurp(suitePath("poster-icc-cmyk-smask-rtl.pdf")), {1}},
        {"cjk-chinese-cid-truetype.pdf", slurp(suitePath("cjk-chinese-cid-truetype.pdf")), {1}},
        {"cff-text-dvips.pdf", slurp(suitePath("cff-text-dvips.pdf")), {1}},
        {"incremental-linearized.pdf", slurp(suitePath("incremental-linearized.pdf")), {1}},
        {"type1-text-objstm.pdf", slurp(suitePath("type1-text-objstm.pdf")), {1}},
        {"radial-shading.pdf", slurp(suitePath("radial-shading.pdf")), {1}},
        {"shading-type4-function.pdf", slurp(suitePath("shading-type4-function.pdf")), {1}},
        // Text in fonts whose encodings grow page by page, shown at several sizes.
        {"std14-helvetica-symbol.pdf", slurp(suitePath("std14-helvetica-symbol.pdf")), {1}},
        {"jpeg-two-images.pdf", slurp(suitePath("jpeg-two-images.pdf")), {1}},
        // Marked content: its properties go through the job's object table.
        {"truetype-text-libreoffice.pdf", slurp(suitePath("truetype-text-libreoffice.pdf")), {1, 2, 3}},
        // Transparency groups as form groups, and a luminosity soft mask of a shading fading a bar.
        {"truetype-vector-figure.pdf", slurp(suitePath("truetype-vector-figure.pdf")), {1}},
        {"smask-group-shading.pdf", slurp(suitePath("smask-group-shading.pdf")), {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checkDomPages(*this, c.bytes, c.pages);
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// The soft mask's transfer function reaches the file as the mask's TR, the
// group as a form with its Group, the mask's form as a soft-mask dictionary.
TEST_F(DistillJobTest, SoftMasksAndGroupsOfDomPagesKeepTheirDictionaries) {
    std::string error;
    const std::string pdf = writeDomPages(*this, transparencyPage(), {0}, &error);
    ASSERT_FALSE(pdf.empty()) << error;
    const std::string path = scratch("dom-transparency.pdf"), plain = scratch("dom-transparency-qdf.pdf");
    spit(path, pdf);
    std::string log;
    ASSERT_EQ(runTool("qpdf --qdf --object-streams=disable " + path + " " + plain, &log), 0) << log;
    const std::string text = slurp(plain);
    EXPECT_NE(text.find("/Type /Mask"), std::string::npos) << text;
    EXPECT_NE(text.find("/S /Luminosity"), std::string::npos) << text;
    EXPECT_NE(text.find("/TR "), std::string::npos) << "the transfer function: " << text;
    EXPECT_NE(text.find("/FunctionType 2"), std::string::npos) << text;
    EXPECT_NE(text.find("/I true"), std::string::npos) << "the isolated group: " << text;
    std::remove(path.c_str());
    std::remove(plain.c_str());
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// Text in fonts of CFF outlines that the PDF input hands over as OpenType data keeps its outlines:
// the first page of one suite file in five CIDFontType 0C subsets, written as CIDFontType 0 fonts with
// CIDFontType0C programs of the glyphs shown, and of another in Type 1C subsets, written as Type 1
// fonts with Type1C programs; each page renders like its source in both renderers.
TEST_F(DistillJobTest, CffFontsOfDomPagesKeepTheirOutlines) {
    struct Case {
        const char* file;
        const char* type;  // pdffonts' type of every font
        int fonts;         // at least this many
        bool toUnicode;    // every font has a ToUnicode CMap (glyph names tell the simple fonts' text)
    };
    const Case cases[] = {{"flate-rgb-smask.pdf", "CID Type 0C", 5, true},
                          {"incremental-quartz.pdf", "Type 1C", 4, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        const std::string bytes = slurp(suitePath(k.file));
        ASSERT_FALSE(bytes.empty());
        std::string error;
        const std::string pdf = writeDomPages(*this, bytes, {0}, &error);
        ASSERT_FALSE(pdf.empty()) << error;
        const std::string pdfPath = scratch("dom-cff.pdf"), sourcePath = scratch("dom-cff-source.pdf");
        spit(pdfPath, pdf);
        spit(sourcePath, bytes);
        std::string log;
        EXPECT_EQ(runTool("qpdf --check " + pdfPath, &log), 0) << log;
        ASSERT_EQ(runTool("pdffonts " + pdfPath, &log), 0) << log;
        // Two heading lines, then one line a font, embedded (a Type 0 font's name is the CIDFont's
        // without its subset prefix, so the subset column is not read); the CID fonts' ToUnicode
        // CMaps come from the Unicode values the page gives their CIDs.
        std::istringstream lines(log);
        std::string line;
        int fonts = 0;
        for (int n = 0; std::getline(lines, line); ++n) {
            if (n < 2 || line.empty()) continue;
            ++fonts;
            const size_t type = line.find(k.type);
            ASSERT_NE(type, std::string::npos) << log;
            EXPECT_EQ(line.substr(72, 4), "yes ") << log;
            if (k.toUnicode) { EXPECT_EQ(line.substr(80, 4), "yes ") << "a ToUnicode CMap: " << log; }
        }
        EXPECT_GE(fonts, k.fonts) << log;
        const auto written = popplerPages(pdfPath);
        const auto expected = popplerPages(sourcePath, 1, 1);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        const double db = psnrBox4(written[0], expected[0]);
        std::printf("%s page 1, pdftoppm: %.1f dB\n", k.file, db);
        EXPECT_GE(db, 28.0);
        // The programs read by the other renderer too.
        const auto gs = gsPages(pdfPath);
        ASSERT_EQ(gs.size(), 1u);
        const double gsDb = psnrBox4(gs[0], expected[0]);
        std::printf("%s page 1, gs: %.1f dB\n", k.file, gsDb);
        EXPECT_GE(gsDb, 28.0);
        std::remove(pdfPath.c_str());
        std::remove(sourcePath.c_str());
    }
}

}  // namespace
}  // namespace KPL::test
namespace KPL::test {
namespace {

// The suite's pages that the table above leaves out: every page of the
// Japanese CID file (CFF CID fonts and a spot colour) and the further pages
// of the multi-page files. (cmyk-image-richmedia shows its image only in a
// RichMedia annotation's appearance, which a DOM page does not carry: the
// PDF output writes annotations from its object table.)
TEST_F(DistillJobTest, TheOtherPagesOfTheSuiteRenderLikeTheirSource) {
    struct Case {
        const char* name;
        std::vector<uint32_t> pages;
    };
    const Case cases[] = {
        {"cjk-japanese-cid-cff-spot.pdf", {1, 2, 3, 4, 5, 6}},
        {"truetype-text-cairo.pdf", {1}},
        {"cff-text-dvips.pdf", {2, 3}},
        {"incremental-linearized.pdf", {2, 3, 4, 5}},
        {"type1-text-objstm.pdf", {2, 3}},
        {"shading-type4-function.pdf", {2, 3, 4, 5}},
        {"incremental-quartz.pdf", {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"cjk-chinese-cid-truetype.pdf", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checkDomPages(*this, slurp(suitePath(c.name)), c.pages);
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// Soft masks as the PDF output writes them: each fixture page (200 x 200)
// paints a blue bar under the mask named /M, once on the page and once inside
// a transparency group.
std::string softMaskFixture(const std::string& mask, const std::string& maskContent,
                            const std::string& maskForm = "") {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R"
                " /Resources << /ExtGState << /M 5 0 R >> /XObject << /G 7 0 R >> >> >>");
    // The gray fill before the mask must not become its backdrop.
    b.stream(4, "", "q 0.8 g 150 150 30 30 re f Q\nq /M gs 0 0 1 rg 10 110 180 60 re f Q\nq /G Do Q\n");
    b.object(5, "<< /Type /ExtGState /SMask " + mask + " >>");
    b.stream(6, "/Type /XObject /Subtype /Form /BBox [0 0 200 200] " + maskForm +
                    " /Group << /S /Transparency /CS /DeviceGray >>",
             maskContent);
    b.stream(7, "/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Group << /S /Transparency /I true >>"
                " /Resources << /ExtGState << /M 5 0 R >> >>",
             "q /M gs 0 0 1 rg 10 20 180 60 re f Q\n");
    b.object(8, "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

TEST_F(DistillJobTest, SoftMasksOfDomPagesRenderLikeTheirSource) {
    // Two gray bars in the mask's content, a third under it through its matrix.
    const std::string bars = "0.3 g 20 0 50 200 re f 0.9 g 120 0 50 200 re f\n";
    const struct Case {
        const char* name;
        std::string mask, content, form;
        const char* keys;  // in the written file
    } cases[] = {
        {"luminosity of several children", "<< /S /Luminosity /G 6 0 R >>", bars, "", "/S /Luminosity"},
        {"luminosity with a backdrop", "<< /S /Luminosity /G 6 0 R /BC [0.5] >>", bars, "", "/BC ["},
        {"luminosity under a transfer function", "<< /S /Luminosity /G 6 0 R /TR 8 0 R >>", bars, "", "/TR "},
        {"luminosity of a moved form", "<< /S /Luminosity /G 6 0 R >>", bars, "/Matrix [0.5 0 0 1 40 0]",
         "/S /Luminosity"},
        {"alpha of a half-opaque fill", "<< /S /Alpha /G 6 0 R >>",
         "/GS0 gs 0 g 30 0 80 200 re f\n", "/Resources << /ExtGState << /GS0 << /ca 0.5 >> >> >>", "/S /Alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = softMaskFixture(c.mask, c.content, c.form);
        std::string error;
        const std::string pdf = writeDomPages(*this, source, {0}, &error);
        ASSERT_FALSE(pdf.empty()) << error;
        const std::string path = scratch("dom-smask.pdf"), sourcePath = scratch("dom-smask-source.pdf"),
                          plain = scratch("dom-smask-qdf.pdf");
        spit(path, pdf);
        spit(sourcePath, source);
        std::string log;
        ASSERT_EQ(runTool("qpdf --qdf --object-streams=disable " + path + " " + plain, &log), 0) << log;
        const std::string text = slurp(plain);
        EXPECT_NE(text.find(c.keys), std::string::npos) << text;
        // Both masks, the page's and the group's, are soft-mask dictionaries.
        size_t masks = 0;
        for (size_t at = text.find("/Type /Mask"); at != std::string::npos; at = text.find("/Type /Mask", at + 1))
            ++masks;
        EXPECT_EQ(masks, 2u) << text;
        const auto written = popplerPages(path);
        const auto expected = popplerPages(sourcePath);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        const double db = psnrBox4(written[0], expected[0]);
        std::printf("%s: %.1f dB against the source (pdftoppm)\n", c.name, db);
        EXPECT_GE(db, 30.0);
        std::remove(path.c_str());
        std::remove(sourcePath.c_str());
        std::remove(plain.c_str());
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// A mask content group of half opacity, or of the Screen blend mode over a
// white backdrop, paints its content so inside the mask's form: as the same
// content painted under /ca 0.5, or /BM /Screen, draws.
TEST_F(DistillJobTest, TheOpacityOfASoftMasksContentIsKeptInItsForm) {
    const std::string bars = "0.3 g 20 0 50 200 re f 0.9 g 120 0 50 200 re f\n";
    const struct Case {
        const char* name;
        const char* mask;
        float opacity;
        int32_t blend;  // the DOM's: 3 Screen
        const char* state;
    } cases[] = {
        {"half opacity", "<< /S /Luminosity /G 6 0 R >>", 0.5f, kDOMBlendModeNormal, "/ca 0.5"},
        {"screen over white", "<< /S /Luminosity /G 6 0 R /BC [1] >>", 1, 3, "/BM /Screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = softMaskFixture(c.mask, bars);
        const std::string expected = softMaskFixture(c.mask, "/GS0 gs " + bars,
                                                     std::string("/Resources << /ExtGState << /GS0 << ") + c.state +
                                                         " >> >> >>");
        int groups = 0;
        auto edit = [&](const shared_ptr<IDOMFixedPage>& page) {
            DOMNodeVector paths;
            page->findChildrenOfType(eDOMPathNode, paths, true);
            for (const auto& node : paths) {
                auto* path = dynamic_cast<IDOMPathNode*>(node.get());
                auto* mask = path ? dynamic_cast<IDOMSoftMaskBrush*>(path->getOpacityMask().get()) : nullptr;
                if (mask && mask->getGroup()) {
                    mask->getGroup()->setOpacity(c.opacity);
                    mask->getGroup()->setBlendMode(c.blend);
                    ++groups;
                }
            }
        };
        std::string error;
        const std::string pdf = writeDomPages(*this, source, {0}, &error, edit);
        ASSERT_FALSE(pdf.empty()) << error;
        EXPECT_EQ(groups, 2);
        const std::string path = scratch("dom-smask-state.pdf"), expectedPath = scratch("dom-smask-state-expected.pdf");
        spit(path, pdf);
        spit(expectedPath, expected);
        const auto written = popplerPages(path);
        const auto wanted = popplerPages(expectedPath);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(wanted.size(), 1u);
        const double db = psnrBox4(written[0], wanted[0]);
        std::printf("mask content of %s: %.1f dB against the content under %s (pdftoppm)\n", c.name, db, c.state);
        EXPECT_GE(db, 30.0);
        std::remove(path.c_str());
        std::remove(expectedPath.c_str());
    }
}

}  // namespace
}  // namespace KPL::test
