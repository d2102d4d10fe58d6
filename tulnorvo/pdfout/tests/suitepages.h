// The fixture of the tests that draw suite pages two ways and compare them: the
// pages of a PDF file as the open renderers draw them (pdftoppm, gs, mutool
// draw at 72 dpi, anti-aliased), the pages of a source as the tool draws
// them on the GPU renderer, and the PSNR of two such pages over their common
// area. The GPU tests run on Mesa's CPU Vulkan device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "boxpsnr.h"
#include "page.h"
#include "renderspec.h"
#include "roottest.h"
#include "tulnio.h"
#include "vornrenderer.h"

namespace TulnOrvo::test {

class SuitePagesTest : public RootTest {
protected:
    // The shell command's status; its output in *out when asked.
    static int run(const std::string& command, std::string* out = nullptr) {
        if (!out) return std::system((command + " > /dev/null 2>&1").c_str());
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (!pipe) return -1;
        char buffer[4096];
        out->clear();
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out->append(buffer, n);
        return pclose(pipe);
    }
    struct Raster {
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgb;
    };
    // A binary PPM (P6, 8 bits); empty when the file is not one.
    static Raster readPpm(const std::string& path) {
        Raster r;
        std::ifstream in(path, std::ios::binary);
        // Header fields, past comment lines.
        auto field = [&in](std::string& out) {
            out.clear();
            for (int c; (c = in.get()) != EOF;) {
                if (c == '#' && out.empty()) {
                    while ((c = in.get()) != EOF && c != '\n') {
                    }
                } else if (std::isspace(c)) {
                    if (!out.empty()) return true;
                } else {
                    out += char(c);
                }
            }
            return false;
        };
        std::string magic, w, h, max;
        if (!field(magic) || !field(w) || !field(h) || !field(max) || magic != "P6" || max != "255") return r;
        const uint32_t width = uint32_t(std::atoi(w.c_str())), height = uint32_t(std::atoi(h.c_str()));
        if (width == 0 || height == 0 || width > 20000 || height > 20000) return r;
        const uint32_t W = width, H = height;
        r.rgb.resize(size_t(W) * H * 3);
        if (!in.read(reinterpret_cast<char*>(r.rgb.data()), std::streamsize(r.rgb.size()))) return Raster{};
        r.width = W;
        r.height = H;
        return r;
    }
    // Every page of the file at 72 dpi by one of the open renderers, into
    // PPM files under `prefix`.
    static std::vector<Raster> renderPages(const std::string& tool, const std::string& pdf, const std::string& prefix,
                                           int pages) {
        std::string command;
        if (tool == "pdftoppm") command = "pdftoppm -r 72 -forcenum '" + pdf + "' '" + prefix + "'";
        // Anti-aliased, as pdftoppm and mutool draw and as the tool's pages below are.
        if (tool == "gs")
            command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -r72 -o '" +
                      prefix + "-%d.ppm' '" + pdf + "'";
        if (tool == "mutool") command = "mutool draw -q -r 72 -o '" + prefix + "-%d.ppm' '" + pdf + "'";
        run(command);
        std::vector<Raster> out;
        for (int page = 1; page <= pages; ++page) {
            std::string path = prefix + "-" + std::to_string(page) + ".ppm";
            if (tool == "pdftoppm" && !std::ifstream(path)) {
                // pdftoppm pads the page number to the width of the last one.
                const std::string digits = std::to_string(page);
                for (size_t width = digits.size() + 1; width <= 3 && !std::ifstream(path); ++width)
                    path = prefix + "-" + std::string(width - digits.size(), '0') + digits + ".ppm";
            }
            out.push_back(readPpm(path));
            std::remove(path.c_str());
        }
        return out;
    }
    // Every page of the file as the tool draws it on the GPU renderer: its crop
    // box at 72 dpi in RGB, anti-aliased 4 x 4, the document's optional
    // content in its default state (an empty raster for a page that fails).
    std::vector<Raster> toolPages(const std::string& pdf) {
        std::vector<Raster> out;
        if (!m_renderer) m_renderer = IVornRenderer::create(KPL::shared_ptr<KPL::IKPLClassFactory>(root.get()), -1);
        KPL::shared_ptr<IDocumentAssembly> a = IInput::create(root, eFormatPDF, nullptr)->open(pdf);
        KPL::shared_ptr<IDocument> document = a ? a->getDocument(0) : nullptr;
        if (!document) return out;
        for (uint32_t n = 0; n < document->getNumPages(); ++n) {
            Raster r;
            try {
                KPL::shared_ptr<IPage> page = document->getPage(n);
                const KPL::RectTmpl<double> box = page->getCropBox();
                CFrameBufferRenderSpec target;
                target.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(f());
                target.width = uint32_t(std::lround(box.width * 72 / 96));
                target.height = uint32_t(std::lround(box.height * 72 / 96));
                target.sourceRect = box;
                target.antiAliasFactor = 4;
                target.optionalContent = document->getOptionalContent();
                r.rgb.assign(size_t(target.width) * target.height * 3, 0);
                target.buffer = r.rgb.data();
                target.rowStride = int32_t(target.width * 3);
                m_renderer->render(page->getContent(), target);
                r.width = target.width;
                r.height = target.height;
                page->releaseContent();
            } catch (...) {
                r = Raster{};
            }
            out.push_back(std::move(r));
        }
        return out;
    }
    // The PSNR of two pages over their common area after a 4 x 4 box average:
    // the peers round a fractional page size up or down a pixel their own way.
    // 0 when either is missing or they differ by more.
    static double commonAreaPsnr(const Raster& a, const Raster& b) {
        const uint32_t width = std::min(a.width, b.width), height = std::min(a.height, b.height);
        if (width == 0 || height == 0 || std::max(a.width, b.width) - width > 1 ||
            std::max(a.height, b.height) - height > 1)
            return 0;
        auto crop = [width, height](const Raster& r) {
            if (r.width == width) return std::vector<uint8_t>(r.rgb.begin(), r.rgb.begin() + ptrdiff_t(width) * height * 3);
            std::vector<uint8_t> samples(size_t(width) * height * 3);
            for (uint32_t y = 0; y < height; ++y)
                std::copy_n(r.rgb.begin() + ptrdiff_t(y) * r.width * 3, size_t(width) * 3,
                            samples.begin() + ptrdiff_t(y) * width * 3);
            return samples;
        };
        return orvotest::boxAveragePsnr(crop(a), crop(b), width, height, 3);
    }
    void TearDown() override {
        // The renderer and its root are kept to the end of the process:
        // destroyed, the renderer would unload the Vulkan driver before the
        // leak check, whose driver allocations could then no longer be told
        // apart from ours.
        if (m_renderer) {
            static auto* kept =
                new std::vector<std::pair<KPL::shared_ptr<ITulnOrvo>, KPL::shared_ptr<IVornRenderer>>>();
            kept->emplace_back(root, std::move(m_renderer));
        }
        RootTest::TearDown();
    }
    KPL::shared_ptr<IVornRenderer> m_renderer;

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace TulnOrvo::test
