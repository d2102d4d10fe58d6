// End to end: the orvorender executable on the suite's PDF files, on Mesa's
// CPU Vulkan device, its image files read back with libpng, libtiff and
// libjpeg-turbo. The page counts and crop boxes expected are read through
// the SDK's document API; the total is the suite's known count.
//
// Built only with -DORVO_E2E=ON (it needs the whole PDF chain).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fontsamples.h"
#include "imagedecode.h"
#include "pdfbuilder.h"
#include "testbytes.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;

const std::string kTool = ORVO_TOOL_PATH;
const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";
const std::string kDamagedDir = ORVO_TESTFILES_DIR "/pdf-damaged";
const std::string kSample = ORVO_SOURCE_DIR "/samples/sample.pdf";
const std::string kReference = ORVO_SOURCE_DIR "/tests/reference/sample-page1.png";
constexpr uint32_t kResolution = 36;  // dots per inch: keeps both CI flavours within their time
constexpr uint32_t kSuiteFiles = 20;
constexpr uint32_t kSuitePages = 59;  // within the 10-page limit

struct CProcess {
    int status = -1;  // the exit status, or 128 + the signal
    bool signalled = false;
    bool hung = false;
    long peakKilobytes = 0;  // the child's own peak resident set
    std::string out, err;
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CTempDir {
public:
    CTempDir() {
        char name[] = "/tmp/orvo-e2e-XXXXXX";
        if (!mkdtemp(name)) ADD_FAILURE() << "mkdtemp";
        m_path = name;
    }
    ~CTempDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::vector<std::string> list(const std::string& suffix) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_path)) {
            const std::string n = e.path().filename();
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string m_path;
};

// Runs the tool on the CPU device, with the variables of `env` set (and on
// one processor only, as `taskset -c` would, when asked); a run past the
// limit is killed and marked hung.
CProcess runTool(const std::vector<std::string>& arguments, int limitSeconds = 300,
                 const std::vector<std::pair<std::string, std::string>>& env = {}, bool oneProcessor = false) {
    CTempDir io;
    const std::string outPath = io.file("out"), errPath = io.file("err");
    std::vector<std::string> all{kTool};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("ORVO_ALLOW_VULKAN_CPU_DEVICES", "1", 1);
        setenv("VK_ICD_FILENAMES", ORVO_VULKAN_CPU_DRIVER, 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        if (oneProcessor) {
            cpu_set_t mine, one;
            if (sched_getaffinity(0, sizeof mine, &mine) != 0) _exit(125);
            CPU_ZERO(&one);
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mine)) {
                    CPU_SET(c, &one);
                    break;
                }
            if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(125);
        }
#ifdef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
        // The tool destroys its Vulkan instance before it ends, and the loader
        // unloads the CPU driver with it: the driver's one-time allocations are
        // then reported from an unknown module, which no suppression can name.
        // The chain's own leaks are checked in process by the unit tests.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    CProcess result;
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return result;
    }
    int status = 0;
    struct rusage usage {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            result.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.peakKilobytes = usage.ru_maxrss;
    result.signalled = WIFSIGNALED(status) && !result.hung;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
}

// The expected pixel sizes of the pages the tool renders of one file.
struct CPageSize {
    uint32_t width, height;
};
std::vector<CPageSize> expectedPages(const std::string& path, uint32_t resolution) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
    KPL::shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path));
    std::vector<CPageSize> sizes;
    for (uint32_t d = 0; assembly->documentExists(d); ++d) {
        KPL::shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
        const uint32_t pages = std::min(document->getNumPages(), 10u);
        for (uint32_t p = 0; p < pages; ++p) {
            const KPL::RectTmpl<double> crop = document->getPage(p)->getCropBox();
            sizes.push_back({uint32_t(std::lround(resolution * crop.width / 96.0)),
                             uint32_t(std::lround(resolution * crop.height / 96.0))});
        }
    }
    return sizes;
}

std::vector<std::string> filesOf(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".pdf") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    const std::string text = readText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct CFormat {
    const char* extension;
    CDecodedImage (*decode)(const std::string&);
    std::vector<std::string> options;
    uint32_t channels, depth;
    bool bigTiff;
};

void checkSuite(const CFormat& format) {
    const std::vector<std::string> files = filesOf(kSuiteDir);
    ASSERT_EQ(files.size(), kSuiteFiles);
    uint32_t total = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        CTempDir dir;
        std::vector<std::string> args = {file, dir.file(std::string("p%u") + format.extension),
                                         "res=" + std::to_string(kResolution)};
        args.insert(args.end(), format.options.begin(), format.options.end());
        const CProcess run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("The file " + file + " appears to be a Olvand Working Group test file.\n", 0), 0u);
        const std::vector<CPageSize> sizes = expectedPages(file, kResolution);
        ASSERT_EQ(dir.list(format.extension).size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            const CDecodedImage image = format.decode(dir.file("p" + std::to_string(i + 1) + format.extension));
            ASSERT_TRUE(image.ok) << "page " << i + 1 << ": " << image.error;
            EXPECT_EQ(image.width, sizes[i].width) << "page " << i + 1;
            EXPECT_EQ(image.height, sizes[i].height) << "page " << i + 1;
            EXPECT_EQ(image.channels, format.channels);
            EXPECT_EQ(image.depth, format.depth);
            EXPECT_EQ(image.bigTiff, format.bigTiff);
        }
        total += uint32_t(sizes.size());
    }
    EXPECT_EQ(total, kSuitePages);
}

TEST(EndToEndTest, SuiteToPng) { checkSuite({".png", decodePNG, {}, 3, 8, false}); }
TEST(EndToEndTest, SuiteToTiff) { checkSuite({".tif", decodeTIFF, {}, 3, 8, false}); }
TEST(EndToEndTest, SuiteToJpeg) { checkSuite({".jpg", decodeJPEG, {}, 3, 8, false}); }
TEST(EndToEndTest, SuiteToPngWithAlpha) { checkSuite({".png", decodePNG, {"alpha=true"}, 4, 8, false}); }
TEST(EndToEndTest, SuiteToPngAtDepth16) { checkSuite({".png", decodePNG, {"depth=16"}, 3, 16, false}); }
TEST(EndToEndTest, SuiteToCmykBigTiff) {
    checkSuite({".tif", decodeTIFF, {"processspace=cmyk", "bigtiff=true"}, 4, 8, true});
}

TEST(EndToEndTest, ThreadedModeWritesTheSameBytes) {
    for (const std::string& file : filesOf(kSuiteDir)) {
        SCOPED_TRACE(file);
        CTempDir single, threaded;
        const std::string res = "res=" + std::to_string(kResolution);
        const CProcess one = runTool({file, single.file("p%u.png"), res});
        ASSERT_EQ(one.status, 0) << one.err;
        const CProcess three = runTool({file, threaded.file("p%u.png"), res, "threadspergpu=3"});
        ASSERT_EQ(three.status, 0) << three.err;
        const std::vector<std::string> names = single.list(".png");
        ASSERT_FALSE(names.empty());
        ASSERT_EQ(names, threaded.list(".png"));
        for (const std::string& name : names)
            EXPECT_EQ(readBytes(single.file(name)), readBytes(threaded.file(name))) << name;
    }
}

