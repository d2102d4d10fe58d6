// Pages per second at 150 dpi into a 24-bit RGB band (filebanddirect into a
// registered buffer) for pages with transparency through the PDF reader and
// the transparency devices: a generated group-heavy page (nested isolated,
// non-isolated and knockout groups, luminosity soft masks, every blend mode),
// a generated page of images under soft masks, and the suite files with
// transparency; the peer (gs, ppmraw, one rendering thread) on the same files
// in the same run. Every page has its regions composited and its pixels
// emitted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "colourc.h"
#include "devtransparency.h"
#include "disclist.h"
#include "fileoutput.h"
#include "filters.h"
#include "fonttest.h"
#include "forms.h"
#include "gfxtest.h"
#include "pdfread.h"
#include "rasterout.h"
#include "../tests/outputroad.h"

namespace {

// Tied to kW and kH below: 8.5 x 150 = 1275 and 11 x 150 = 1650, so a change of resolution has to
// change all three.
constexpr int kDpi = 150;
// US letter at 150 dpi.
constexpr int32_t kW = 1275, kH = 1650;

// A file that cannot be opened gives an empty string, which ours() takes as its sign that there is
// nothing to run.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A PDF file of the objects (numbered from 1, the first the catalog) with its cross-reference table.
std::string pdfOf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object's header is appended, since the table must point at "N 0 obj".
        // Object 1 starts at 9, just after the nine bytes of the version line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // The count is one more than the objects because entry 0, the head of the free list, is listed
    // too; /Size in the trailer follows the same count.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t at : offsets) {
        char line[24];
        // A cross-reference entry has to be exactly 20 bytes, as readers seek by entry number: 10
        // digits, a space, 5 digits, a space, "n", a space and the newline. With the terminator
        // that is 21 of the 24 bytes.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// /Length counts the data alone, not the newline put before endstream. The size comes from the
// string, so image data holding zero bytes passes whole.
std::string stream(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// The index is the link between a mode and its cell: entry i becomes graphics state /Bi, which
// cell i selects. The loops in groupHeavyPage run to 16, the length of this list.
const char* const kBlends[] = {"Normal",  "Multiply",   "Screen",    "Overlay",   "Darken",     "Lighten",
                               "ColorDodge", "ColorBurn", "HardLight", "SoftLight", "Difference", "Exclusion",
                               "Hue",     "Saturation", "Color",     "Luminosity"};

// Sixteen cells, one a blend mode, each a group of its own (isolated, non-isolated or knockout in turn)
// holding a nested group under a luminosity soft mask, over a colourful backdrop.
std::string groupHeavyPage() {
    std::string content, gstates;
    for (int i = 0; i < 16; ++i) {
        gstates += "/B" + std::to_string(i) + " << /BM /" + kBlends[i] + " /ca 0.8 /CA 0.8 >> ";
    }
    // 7 0 R is the mask form by its place in the pdfOf list below. /H halves the opacity of the
    // fills inside the masked form.
    gstates += "/SM << /SMask << /Type /Mask /S /Luminosity /G 7 0 R >> >> /H << /ca 0.5 >>";
    // The backdrop tiles cover the page exactly, 6 x 102 = 612 by 8 x 99 = 792, so each group
    // blends with colour and not with bare paper.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 6; ++x) {
            char c[96];
            std::snprintf(c, sizeof c, "%.2f %.2f %.2f rg %d %d 102 99 re f ", x / 6.0, y / 8.0, 1 - x / 6.0, x * 102,
                          y * 99);
            content += c;
        }
    for (int i = 0; i < 16; ++i) {
        // Four columns by four rows of 130-unit forms. Cell 6 lands at x = 40 + 2 x 140 = 320, y =
        // 60 + 170 = 230, and draws /G0 because 6 % 3 = 0. The q and Q around it keep its blend
        // mode and translation from reaching the next cell.
        const int x = 40 + (i % 4) * 140, y = 60 + (i / 4) * 170;
        content += "q /B" + std::to_string(i) + " gs 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) +
                   " cm /G" + std::to_string(i % 3) + " Do Q ";
    }
    // The two squares overlap from 40 to 90 on both axes, so the half-opaque fills also composite
    // with each other inside the group.
    const std::string inner = "/H gs 0.9 0.2 0.1 rg 10 10 80 80 re f 0.1 0.7 0.3 rg 40 40 80 80 re f";
    // The soft mask holds only up to Q: the form /F is painted through it, the blue bar after it
    // is not.
    const std::string nested = "q /SM gs 0 0 130 130 re W n /F Do Q 0.2 0.3 0.9 rg 20 60 90 40 re f";
    // Gray becomes coverage through the luminosity mask: /F shows at about 0.2 left of x = 60 and
    // at about 0.9 right of it.
    const std::string mask = "0.2 g 0 0 60 130 re f 0.9 g 60 0 70 130 re f";
    const std::string resources = "/Resources << /ExtGState << " + gstates + " >> /XObject << /F 8 0 R >> >>";
    // The three outer groups differ only in this attribute. /I defaults to false, so the "/K true"
    // group is knockout and non-isolated.
    auto group = [&](const char* kind) {
        return stream("/Type /XObject /Subtype /Form /BBox [0 0 130 130] /Group << /S /Transparency " +
                          std::string(kind) + " >> " + resources,
                      nested);
    };
    // Position in this list is the object number: 4 to 6 are the outer groups, 7 the mask, 8 the
    // inner form, 9 the page content. Inserting an object means renumbering the references after
    // it. The inner form's resources are cut before /XObject, which drops the entry naming object
    // 8 itself, and the added ">>" closes the dictionary again.
    return pdfOf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 9 0 R /Group << /S /Transparency /CS "
        "/DeviceRGB >> /Resources << /ExtGState << " +
            gstates + " >> /XObject << /G0 4 0 R /G1 5 0 R /G2 6 0 R >> >> >>",
        group("/I true"),
        group("/I false"),
        group("/K true"),
        stream("/Type /XObject /Subtype /Form /BBox [0 0 130 130] /Group << /S /Transparency /CS /DeviceGray >>",
               mask),
        stream("/Type /XObject /Subtype /Form /BBox [0 0 130 130] /Group << /S /Transparency /I true >> " +
                   resources.substr(0, resources.find("/XObject")) + ">>",
               inner),
        stream("", content),
    });
}

