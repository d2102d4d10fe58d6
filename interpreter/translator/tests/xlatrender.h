// gs renderings of translated and source documents, and their comparison.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace xlattest {

struct Raster {
    int width = 0, height = 0, channels = 3;
    std::vector<uint8_t> rgb;  // channels bytes a pixel
};

// A binary PGM or PPM file.
inline Raster readNetpbm(const std::string& name) {
    Raster r;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return r;
    // The header: "P5" or "P6", then width, height and the largest value, with comment lines between.
    int fields[3] = {0, 0, 0}, got = 0;
    const int p = std::fgetc(f), kind = std::fgetc(f);
    if (p == 'P' && (kind == '5' || kind == '6')) {
        r.channels = kind == '5' ? 1 : 3;
        while (got < 3) {
            int ch = std::fgetc(f);
            if (ch == '#') {
                while (ch != '\n' && ch != EOF) ch = std::fgetc(f);
                continue;
            }
            if (ch == EOF) break;
            if (ch >= '0' && ch <= '9') {
                int v = 0;
                while (ch >= '0' && ch <= '9' && v < 100000) {
                    v = v * 10 + (ch - '0');
                    ch = std::fgetc(f);
                }
                fields[got++] = v;
            }
        }
    }
    r.width = fields[0], r.height = fields[1];
    if (got == 3 && fields[2] == 255 && r.width > 0 && r.height > 0 && r.width < 20000 && r.height < 20000) {
        r.rgb.resize(size_t(r.width) * size_t(r.height) * size_t(r.channels));
        if (std::fread(r.rgb.data(), 1, r.rgb.size(), f) != r.rgb.size()) r.rgb.clear();
    }
    std::fclose(f);
    return r;
}

inline std::vector<Raster> gsRender(const std::string& document, int dpi, bool grey = false) {
    const std::string base = "/tmp/tulnxlatpaint-" + std::to_string(::getpid());
    const std::string in = base + ".ps";
    if (FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(document.data(), 1, document.size(), f);
        std::fclose(f);
    }
    const std::string cmd = std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=") + (grey ? "pgmraw" : "ppmraw") +
                            " -r" + std::to_string(dpi) + " -sOutputFile=" + base + "-%d" + (grey ? ".pgm " : ".ppm ") + in +
                            " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<Raster> pages;
    for (int k = 1;; ++k) {
        const std::string name = base + "-" + std::to_string(k) + (grey ? ".pgm" : ".ppm");
        FILE* f = std::fopen(name.c_str(), "rb");
        if (!f) break;
        std::fclose(f);
        pages.push_back(readNetpbm(name));
        std::remove(name.c_str());
    }
    std::remove(in.c_str());
    return pages;
}

// PSNR in dB after a 4 x 4 box average (0 when the sizes differ).
inline double psnrBox4(const Raster& a, const Raster& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.rgb.size() != b.rgb.size() ||
        a.rgb.empty())
        return 0;
    const int channels = a.channels;
    double sum = 0;
    int64_t n = 0;
    for (int y = 0; y + 4 <= a.height; y += 4)
        for (int x = 0; x + 4 <= a.width; x += 4)
            for (int ch = 0; ch < channels; ++ch) {
                double sa = 0, sb = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        const size_t at = (size_t(y + j) * size_t(a.width) + size_t(x + i)) * size_t(channels) + size_t(ch);
                        sa += a.rgb[at];
                        sb += b.rgb[at];
                    }
                const double d = (sa - sb) / 16;
                sum += d * d;
                ++n;
            }
    if (n == 0) return 0;
    const double mse = sum / double(n);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The part of two pages of equal size where either has a mark (darker than 250), grown by 8
// pixels and aligned to the 4 x 4 boxes, so small marks weigh in the comparison as much as large
// ones; the whole pages when neither has one.
inline void cropToMarks(Raster* a, Raster* b) {
    if (a->width != b->width || a->height != b->height || a->channels != b->channels || a->rgb.size() != b->rgb.size())
        return;
    const int w = a->width, h = a->height, ch = a->channels;
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) {
                const size_t at = (size_t(y) * size_t(w) + size_t(x)) * size_t(ch) + size_t(c);
                if (a->rgb[at] < 250 || b->rgb[at] < 250) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
            }
    if (x1 < 0) return;
    x0 = std::max(0, x0 - 8) & ~3, y0 = std::max(0, y0 - 8) & ~3;
    x1 = std::min(w, (x1 + 12) & ~3), y1 = std::min(h, (y1 + 12) & ~3);
    for (Raster* r : {a, b}) {
        std::vector<uint8_t> part;
        for (int y = y0; y < y1; ++y) {
            const auto row = r->rgb.begin() + std::ptrdiff_t((size_t(y) * size_t(w) + size_t(x0)) * size_t(ch));
            part.insert(part.end(), row, row + std::ptrdiff_t(size_t(x1 - x0) * size_t(ch)));
        }
        r->rgb = std::move(part);
        r->width = x1 - x0, r->height = y1 - y0;
    }
}

// The job as gs renders it on a letter page (gsJob when gs needs other words for it) and its
// translation, page by page within 35 dB where they have marks (72 dpi).
inline void expectRendersLikeTheJob(const std::string& job, const std::string& document, const std::string& gsJob = "") {
    std::vector<Raster> source =
        gsRender("%!PS\n<< /PageSize [612 792] >> setpagedevice\n" + (gsJob.empty() ? job : gsJob), 72);
    std::vector<Raster> pages = gsRender(document, 72);
    ASSERT_FALSE(source.empty());
    ASSERT_EQ(pages.size(), source.size());
    for (size_t k = 0; k < pages.size(); ++k) {
        cropToMarks(&source[k], &pages[k]);
        EXPECT_GE(psnrBox4(source[k], pages[k]), 35.0) << "page " << k + 1;
    }
}

}  // namespace xlattest