// The poster (8917 x 5640 pixels at 150 dpi) within 600 MB on a CPU device,
// with the bytes it has under the budget of a GPU (a sixth of the memory a
// tile, tiles up to 4096 pixels), which the settings still give.
TEST(EndToEndTest, ThePosterStaysWithinItsMemory) {
    const std::string poster = kSuiteDir + "/poster-icc-cmyk-smask-rtl.pdf";
    CTempDir capped, old;
    const CProcess run = runTool({poster, capped.file("p%u.png"), "res=150"}, 600);
    ASSERT_EQ(run.status, 0) << run.err;
#ifndef ORVO_E2E_CHILD_WITHOUT_LEAK_CHECK
    // (A sanitised build's shadow memory says nothing of the renderer's.)
    EXPECT_LT(run.peakKilobytes, 600 * 1000);
#endif
    const CProcess whole = runTool({poster, old.file("p%u.png"), "res=150"}, 600,
                                   {{"ORVO_VORN_MEMORY_BUDGET_DIVISOR", "6"}, {"ORVO_VORN_MAX_IMAGE_DIMENSION", "4096"}});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_GT(whole.peakKilobytes, run.peakKilobytes);
    ASSERT_EQ(capped.list(".png"), std::vector<std::string>{"p1.png"});
    EXPECT_EQ(readBytes(capped.file("p1.png")), readBytes(old.file("p1.png")));
}

// An image beyond the upload limit whose Flate data cannot be positioned is
// decoded once into a copy averaged down to the output pixels, which every
// tile crops: a checkerboard of 4096 x 1024 samples over 1024 x 256 pixels (4 x 4
// samples a pixel), in tiles of 512 under an upload limit of 2048, is the mean
// grey throughout at aafactor 2 and 4 (each tile's crop of the samples,
// sampled in the scene, was black or white in places), a gray image and an
// Indexed one of black and white (its indices are not averaged).
TEST(EndToEndTest, AnOversizeFlateImageIsAveragedOnceForEveryTile) {
    const struct {
        const char* space;
        char dark, light;
    } images[] = {{"/DeviceGray", char(0), char(255)}, {"[/Indexed /DeviceRGB 1 <000000ffffff>]", char(0), char(1)}};
    for (const auto& image : images) {
        SCOPED_TRACE(image.space);
        std::string samples;
        for (int y = 0; y < 1024; ++y)
            for (int x = 0; x < 4096; ++x) samples += (x + y) % 2 ? image.light : image.dark;
        pdftest::PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1024 256] /Contents 4 0 R "
                    "/Resources << /XObject << /I 5 0 R >> >> >>");
        b.stream(4, "", "q 1024 0 0 256 0 0 cm /I Do Q");
        b.stream(5, std::string("/Type /XObject /Subtype /Image /Width 4096 /Height 1024 /ColorSpace ") + image.space +
                        " /BitsPerComponent 8 /Filter /FlateDecode",
                 pdftest::deflate(samples));
        b.object(6, "<< /Title (Olvand PDF Output Test Suite) >>");
        b.trailer = "/Root 1 0 R /Info 6 0 R";
        CTempDir dir;
        const std::string pdf = dir.file("checks.pdf");
        {
            std::ofstream out(pdf, std::ios::binary);
            out << b.build();
        }
        for (const char* aa : {"aafactor=2", "aafactor=4"}) {
            SCOPED_TRACE(aa);
            CTempDir out;
            const CProcess run =
                runTool({pdf, out.file("p%u.png"), "res=72", aa}, 300,
                        {{"ORVO_VORN_MAX_UPLOAD_IMAGE_DIMENSION", "2048"}, {"ORVO_VORN_MAX_IMAGE_DIMENSION", "512"}});
            ASSERT_EQ(run.status, 0) << run.err;
            const CDecodedImage page = decodePNG(out.file("p1.png"));
            ASSERT_TRUE(page.ok) << page.error;
            ASSERT_EQ(page.width, 1024u);
            ASSERT_EQ(page.height, 256u);
            uint32_t off = 0;
            for (uint16_t v : page.samples) off += v < 124 || v > 131;
            EXPECT_EQ(off, 0u) << "first sample " << page.samples[0];
        }
    }
}

// The damaged files are repaired: each gives all its pages, at their sizes.
TEST(EndToEndTest, DamagedFilesGiveTheirPages) {
    const struct {
        const char* name;
        size_t pages;
    } expected[] = {{"bad-startxref--truetype-text-cairo.pdf", 1},
                    {"content-flip--type1-text-objstm.pdf", 3},
                    {"truncated-half--cff-text-dvips.pdf", 3}};
    const std::vector<std::string> files = filesOf(kDamagedDir);
    ASSERT_EQ(files.size(), std::size(expected));
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string& file = files[k];
        SCOPED_TRACE(file);
        EXPECT_EQ(fs::path(file).filename(), expected[k].name);
        CTempDir dir;
        const CProcess run = runTool({file, dir.file("p%u.png"), "res=" + std::to_string(kResolution)});
        EXPECT_FALSE(run.hung);
        EXPECT_FALSE(run.signalled) << "signal " << run.status - 128 << "\n" << run.err;
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<CPageSize> sizes = expectedPages(file, kResolution);
        ASSERT_EQ(sizes.size(), expected[k].pages);
        ASSERT_EQ(dir.list(".png").size(), sizes.size()) << run.out;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const CDecodedImage image = decodePNG(dir.file("p" + std::to_string(i + 1) + ".png"));
            ASSERT_TRUE(image.ok) << "page " << i + 1 << ": " << image.error;
            EXPECT_EQ(image.width, sizes[i].width) << "page " << i + 1;
            EXPECT_EQ(image.height, sizes[i].height) << "page " << i + 1;
        }
    }
}

// The sample's page against the stored reference: every sample within 8 of
// it and at most 0.5 % of the samples off by more than 2 (rasterisation on
// another driver version may move edge pixels a little).
// A machine with one processor renders with the default threads and image
// sets, the same bytes as with more.
TEST(EndToEndTest, OneProcessorRendersWithTheDefaults) {
    CTempDir one, many;
    const std::string res = "res=" + std::to_string(kResolution);
    const CProcess pinned = runTool({kSample, one.file("p%u.png"), res}, 300, {}, true);
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    const CProcess spread = runTool({kSample, many.file("p%u.png"), res});
    ASSERT_EQ(spread.status, 0) << spread.err;
    const std::vector<std::string> pages = one.list(".png");
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages, many.list(".png"));
    for (const std::string& page : pages) EXPECT_EQ(readText(one.file(page)), readText(many.file(page))) << page;
}