// Twelve placements of an RGB image under a soft mask of its own (a gray ramp), some at alpha 0.6, over stripes.
std::string imagePage() {
    std::string rows, mask;
    // Every sample fits a byte: the ramps peak at 63 x 4 = 252 and (63 + 63) x 2 = 252, and the
    // falling one ends at 255 - 126 = 129.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            rows += char(x * 4);
            rows += char(y * 4);
            rows += char(255 - x * 2);
            mask += char((x + y) * 2);
        }
    std::string content;
    // The comma makes both appends one loop body, colour first and then its rectangle. Stripes 33
    // high start every 66 units, so bare paper shows between them.
    for (int i = 0; i < 12; ++i) content += i % 2 ? "0.8 0.7 0.2 rg " : "0.2 0.5 0.8 rg ", content += "0 " +
        std::to_string(i * 66) + " 612 33 re f ";
    for (int i = 0; i < 12; ++i) {
        // Three columns by four rows. Image 7 goes to x = 30 + 190 = 220, y = 40 + 2 x 185 = 410,
        // and being odd it also takes the constant alpha of /A.
        const int x = 30 + (i % 3) * 190, y = 40 + (i / 3) * 185;
        content += "q " + std::string(i % 2 ? "/A gs " : "") + "170 0 0 160 " + std::to_string(x) + " " +
                   std::to_string(y) + " cm /Im Do Q ";
    }
    // As in groupHeavyPage, the order fixes the numbers: 4 the image, 5 its soft mask, 6 the
    // content.
    return pdfOf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources << /ExtGState << /A << /ca "
        "0.6 >> >> /XObject << /Im 4 0 R >> >> >>",
        stream("/Type /XObject /Subtype /Image /Width 64 /Height 64 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
               "/Interpolate true /SMask 5 0 R",
               rows),
        stream("/Type /XObject /Subtype /Image /Width 64 /Height 64 /BitsPerComponent 8 /ColorSpace /DeviceGray",
               mask),
        stream("", content),
    });
}