TEST(EndToEndTest, SampleMatchesTheReference) {
    CTempDir dir;
    const CProcess run = runTool({kSample, dir.file("p%u.png"), "res=" + std::to_string(kResolution)});
    ASSERT_EQ(run.status, 0) << run.err;
    const CDecodedImage page = decodePNG(dir.file("p1.png"));
    ASSERT_TRUE(page.ok) << page.error;
    if (std::getenv("ORVO_E2E_WRITE_REFERENCE")) {
        fs::create_directories(fs::path(kReference).parent_path());
        fs::copy_file(dir.file("p1.png"), kReference, fs::copy_options::overwrite_existing);
        FAIL() << "Reference written to " << kReference << ": review it, commit it and run again without "
               << "ORVO_E2E_WRITE_REFERENCE";
    }
    ASSERT_TRUE(fs::exists(kReference)) << "No reference " << kReference
                                        << ": run this test once with ORVO_E2E_WRITE_REFERENCE=1 to make it";
    const CDecodedImage reference = decodePNG(kReference);
    ASSERT_TRUE(reference.ok) << reference.error;
    ASSERT_EQ(page.width, reference.width);
    ASSERT_EQ(page.height, reference.height);
    ASSERT_EQ(page.channels, reference.channels);
    ASSERT_EQ(page.samples.size(), reference.samples.size());
    size_t off = 0;
    int worst = 0;
    for (size_t i = 0; i < page.samples.size(); ++i) {
        const int d = std::abs(int(page.samples[i]) - int(reference.samples[i]));
        worst = std::max(worst, d);
        if (d > 2) ++off;
    }
    EXPECT_LE(worst, 8);
    EXPECT_LE(off * 200, page.samples.size()) << off << " samples off by more than 2";
}

// --- Against the peers -----------------------------------------------------------------------

// The mean of each 4 x 4 box of the first three channels, on the 0..255 scale,
// over the boxes both images cover.
struct CBoxes {
    uint32_t columns = 0, rows = 0;
    std::vector<double> values;
};
CBoxes boxesOf(const CDecodedImage& image, uint32_t columns, uint32_t rows) {
    CBoxes b{columns, rows, std::vector<double>(size_t(columns) * rows * 3, 0.0)};
    const double scale = image.depth == 16 ? 255.0 / 65535.0 : 1.0;
    for (uint32_t y = 0; y < rows * 4; ++y)
        for (uint32_t x = 0; x < columns * 4; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                b.values[(size_t(y / 4) * columns + x / 4) * 3 + c] +=
                    image.samples[(size_t(y) * image.width + x) * image.channels + c] * scale / 16.0;
    return b;
}

double boxPsnr(const CDecodedImage& a, const CDecodedImage& b) {
    const uint32_t columns = std::min(a.width, b.width) / 4, rows = std::min(a.height, b.height) / 4;
    const CBoxes x = boxesOf(a, columns, rows), y = boxesOf(b, columns, rows);
    double sum = 0;
    for (size_t i = 0; i < x.values.size(); ++i) sum += (x.values[i] - y.values[i]) * (x.values[i] - y.values[i]);
    const double mse = x.values.empty() ? 0 : sum / double(x.values.size());
    return mse <= 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Page 1 of the file as gs and pdftoppm render it at 150 dpi (both come with scripts/install-deps.sh).
std::vector<CDecodedImage> peerPages(const CTempDir& dir, const std::string& pdf) {
    const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r150 -dTextAlphaBits=4 "
                           "-dGraphicsAlphaBits=4 -dFirstPage=1 -dLastPage=1 -o '" +
                           dir.file("gs.png") + "' '" + pdf + "' >/dev/null 2>&1";
    const std::string poppler = "pdftoppm -r 150 -png -f 1 -l 1 -singlefile '" + pdf + "' '" + dir.file("pp") +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(gs.c_str()), 0) << gs << " (ghostscript comes with scripts/install-deps.sh)";
    EXPECT_EQ(std::system(poppler.c_str()), 0) << poppler << " (poppler-utils come with scripts/install-deps.sh)";
    return {decodePNG(dir.file("gs.png")), decodePNG(dir.file("pp.png"))};
}

std::string vectorPage(const std::string& catalogExtra, const std::vector<std::string>& more) {
    auto stream = [](const std::string& entries, const std::string& data) {
        return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 144] /Contents 4 0 R >>",
        stream("", "0 0 1 rg 12 12 120 60 re f 1 0 0 RG 6 w 20 90 m 124 130 l S 0.5 g 60 80 40 40 re f"),
        "<< /Title (Olvand PDF Output Test Suite) >>"};
    objects.insert(objects.end(), more.begin(), more.end());
    std::string file = "%PDF-1.7\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < objects.size(); ++i) {
        at.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = file.size();
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : at) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        file += line;
    }
    return file + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R /Info 5 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// An AES-256 file that keeps its XML metadata plain (qpdf, from
// scripts/install-deps.sh, encrypts it with an empty user password) and a
// file whose /Metadata stream has no /Length: the tool renders each as both
// peers do, within 30 dB after 4 x 4 box averaging.
TEST(EndToEndTest, FilesWithUnusualMetadataRenderAsThePeersDo) {
    const std::string xmp = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
                            "<?xpacket end='w'?>";
    CTempDir dir;
    {
        std::ofstream(dir.file("plain.pdf"), std::ios::binary)
            << vectorPage("/Metadata 6 0 R", {"<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) +
                                                  " >>\nstream\n" + xmp + "\nendstream"});
        std::ofstream(dir.file("no-length.pdf"), std::ios::binary)
            << vectorPage("/Metadata 6 0 R", {"<< /Type /Metadata /Subtype /XML >>\nstream\n" + xmp + "\nendstream"});
    }
    const std::string qpdf = "qpdf --encrypt '' owner 256 --cleartext-metadata -- '" + dir.file("plain.pdf") + "' '" +
                             dir.file("aes256.pdf") + "' 2>&1";
    ASSERT_EQ(std::system(qpdf.c_str()), 0) << qpdf << " (qpdf comes with scripts/install-deps.sh)";
    for (const char* name : {"aes256.pdf", "no-length.pdf"}) {
        SCOPED_TRACE(name);
        CTempDir out;
        const CProcess run = runTool({dir.file(name), out.file("p%u.png"), "res=150", "aafactor=4"});
        ASSERT_EQ(run.status, 0) << run.err;
        const CDecodedImage ours = decodePNG(out.file("p1.png"));
        ASSERT_TRUE(ours.ok) << ours.error;
        for (const CDecodedImage& peer : peerPages(out, dir.file(name))) {
            ASSERT_TRUE(peer.ok) << peer.error;
            EXPECT_GE(boxPsnr(ours, peer), 30.0);
        }
    }
}

// The job metadata follows a current XMP packet: a file whose Info Subject
// names the suite is refused when its packet, as new as the Info, says
// otherwise, and accepted when the packet is older.
TEST(EndToEndTest, ACurrentPacketWithoutTheSuiteNameIsRefused) {
    auto file = [](const std::string& metadataDate) {
        const std::string xmp =
            "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
            "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/'><xmp:MetadataDate>" +
            metadataDate +
            "</xmp:MetadataDate><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Plain title</rdf:li></rdf:Alt></dc:title>"
            "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>Plain subject</rdf:li></rdf:Alt></dc:description>"
            "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
        return KPL::test::pdfWithTable(
            KPL::test::numberedFromOne(
                {"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >>",
                 "<< /Title (Plain title) /Subject (Olvand PDF Output Test Suite) /ModDate (D:20230405060708Z) >>",
                 KPL::test::pdfStream("/Type /Metadata /Subtype /XML", xmp)}),
            "/Root 1 0 R /Info 4 0 R");
    };
    const struct {
        const char* metadataDate;
        int status;
        const char* verdict;
    } cases[] = {
        {"2023-04-05T06:07:08Z", 1, " does not appear to be a Olvand Working Group test file.\n"},
        {"2023-04-05T08:07:08+02:00", 1, " does not appear to be a Olvand Working Group test file.\n"},
        {"2023-04-05T06:07:07Z", 0, " appears to be a Olvand Working Group test file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadataDate);
        CTempDir dir;
        const std::string path = dir.file("metadata.pdf");
        std::ofstream(path, std::ios::binary) << file(c.metadataDate);
        const CProcess run = runTool({path, "none", "res=72"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out.rfind("The file " + path + c.verdict, 0), 0u) << run.out;
    }
}

// An incremental update that rewrote the document information after the
// packet (as a stamp that marks a file for the suite does) keeps the newer
// information, though the packet's date equals its ModDate; an update that
// writes a new packet too makes the packet current again.
TEST(EndToEndTest, AnUpdateThatRewroteTheInformationAfterThePacketKeepsIt) {
    const std::string date = "2023-04-05T06:07:08Z";
    auto packet = [&](const std::string& subject) {
        return KPL::test::pdfStream(
            "/Type /Metadata /Subtype /XML",
            "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
            "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/'><xmp:MetadataDate>" +
                date + "</xmp:MetadataDate><dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" + subject +
                "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
    };
    const std::string base = KPL::test::pdfWithTable(
        KPL::test::numberedFromOne({"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
                                    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >>",
                                    "<< /Subject (Plain subject) /ModDate (D:20230405060708Z) >>", packet("Plain subject")}),
        "/Root 1 0 R /Info 4 0 R");
    const size_t mark = base.rfind("startxref");
    ASSERT_NE(mark, std::string::npos);
    const long prev = std::stol(base.substr(mark + 10));
    // The base file followed by one update of the given objects (number, body).
    auto updated = [&](const std::vector<std::pair<int, std::string>>& objects, const std::string& trailer) {
        std::string out = base, table = "xref\n0 1\n0000000000 65535 f \n";
        for (const auto& [number, body] : objects) {
            char row[64];
            std::snprintf(row, sizeof row, "%d 1\n%010zu 00000 n \n", number, out.size());
            table += row;
            out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        }
        const size_t xref = out.size();
        return out + table + "trailer\n<< /Size 8 " + trailer + " /Prev " + std::to_string(prev) +
               " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    };
    const std::string info = "<< /Subject (Olvand PDF Output Test Suite; Plain subject) /ModDate (D:20230405060708Z) >>";
    const struct {
        const char* what;
        std::string pdf;
        int status;
    } cases[] = {
        {"no update: the packet as new as the information", base, 1},
        {"the information rewritten after the packet", updated({{6, info}}, "/Root 1 0 R /Info 6 0 R"), 0},
        {"both rewritten",
         updated({{1, "<< /Type /Catalog /Pages 2 0 R /Metadata 7 0 R >>"},
                  {6, info},
                  {7, packet("Plain subject")}},
                 "/Root 1 0 R /Info 6 0 R"),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTempDir dir;
        const std::string path = dir.file("metadata.pdf");
        std::ofstream(path, std::ios::binary) << c.pdf;
        const CProcess run = runTool({path, "none", "res=72"});
        EXPECT_EQ(run.status, c.status) << run.err;
    }
}

// The first page of the file by the tool at 150 dpi and anti-aliasing
// factor 4, within 30 dB of each peer's after 4 x 4 box averaging (of
// pdftoppm's alone when gs is not asked).
void expectNearThePeers(const std::string& pdf, bool againstGs = true, bool againstPoppler = true) {
    CTempDir dir;
    const std::string file = dir.file("fixture.pdf");
    std::ofstream(file, std::ios::binary) << pdf;
    const CProcess run = runTool({file, dir.file("p%u.png"), "res=150", "aafactor=4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const CDecodedImage ours = decodePNG(dir.file("p1.png"));
    ASSERT_TRUE(ours.ok) << ours.error;
    const std::vector<CDecodedImage> peers = peerPages(dir, file);
    for (size_t i = againstGs ? 0 : 1; i < (againstPoppler ? peers.size() : 1); ++i) {
        ASSERT_TRUE(peers[i].ok) << peers[i].error;
        EXPECT_GE(boxPsnr(ours, peers[i]), 30.0) << (i == 0 ? "against gs" : "against pdftoppm");
    }
}

// A one-page file of one line of text per font F1, F2, ... (objects from 5 on) and the suite's title.
std::string textLines(const std::string& name, const std::vector<std::string>& shown, int size,
                      const std::vector<std::string>& fonts, const std::vector<std::string>& more) {
    std::string content, resources;
    for (size_t i = 0; i < fonts.size(); ++i) {
        const std::string f = "/F" + std::to_string(i + 1);
        resources += " " + f + " " + std::to_string(5 + i) + " 0 R";
        content += "BT " + f + " " + std::to_string(size) + " Tf 20 " + std::to_string(250 - int(i) * 55) + " Td <" +
                   KPL::test::hexOf(shown[i]) + "> Tj ET\n";
    }
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 300] /Resources << /Font <<" + resources +
            " >> >> /Contents 4 0 R >>",
        KPL::test::pdfStream("", content)};
    bodies.insert(bodies.end(), fonts.begin(), fonts.end());
    bodies.insert(bodies.end(), more.begin(), more.end());
    bodies.push_back("<< /Title (Olvand PDF Output Test Suite: " + name + ") >>");
    return KPL::test::pdfWithTable(KPL::test::numberedFromOne(bodies),
                                   "/Root 1 0 R /Info " + std::to_string(bodies.size()) + " 0 R");
}

// A Type 1C subset with its own encoding (codes 1 to 6 in glyph order) under
// document encodings that both peers read alike.
TEST(EndToEndTest, AType1CSubsetUnderTheDocumentsEncodingsRendersAsThePeersDo) {
    const std::string program =
        KPL::test::cffProgram({"A", "B", "quoteright", "quotedblleft", "eacute", "quotedblright"}, {1, 2, 3, 4, 5, 6});
    const struct {
        const char* encoding;
        int flags;
        std::string shown;
    } lines[] = {
        {" /Encoding /WinAnsiEncoding", 32, "AB\x92\x93\xE9\x94"},
        {" /Encoding << /BaseEncoding /WinAnsiEncoding /Differences [65 /B /A 39 /quoteright] >>", 32, "AB'\xE9"},
        {" /Encoding << /BaseEncoding /MacRomanEncoding >>", 32, "\xD5\xD2\x8E\xD3"},
        {"", 32, std::string("\x06\x05\x04\x03\x02\x01", 6)},
        {" /Encoding << /Differences [1 /eacute] >>", 4, std::string("\x01\x02\x03\x04", 4)},
    };
    std::string widths = " /FirstChar 0 /LastChar 255 /Widths [";
    for (int i = 0; i < 256; ++i) widths += " 600";
    widths += " ]";
    std::vector<std::string> fonts, more, shown;
    for (size_t i = 0; i < std::size(lines); ++i) {
        const size_t descriptor = 5 + std::size(lines) + 2 * i;
        fonts.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+OrvoTestCFF /FontDescriptor " +
                        std::to_string(descriptor) + " 0 R" + widths + lines[i].encoding + " >>");
        more.push_back("<< /Type /FontDescriptor /FontName /ABCDEF+OrvoTestCFF /Flags " +
                       std::to_string(lines[i].flags) +
                       " /FontBBox [0 0 600 700] /ItalicAngle 0 /Ascent 700 /Descent 0 /CapHeight 700 /StemV 80 "
                       "/FontFile3 " + std::to_string(descriptor + 1) + " 0 R >>");
        more.push_back(KPL::test::pdfStream("/Subtype /Type1C", program));
        shown.push_back(lines[i].shown);
    }
    expectNearThePeers(textLines("Type 1C subset", shown, 40, fonts, more));
}

// Unembedded Times with the four quotes in the codes of each encoding.
TEST(EndToEndTest, TheQuotesOfAnUnembeddedStandardFontRenderAsThePeersDo) {
    const struct {
        const char* encoding;
        std::string shown;
    } lines[] = {
        {"<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [39 /quoteright 96 /quoteleft] >>", "`'\x93\x94"},
        {"/WinAnsiEncoding", "\x91\x92\x93\x94"},
        {"<< /BaseEncoding /MacRomanEncoding /Differences [32 /space] >>", "\xD4\xD5\xD2\xD3"},
        {"<< /Differences [32 /space] >>", "`'\xAA\xBA"},
        {"<< /Differences [1 /quoteleft /quoteright /quotedblleft /quotedblright] >>", "\x01\x02\x03\x04"},
    };
    std::vector<std::string> fonts, shown;
    for (const auto& line : lines) {
        fonts.push_back(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding ") + line.encoding +
                        " >>");
        shown.push_back("tor" + line.shown + "s");
    }
    expectNearThePeers(textLines("unembedded Times quotes", shown, 32, fonts, {}));
}

// DejaVu Sans damaged as the DOM device's TrueType unpacker repairs it (a
// glyph count beyond loca, an hmtx shorter than the glyph count, an empty
// glyf, a maxSizeOfInstructions of 0) and, under a CID font, without cmap,
// name, OS/2 or post: the rebuilt fonts render as the peers draw the programs.
TEST(EndToEndTest, RebuiltTrueTypeFontsRenderAsThePeersDo) {
    const std::string dejaVu = KPL::test::readFileBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(dejaVu.empty()) << "fonts-dejavu-core comes with scripts/install-deps.sh";
    auto u16 = [](const std::string& b, size_t at) { return uint32_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); };
    auto set16 = [](std::string& b, size_t at, uint32_t v) { b[at] = char(v >> 8), b[at + 1] = char(v); };
    std::vector<std::pair<std::string, std::string>> tables;
    for (uint32_t i = 0; i < u16(dejaVu, 4); ++i) {
        const size_t r = 12 + 16 * size_t(i);
        const size_t at = u16(dejaVu, r + 8) << 16 | u16(dejaVu, r + 10), n = u16(dejaVu, r + 12) << 16 | u16(dejaVu, r + 14);
        tables.emplace_back(dejaVu.substr(r, 4), dejaVu.substr(at, n));
    }
    auto table = [](std::vector<std::pair<std::string, std::string>>& t, const char* tag) -> std::string& {
        for (auto& [name, bytes] : t)
            if (name == tag) return bytes;
        throw std::runtime_error(std::string("no ") + tag);
    };
    auto program = [&](const std::function<void(std::vector<std::pair<std::string, std::string>>&)>& damage) {
        auto t = tables;
        damage(t);
        std::string out(12 + 16 * t.size(), '\0');
        set16(out, 0, 1), set16(out, 4, uint32_t(t.size()));
        for (size_t i = 0; i < t.size(); ++i) {
            const size_t r = 12 + 16 * i;
            out.replace(r, 4, t[i].first);
            set16(out, r + 8, uint32_t(out.size() >> 16)), set16(out, r + 10, uint32_t(out.size() & 0xFFFF));
            set16(out, r + 12, uint32_t(t[i].second.size() >> 16)), set16(out, r + 14, uint32_t(t[i].second.size() & 0xFFFF));
            out += t[i].second;
            out.append((4 - out.size() % 4) % 4, '\0');
        }
        return out;
    };
    using Damage = std::function<void(std::vector<std::pair<std::string, std::string>>&)>;
    const Damage damages[] = {
        [&](auto& t) { set16(table(t, "maxp"), 4, u16(table(t, "maxp"), 4) + 100); },
        [&](auto& t) { set16(table(t, "hhea"), 34, 100), table(t, "hmtx").resize(400); },
        [&](auto& t) { table(t, "glyf").clear(); },
        [&](auto& t) { set16(table(t, "maxp"), 26, 0); },
        [&](auto& t) {
            for (const char* tag : {"cmap", "name", "OS/2", "post"})
                t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& e) { return e.first == tag; }), t.end());
        },
    };
    // DejaVu's glyph of each printable ASCII code is the code less 29; the widths are its own.
    const std::string hmtx = table(tables, "hmtx");
    auto width = [&](uint32_t glyph) { return std::to_string(u16(hmtx, 4 * glyph) * 1000 / 2048); };
    std::string widths;
    for (uint32_t c = 32; c < 127; ++c) widths += " " + width(c - 29);
    const std::string text = "Hamburgefonstiv";
    std::vector<std::string> fonts, more, shown;
    for (size_t i = 0; i < std::size(damages); ++i) {
        const std::string bytes = program(damages[i]);
        const size_t at = 5 + std::size(damages) + more.size();
        if (i + 1 < std::size(damages)) {
            fonts.push_back("<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 126 "
                            "/Widths [" + widths + "] /Encoding /WinAnsiEncoding /FontDescriptor " +
                            std::to_string(at) + " 0 R >>");
            shown.push_back(text);
        } else {
            fonts.push_back("<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H "
                            "/DescendantFonts [" + std::to_string(at + 2) + " 0 R] >>");
            std::string cids;
            for (char c : text) cids += std::string(1, '\0') + char(c - 29);
            shown.push_back(cids);
        }
        more.push_back("<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-2090 -948 3673 2524] "
                       "/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 " +
                       std::to_string(at + 1) + " 0 R >>");
        more.push_back(KPL::test::pdfStream("", bytes));
        if (i + 1 == std::size(damages)) {
            std::string w;
            for (char c : text) w += " " + std::to_string(c - 29) + " [" + width(uint32_t(c - 29)) + "]";
            more.push_back("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry "
                           "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " + std::to_string(at) +
                           " 0 R /CIDToGIDMap /Identity /W [" + w + "] >>");
        }
    }
    // Text of a body size: the peers' edges of large curved glyphs differ more than 30 dB allows.
    expectNearThePeers(textLines("rebuilt TrueType fonts", shown, 12, fonts, more));
}