// The first page of the file (generated, or a suite file by name) at kDpi, letter size.
std::string fileBytes(const std::string& which) {
    if (which == "groups") return groupHeavyPage();
    if (which == "images") return imagePage();
    return readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + which);
}

void ours(benchmark::State& state, const std::string& which) {
    outputtest::registerPdfRoad();
    const std::string bytes = fileBytes(which);
    if (bytes.empty()) {
        state.SkipWithError("no such file");
        return;
    }
    // The whole PDF travels inside the program text as a hex string. Building it here keeps the
    // conversion out of the timing, but each run still scans the string and opens the file anew.
    const std::string program = outputtest::hexString(bytes) + " _strfile PDFfile 1 PDFpage showpage";
    // One buffer of 1275 x 1650 x 3 = 6,311,250 bytes serves all iterations. It is allocated
    // before the loop and must outlive each registration, as the device is given its raw address.
    std::vector<uint8_t> memory(size_t(kW) * kH * 3);
    int64_t pages = 0;
    for (auto _ : state) {
        fonttest::FontJob job;
        VmContext* ctx = job.ctx();
        outputtest::registerTransparencyDevices(ctx);
        gfxtest::defineStringFile(ctx);
        // Registered before setpagedevice names the address in the option string, and unregistered
        // once the iteration's pages are done.
        rasterOutRegisterBuffer(ctx, memory.data(), memory.size());
        char address[40];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(memory.data()));
        // The stride is 1275 x 3 = 3825 bytes, rows without padding. EndPage answers false for
        // reason 2, the device being deactivated, so only showpage emits a page.
        job.run("<< /OutputDevice (filebanddirect;bits=24;pixelstride=3;stride=" + std::to_string(kW * 3) +
                ";dpi=" + std::to_string(kDpi) + ";width=" + std::to_string(kW) + "p;height=" + std::to_string(kH) +
                "p;buffer=" + address + ") /EndPage {exch pop 2 ne} bind >> setpagedevice");
        // Three pages share one context and device setup, which are timed with them; the first
        // error ends the loop.
        for (int i = 0; i < 3 && job.lastError().empty(); ++i) {
            job.run(program);
            ++pages;
        }
        if (!job.lastError().empty()) state.SkipWithError(("the page failed: " + job.lastError()).c_str());
        rasterOutUnregisterAll(ctx);
    }
    state.counters["pages/s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
}

void peer(benchmark::State& state, const std::string& which) {
    const std::string bytes = fileBytes(which);
    const std::string file = "/tmp/transparency_pages_bench-" + std::to_string(getpid()) + ".pdf";
    {
        // The inner scope closes the stream, so the bytes are on disk before gs opens the file.
        std::ofstream f(file, std::ios::binary);
        f << bytes;
    }
    // The fixed size in pixels gives gs the same raster as ours(), whatever media box the file
    // has.
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -dNumRenderingThreads=1 -dFirstPage=1 -dLastPage=1 -r" +
                            std::to_string(kDpi) + " -g" + std::to_string(kW) + "x" + std::to_string(kH) +
                            " -dFIXEDMEDIA -sDEVICE=ppmraw -o /dev/null " + file + " >/dev/null 2>&1";
    // Each iteration is a new process drawing one page, so its start-up counts in the time.
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gs failed");
    std::remove(file.c_str());
    state.counters["pages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

const char* const kPages[] = {"groups", "images", "truetype-vector-figure.pdf", "smask-group-shading.pdf",
                              "flate-rgb-smask.pdf"};

// Initialising this constant registers the benchmarks before main runs. The lambdas capture the
// name by value because they are called long after the loop has ended.
const bool kRegistered = [] {
    for (const char* p : kPages) {
        const std::string name = p;
        benchmark::RegisterBenchmark(("BM_Ours/" + name).c_str(), [name](benchmark::State& s) { ours(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Peer/" + name).c_str(), [name](benchmark::State& s) { peer(s, name); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