// Type 3 text advancing by its /Widths and by /MissingWidth for the codes
// the array does not cover, over the glyphs' own d1 widths; a glyph that
// sets its colour (d0) painted in place between glyph runs. (Without
// /Widths the peers part: gs takes the glyphs' widths, as the DOM tests do.)
TEST(EndToEndTest, Type3TextByItsWidthsRendersAsThePeersDo) {
    const std::vector<std::string> procs = {
        "600 0 0 0 500 700 d1 50 0 450 700 re f",
        "300 0 0 0 300 700 d1 0 0 m 300 0 l 150 700 l f",
        "800 0 0 0 700 700 d1 350 0 m 700 350 l 350 700 l 0 350 l f",
        "500 0 d0 1 0 0 rg 0 0 400 400 re f",
    };
    const int glyphsAt = 5 + 2 + 1;  // after the fonts and the descriptor
    std::string charProcs;
    for (size_t i = 0; i < procs.size(); ++i)
        charProcs += std::string(" /") + "ABCR"[i] + " " + std::to_string(glyphsAt + int(i)) + " 0 R";
    auto font = [&](const std::string& widths) {
        return "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
               "/CharProcs <<" + charProcs + " >> /Encoding << /Type /Encoding /Differences [65 /A /B /C /R] >> " +
               widths + " >>";
    };
    const std::vector<std::string> fonts = {font("/FirstChar 65 /LastChar 66 /Widths [1000 500] /FontDescriptor 7 0 R"),
                                            font("/FirstChar 65 /LastChar 68 /Widths [900 700 800 1100]")};
    std::vector<std::string> more = {"<< /Type /FontDescriptor /FontName /T3 /Flags 4 /FontBBox [0 0 1000 1000] "
                                     "/ItalicAngle 0 /MissingWidth 250 >>"};
    for (const std::string& p : procs) more.push_back(KPL::test::pdfStream("", p));
    expectNearThePeers(textLines("Type 3 widths", {"ABCACBA", "ADBDC"}, 40, fonts, more));
}

// A multiple-master Type 1 FontFile: the glyphs of the instance of its
// WeightVector (squares of side 250 between the masters' 100 and 300).
TEST(EndToEndTest, AMultipleMasterFontRendersAsPopplerDoes) {
    const KPL::samples::Bytes bytes = KPL::samples::makeTwoMasterType1({0.25, 0.75});
    const std::string program(bytes.begin(), bytes.end());
    const size_t clear = program.find("eexec") + 6, trailer = program.rfind("\n0000") + 1;
    const std::vector<std::string> fonts = {
        "<< /Type /Font /Subtype /MMType1 /BaseFont /OrvoTwoMasters /FirstChar 65 /LastChar 66 /Widths [500 500] "
        "/FontDescriptor 6 0 R >>"};
    const std::vector<std::string> more = {
        "<< /Type /FontDescriptor /FontName /OrvoTwoMasters /Flags 4 /FontBBox [0 0 300 500] /ItalicAngle 0 "
        "/Ascent 500 /Descent 0 /CapHeight 500 /StemV 80 /FontFile 7 0 R >>",
        KPL::test::pdfStream("/Length1 " + std::to_string(clear) + " /Length2 " + std::to_string(trailer - clear) +
                                 " /Length3 " + std::to_string(program.size() - trailer),
                             program)};
    // gs refuses the program and draws a substitute.
    expectNearThePeers(textLines("multiple-master Type 1", {"ABBA"}, 60, fonts, more), false);
}

// --- Small pages of what real files brought to light, against the peers ----------------------

// A one-page file of 200 x 200 points carrying the suite's name: the content,
// the page's resources and further objects numbered from 10.
std::string fixturePdf(const std::string& name, const std::string& content, const std::string& resources = "",
                       const std::vector<std::string>& objects = {}) {
    std::map<int, std::string> all = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << " + resources +
                " >> >>"},
        {4, KPL::test::pdfStream("", content)},
        {5, "<< /Title (Olvand PDF Output Test Suite fixture: " + name + ") >>"},
    };
    for (size_t i = 0; i < objects.size(); ++i) all[int(10 + i)] = objects[i];
    return KPL::test::pdfWithTable(all, "/Root 1 0 R /Info 5 0 R");
}

// Mesh data: 16-bit values, coordinates decoded to 0..200 and t to 0..1000.
std::string u16(double v, double top) {
    const long q = std::lround(std::clamp(v / top, 0.0, 1.0) * 65535);
    return std::string{char(q >> 8), char(q & 0xFF)};
}

// Red below 500.02866, blue above, over 0..1000: a chart package's colour
// map with a step in it.
const char kColourSteps[] =
    "<< /FunctionType 3 /Domain [0 1000] /Bounds [500.02866] /Encode [0 1 0 1] /Functions ["
    "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [1 0 0] /N 1 >> "
    "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 1] /C1 [0 0 1] /N 1 >>] >>";

struct CFixture {
    const char* name;
    std::string pdf;
};

std::vector<CFixture> peerFixtures() {
    std::vector<CFixture> fixtures;
    // Hairlines, lines and a filled rule 0.3 pixel wide at 150 dpi.
    fixtures.push_back({"hairlines", fixturePdf("hairlines",
                                                "0 w 60 40 m 140 40 l S 0 w 60 61.3 m 140 61.3 l S "
                                                "0.144 w 60 100 m 140 100 l S 0.144 w 60 121.3 m 140 121.3 l S "
                                                "60 150 80 0.144 re f 0 w 80 20 m 120 180 l S")});
    // A lattice mesh over which t runs across the function's step.
    std::string lattice;
    for (double y : {50.0, 150.0})
        for (double x : {50.0, 150.0}) lattice += u16(x, 200) + u16(y, 200) + u16(x < 100 ? 0 : 1000, 1000);
    fixtures.push_back(
        {"lattice mesh with a jump",
         fixturePdf("lattice mesh with a jump", "/Sh0 sh", "/Shading << /Sh0 10 0 R >>",
                    {KPL::test::pdfStream(std::string("/ShadingType 5 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 "
                                                      "/BitsPerComponent 16 /VerticesPerRow 2 "
                                                      "/Decode [0 200 0 200 0 1000] /Function ") + kColourSteps,
                                          lattice)})});
    // A Coons square with t 600, 0, 600 and 1000 at its corners.
    std::string patch(1, '\0');
    auto at = [](double u) { return 70 + 60 * u; };
    const double points[12][2] = {{at(0), at(0)},     {at(0), at(1. / 3)}, {at(0), at(2. / 3)}, {at(0), at(1)},
                                  {at(1. / 3), at(1)}, {at(2. / 3), at(1)}, {at(1), at(1)},      {at(1), at(2. / 3)},
                                  {at(1), at(1. / 3)}, {at(1), at(0)},      {at(2. / 3), at(0)}, {at(1. / 3), at(0)}};
    for (const auto& p : points) patch += u16(p[0], 200) + u16(p[1], 200);
    for (double t : {600.0, 0.0, 600.0, 1000.0}) patch += u16(t, 1000);
    fixtures.push_back(
        {"patch mesh with a jump",
         fixturePdf("patch mesh with a jump", "/Sh0 sh", "/Shading << /Sh0 10 0 R >>",
                    {KPL::test::pdfStream(std::string("/ShadingType 6 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 "
                                                      "/BitsPerComponent 16 /BitsPerFlag 8 "
                                                      "/Decode [0 200 0 200 0 1000] /Function ") + kColourSteps,
                                          patch)})});
    // Lines of 5,000 dashes (one a hairline's) and a dash array of zeros.
    fixtures.push_back({"long dashed lines", fixturePdf("long dashed lines",
                                                        "1 w [4 4] 0 d 0 60 m 40000 60 l S "
                                                        "0 w [4 4] 0 d 0 120 m 40000 120 l S "
                                                        "0.5 w [0 0] 0 d 80 160 m 120 160 l S")});
    // A hybrid-reference file whose classic trailer's /Size leaves out the
    // page that only its /XRefStm stream lists, and a bait page of that
    // number later in the file, for a repair to find.
    {
        pdftest::PdfBuilder b;
        b.xrefStream = true;
        b.trailer = "/Root 1 0 R /Info 5 0 R";
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Kids [25 0 R] /Count 1 >>");
        b.compressed(20, 25, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
        b.stream(4, "", "0 0 1 rg 20 20 160 80 re f");
        b.object(5, "<< /Title (Olvand PDF Output Test Suite fixture: hybrid reference) >>");
        const std::string bait = "25 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R "
                                 ">>\nendobj\n6 0 obj\n" +
                                 KPL::test::pdfStream("", "1 0 0 rg 0 0 200 200 re f") + "\nendobj\n";
        fixtures.push_back({"hybrid reference with a bait",
                            pdftest::hybridFile(b.build() + bait, {{9, "null"}}, 10, "/Root 1 0 R /Info 5 0 R")});
    }
    // Closed degenerate subpaths: a lone point with round caps is a dot, a
    // closed zero-length line with butt caps paints nothing.
    fixtures.push_back({"closed degenerate subpaths",
                        fixturePdf("closed degenerate subpaths", "20 w 1 J 60 100 m h S 260 w 0 J 100 100 m 100 100 l s")});
    // Stroked text under a large text matrix: the line width stays in user space.
    fixtures.push_back({"stroked text through Tm",
                        fixturePdf("stroked text through Tm", "BT /F 1 Tf 1 Tr 100 0 0 100 20 40 Tm (S) Tj ET",
                                   "/Font << /F 10 0 R >>", {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"})});
    // A radial shading whose start point lies on the end circle: what no
    // circle of the extended family covers stays unpainted.
    fixtures.push_back(
        {"radial shading from the end circle",
         fixturePdf("radial shading from the end circle", "/Sh0 sh", "/Shading << /Sh0 10 0 R >>",
                    {"<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [100 50 0 100 100 50] /Extend [true true] "
                     "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>"})});
    // A line whose ends lie far outside a US Letter page (the box of the
    // same length, so that the table stays right).
    {
        std::string far = fixturePdf("far line", "q 2 0 0 2 0 0 cm -10926 -22396 m 11272 23097 l S Q");
        const std::string box = "/MediaBox [0 0 200 200]";
        far.replace(far.find(box), box.size(), "/MediaBox [0 0 612 792]");
        fixtures.push_back({"far line", far});
    }
    // Tiling patterns painted under the state of the mark that uses them:
    // its alpha, blend mode and soft mask apply once, to the whole fill, and
    // its line width, dash and stroke alpha never reach the cell. The cells
    // are in pixels at 150 dpi, whole from the top of the page.
    {
        auto tiling = [](int paintType, int step, const std::string& content) {
            const std::string n = std::to_string(step);
            return KPL::test::pdfStream("/Type /Pattern /PatternType 1 /PaintType " + std::to_string(paintType) +
                                            " /TilingType 1 /BBox [0 0 " + n + " " + n + "] /XStep " + n + " /YStep " +
                                            n + " /Matrix [0.48 0 0 0.48 0 0.32]",
                                        content);
        };
        const std::string black = tiling(1, 400, "0 g 0 0 400 400 re f");  // one cell: no seams
        const std::string red = tiling(1, 40, "1 0 0 RG 0 10.5 m 40 10.5 l S 0 30.5 m 40 30.5 l S");
        const std::string hatch = tiling(2, 20, "0 10.5 m 20 10.5 l S");
        const std::string mask =
            KPL::test::pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 96 96] /Group << /S /Transparency /CS "
                                 "/DeviceGray >>",
                                 "1 g 0 0 96 96 re f 0 g 0 0 48 96 re f");
        const std::string patterns = "/Pattern << /P 10 0 R >>";
        fixtures.push_back({"pattern under a fill alpha",
                            fixturePdf("pattern under a fill alpha", "/A gs /Pattern cs /P scn 20 20 160 160 re f",
                                       patterns + " /ExtGState << /A 11 0 R >>", {black, "<< /ca 0.2 >>"})});
        fixtures.push_back({"pattern under a stroke alpha",
                            fixturePdf("pattern under a stroke alpha", "/A gs /Pattern cs /P scn 20 20 160 160 re f",
                                       patterns + " /ExtGState << /A 11 0 R >>", {red, "<< /CA 0 >>"})});
        fixtures.push_back({"uncoloured pattern under a line width",
                            fixturePdf("uncoloured pattern under a line width",
                                       "4 w [6 2] 0 d /C cs 0 0 1 /P scn 20 20 160 160 re f",
                                       patterns + " /ColorSpace << /C [/Pattern /DeviceRGB] >>", {hatch})});
        fixtures.push_back(
            {"pattern under a soft mask", fixturePdf("pattern under a soft mask",
                                                     "q 1 0 0 1 48 48.32 cm /M gs /Pattern cs /P scn 0 0 96 96 re f Q",
                                                     patterns + " /ExtGState << /M 11 0 R >>",
                                                     {black,
                                                      "<< /SMask << /Type /Mask /S /Luminosity /G 12 0 R >> >>",
                                                      mask})});
    }
    // A stroke far wider than the rectangle it frames, with round joins.
    fixtures.push_back({"wide stroke", fixturePdf("wide stroke", "0.5 g 0.5 G 150 w 1 j 90 95 20 10 re S")});
    return fixtures;
}

// A CCITT image and an image mask whose data cannot be decoded: on a page of
// one tile the error reaches the user with its own code and message, naming
// the image; in several tiles on the render threads the render fails once
// every tile has ended, with error 99 "Exception thrown in tile work item".
TEST(EndToEndTest, AnErrorInsideATileKeepsItsCodeAndMessage) {
    std::string garbage;
    for (int i = 0; i < 400; ++i) garbage += char(uint8_t(i * 37 + 11));
    const std::string pdf = fixturePdf(
        "bad ccitt image", "q 200 0 0 133 0 30 cm /Im Do Q", "/XObject << /Im 10 0 R >>",
        {KPL::test::pdfStream("/Type /XObject /Subtype /Image /Width 450 /Height 300 /ColorSpace /DeviceGray "
                              "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 450 /Rows 300 >>",
                              garbage)});
    std::string mask = pdf;
    const std::string space = "/ColorSpace /DeviceGray /BitsPerComponent 1";
    // An image mask of the same data (the entries of the same length, so that the table stays right).
    mask.replace(mask.find(space), space.size(), "/ImageMask true" + std::string(space.size() - 15, ' '));
    CTempDir dir;
    for (int asMask = 0; asMask < 2; ++asMask) {
        const std::string file = dir.file("bad.pdf");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << (asMask ? mask : pdf);
        for (const char* side : {"4096", "512"}) {
            SCOPED_TRACE(std::string(asMask ? "mask " : "image ") + side);
            const CProcess run =
                runTool({file, dir.file("p%u.png"), "res=300"}, 300, {{"ORVO_VORN_MAX_IMAGE_DIMENSION", side}});
            if (std::string(side) == "512") {
                EXPECT_EQ(run.status, 99) << run.out << run.err;
                EXPECT_NE((run.out + run.err).find("Exception thrown in tile work item"), std::string::npos)
                    << run.out << run.err;
                continue;
            }
            EXPECT_EQ(run.status, 11) << run.out << run.err;
            EXPECT_NE((run.out + run.err).find("General IO Error"), std::string::npos) << run.out << run.err;
            EXPECT_NE((run.out + run.err).find("Image 10 0 R"), std::string::npos) << run.out << run.err;
            EXPECT_EQ((run.out + run.err).find("tile work item"), std::string::npos) << run.out << run.err;
        }
    }
}

// Small pages of the constructs above against the peers (who differ from
// each other on them by a few dB).
TEST(EndToEndTest, FixturesAgainstThePeers) {
    for (const CFixture& f : peerFixtures()) {
        SCOPED_TRACE(f.name);
        expectNearThePeers(f.pdf);
    }
}

// A hybrid-reference file saved with one, two and three incremental updates
// (the second naming its first's stream again, or a stream of its own with
// or without a /Prev), a stale Pages object of a taller page in its body:
// the page is the 200 x 300 one of every section, drawn as pdftoppm draws it
// (gs loses the objects of the older hidden streams on some of them).
TEST(EndToEndTest, HybridChainsOfSeveralUpdatesRenderAsPdftoppmDoes) {
    const struct {
        int updates;
        bool ownStream, streamPrev;
    } chains[] = {{1, false, false}, {2, false, false}, {3, false, false},
                  {2, true, false},  {2, true, true},   {3, true, true}};
    for (const auto& c : chains) {
        SCOPED_TRACE(std::to_string(c.updates) + (c.ownStream ? " own stream" : "") + (c.streamPrev ? " with /Prev" : ""));
        expectNearThePeers(pdftest::hybridChain(c.updates, c.ownStream, c.streamPrev,
                                                "<< /Title (Olvand PDF Output Test Suite fixture: hybrid chain) >>"),
                           false);
    }
}

// A 4-unit dashed line from 10^4 to 10^8 units long, most of it below the
// page: dashed at every length as the peers draw it (pdftoppm draws nothing
// of the longest, gs does).
TEST(EndToEndTest, VeryLongDashedLinesStayDashed) {
    for (int exponent = 4; exponent <= 8; ++exponent) {
        SCOPED_TRACE(exponent);
        const long long length = static_cast<long long>(std::pow(10.0, exponent));
        const std::string pdf =
            fixturePdf("long dash", "4 w [4 4] 0 d 100 180 m 100 " + std::to_string(180 - length) + " l S");
        expectNearThePeers(pdf, exponent == 8, exponent < 8);
    }
}

// A page that paints a yellow and a blue square, an image and a green square:
// the image's soft mask carries a /Matte of two values for its RGB samples,
// or its Indexed space a high value of 256 over a lookup of 256 colours, or
// its Flate data are cut short inside an ASCII85 stage without an end
// marker. The rest of the page is drawn, and the image as pdftoppm draws it
// (gs leaves the Indexed one out and un-blends with a made-up third value).
TEST(EndToEndTest, ADamagedImageLeavesTheRestOfThePageDrawn) {
    const int side = 150;  // a pixel an image sample at 150 dpi
    std::string rgb, mask, indices, lookup;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            rgb += char(x * 255 / (side - 1));
            rgb += char(y * 255 / (side - 1));
            rgb += char(128);
            mask += char((x + y) * 255 / (2 * side - 2));
        }
    indices = mask;
    for (int i = 0; i < 256; ++i) lookup += std::string{char(i), char(255 - i), char(128)};
    const std::string a85 = KPL::test::ascii85(KPL::test::zlibCompress(rgb));
    const std::string cut = a85.substr(0, a85.size() / 2 / 5 * 5 + 1);  // a lone character ends it
    const std::string image = "/Type /XObject /Subtype /Image /Width 150 /Height 150 /BitsPerComponent 8 ";
    const struct {
        const char* name;
        std::vector<std::string> objects;
    } cases[] = {
        {"matte of two", {KPL::test::pdfStream(image + "/ColorSpace /DeviceRGB /SMask 11 0 R", rgb),
                          KPL::test::pdfStream(image + "/ColorSpace /DeviceGray /Matte [0.5 0.5]", mask)}},
        {"indexed high value of 256",
         {KPL::test::pdfStream(image + "/ColorSpace [/Indexed /DeviceRGB 256 11 0 R]", indices),
          KPL::test::pdfStream("", lookup)}},
        {"flate cut inside ascii85",
         {KPL::test::pdfStream(image + "/ColorSpace /DeviceRGB /Filter [/ASCII85Decode /FlateDecode]", cut)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectNearThePeers(fixturePdf(c.name,
                                      "1 1 0 rg 10 10 80 80 re f 0 0 1 rg 110 10 80 80 re f "
                                      "q 72 0 0 72 20 110 cm /Im Do Q 0 0.6 0 rg 150 150 30 30 re f",
                                      "/XObject << /Im 10 0 R >>", c.objects),
                           false);
    }
}

}  // namespace
}  // namespace tooltest
