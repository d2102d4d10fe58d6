// The document comments of a translation checked against its pages as gs
// renders them: the page count and boxes, the inks, the spot colours and the
// font sections.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dscchecker.h"
#include "xlatrender.h"

namespace xlattest {

// The fonts of a translation against its pages. The document lists no font resources in its
// comments (no DocumentNeededResources, DocumentSuppliedResources, DocumentFonts or PageFonts:
// what a page needs is in the document): each font it carries is a %%BeginFont section, closed
// by %%EndFont, that defines the font it names, supplied once on a page (a later page may send it
// again whole, with the glyphs it adds) and used (a Transfonts key made of it, or a composite font
// over it); each key a page selects with Tf is made in the document's or that page's set-up, or
// an earlier page's. Sections of embedded documents and data blocks are
// not read.
inline void expectFontSectionsMatchPages(const std::string& doc) {
    const std::string header = doc.substr(0, doc.find("\n%%EndComments"));
    for (const char* key : {"DocumentNeededResources", "DocumentSuppliedResources", "DocumentFonts", "PageFonts",
                            "DocumentNeededFonts", "DocumentSuppliedFonts"}) {
        EXPECT_EQ(header.find(std::string("\n%%") + key + ":"), std::string::npos) << key;
        EXPECT_EQ(doc.find(std::string("\n%%") + key + ":", header.size()), std::string::npos) << key;
    }
    std::map<std::string, int> supplied;  // section name -> page
    std::set<std::string> used;           // names keys and composite fonts are made of
    std::map<std::string, int> keys;      // Transfonts key -> page it is made on
    std::string section;                  // the open section's name
    bool defines = false;
    int page = 0, embedded = 0;
    bool data = false;
    // A key's line starts with its name; its font's name ends the line that takes the font (by name,
    // or re-encoded after the differences, which may take lines of their own), or is the list of a
    // composite font made of a CIDFont.
    const std::regex key(R"(^/(F[0-9]+)[/\[ ])"), font(R"(/([^\s/\[\]]+) [fr]f$)"),
        compose(R"(\[([^\]]*)\] compose[hv]font ;$)"), tf(R"(/(F[0-9]+) Tf\b)"),
        nearest(R"(/(\S+) findnearestcidfontresource)");
    size_t at = 0;
    while (at < doc.size()) {
        const size_t end = std::min(doc.find('\n', at), doc.size());
        const std::string line = doc.substr(at, end - at);
        at = end + 1;
        if (line.rfind("%%BeginDocument", 0) == 0) ++embedded;
        if (line.rfind("%%EndDocument", 0) == 0 && embedded > 0) --embedded;
        if (line.rfind("%%BeginData", 0) == 0) data = true;
        if (line.rfind("%%EndData", 0) == 0) data = false;
        if (embedded || data) continue;
        if (line.rfind("%%Page: ", 0) == 0) {
            EXPECT_EQ(section, "") << "a font section open at a page";
            ++page;
        }
        if (line.rfind("%%BeginFont: ", 0) == 0) {
            EXPECT_EQ(section, "") << "a section inside a section: " << line;
            section = line.substr(13);
            defines = false;
            // A font needing more glyphs on a later page may come again whole (replacing the first).
            EXPECT_FALSE(supplied.count(section) && supplied[section] == page) << section << " supplied twice on a page";
            supplied[section] = page;
            continue;
        }
        if (line.rfind("%%EndFont", 0) == 0) {
            EXPECT_NE(section, "") << "%%EndFont outside a section";
            EXPECT_TRUE(defines) << "the section " << section << " does not define its font";
            section.clear();
            continue;
        }
        std::smatch m;
        if (!section.empty()) {
            if (line.find("/FontName /" + section + " ") != std::string::npos ||
                line.find("/CIDFontName /" + section + " ") != std::string::npos ||
                line.find("/" + section + " $ definefont") != std::string::npos)
                defines = true;
            for (auto i = std::sregex_iterator(line.begin(), line.end(), nearest); i != std::sregex_iterator(); ++i)
                used.insert((*i)[1]);
            continue;
        }
        if (std::regex_search(line, m, key)) keys[m[1]] = page;
        if (std::regex_search(line, m, font)) {
            used.insert(m[1]);
        } else if (std::regex_search(line, m, compose)) {
            std::istringstream names(m[1].str());
            for (std::string n; names >> n;)
                if (n.size() > 1 && n[0] == '/') used.insert(n.substr(1));
        }
        for (auto i = std::sregex_iterator(line.begin(), line.end(), tf); i != std::sregex_iterator(); ++i) {
            const std::string key = (*i)[1];
            const auto k = keys.find(key);
            EXPECT_TRUE(k != keys.end() && k->second <= page) << "page " << page << " selects " << key << " before it is made";
        }
    }
    EXPECT_EQ(section, "") << "the section " << section << " is not closed";
    for (const auto& s : supplied) EXPECT_TRUE(used.count(s.first)) << s.first << " supplied and never used";
}

// The spot colours gs separates on any page of a document (tiffsep names a
// file for each spot of a page).
inline std::set<std::string> gsSpots(const std::string& document) {
    const std::string dir = "/tmp/tulnxlatspots-" + std::to_string(::getpid());
    const std::string in = dir + ".ps";
    std::ofstream(in, std::ios::binary) << document;
    const std::string cmd = "mkdir -p " + dir + " && gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffsep -r9 -sOutputFile=" + dir +
                            "/p-%d.tif " + in + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::set<std::string> spots;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            const size_t open = name.find('('), close = name.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            const std::string colourant = name.substr(open + 1, close - open - 1);
            if (colourant != "Cyan" && colourant != "Magenta" && colourant != "Yellow" && colourant != "Black")
                spots.insert(colourant);
        }
        ::closedir(d);
    }
    std::system(("rm -rf " + dir + " " + in).c_str());
    return spots;
}

// The process colourants gs's ink coverage finds on any page of a document.
inline std::set<std::string> gsProcessInks(const std::string& document) {
    const std::string in = "/tmp/tulnxlatinks-" + std::to_string(::getpid()) + ".ps";
    std::ofstream(in, std::ios::binary) << document;
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=inkcov -r36 -sOutputFile=- " + in + " 2>/dev/null";
    std::set<std::string> inks;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        double c, m, y, k;
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "%lf %lf %lf %lf", &c, &m, &y, &k) == 4) {
                if (c > 1e-4) inks.insert("Cyan");
                if (m > 1e-4) inks.insert("Magenta");
                if (y > 1e-4) inks.insert("Yellow");
                if (k > 1e-4) inks.insert("Black");
            }
        EXPECT_EQ(::pclose(f), 0) << cmd;
    }
    std::remove(in.c_str());
    return inks;
}

// The names of a document-wide comment, names in parentheses kept whole ("(HKS 68 N) (Gold)" is
// two), its "%%+" lines joined: from the trailer when the header defers it or leaves it to the
// trailer (the streamed header names no process colours).
inline std::set<std::string> commentNames(const std::string& doc, const std::string& key) {
    std::set<std::string> names;
    std::string v;
    for (size_t at = doc.find("\n%%" + key + ":"); at != std::string::npos; at = doc.find("\n%%" + key + ":", at + 1)) {
        std::string value;
        size_t line = at + 1;
        for (bool first = true;; first = false) {
            const size_t end = doc.find('\n', line);
            const std::string text = doc.substr(line, (end == std::string::npos ? doc.size() : end) - line);
            if (first) value = text.substr(key.size() + 3);
            else if (text.compare(0, 3, "%%+") == 0) value += " " + text.substr(3);
            else break;
            if (end == std::string::npos) break;
            line = end + 1;
        }
        if (value.find("(atend)") == std::string::npos) v = value;
    }
    for (size_t at = 0; at < v.size();) {
        if (v[at] == ' ') {
            ++at;
        } else if (v[at] == '(') {
            const size_t end = v.find(')', at);
            names.insert(v.substr(at + 1, (end == std::string::npos ? v.size() : end) - at - 1));
            at = end == std::string::npos ? v.size() : end + 1;
        } else {
            const size_t end = std::min(v.find(' ', at), v.size());
            names.insert(v.substr(at, end - at));
            at = end;
        }
    }
    return names;
}

// The inked pixels of a page drawn at 72 dpi (a pixel a point) more than two points outside a box.
inline size_t inkedOutside(const Raster& page, const int box[4]) {
    size_t outside = 0;
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x) {
            const uint8_t* px = &page.rgb[(size_t(y) * size_t(page.width) + size_t(x)) * size_t(page.channels)];
            const bool inked = px[0] < 224 || px[page.channels - 1] < 224 || px[page.channels / 2] < 224;
            const int yUp = page.height - 1 - y;
            if (inked && (x < box[0] - 2 || x > box[2] + 2 || yUp < box[1] - 2 || yUp > box[3] + 2)) ++outside;
        }
    return outside;
}

// The DSC comments of a translation against its pages as gs draws them (72 dpi): the header's
// page count, a %%PageBoundingBox for every page holding that page's marks, the header's box the
// union of the page boxes, every process ink gs finds on a page in %%DocumentProcessColors (pages
// without a shading pattern), %%DocumentCustomColors naming the spot colours gs separates from
// the job (sourceSpots), and the font sections against the fonts the pages select.
inline void expectCommentsMatchPages(const std::string& doc, const std::vector<Raster>& pages,
                              const std::set<std::string>& sourceSpots) {
    const orvotest::DscReport report = orvotest::dscCheck(doc);
    EXPECT_EQ(report.error, "");
    ASSERT_TRUE(report.header.count("Pages"));
    EXPECT_EQ(report.header.at("Pages"), std::to_string(pages.size()));
    std::vector<std::vector<int>> boxes;
    for (size_t at = doc.find("\n%%PageBoundingBox: "); at != std::string::npos; at = doc.find("\n%%PageBoundingBox: ", at + 1)) {
        std::vector<int> b(4);
        if (std::sscanf(doc.c_str() + at + 20, "%d %d %d %d", &b[0], &b[1], &b[2], &b[3]) == 4) boxes.push_back(b);
    }
    ASSERT_EQ(boxes.size(), pages.size());
    int all[4] = {0, 0, 0, 0};
    ASSERT_TRUE(report.header.count("BoundingBox"));
    ASSERT_EQ(std::sscanf(report.header.at("BoundingBox").c_str(), "%d %d %d %d", &all[0], &all[1], &all[2], &all[3]), 4);
    int join[4] = {boxes[0][0], boxes[0][1], boxes[0][2], boxes[0][3]};
    for (size_t p = 0; p < pages.size(); ++p) {
        const std::vector<int>& box = boxes[p];
        join[0] = std::min(join[0], box[0]), join[1] = std::min(join[1], box[1]);
        join[2] = std::max(join[2], box[2]), join[3] = std::max(join[3], box[3]);
        EXPECT_EQ(inkedOutside(pages[p], box.data()), 0u) << "page " << p + 1 << ": " << box[0] << " " << box[1] << " " << box[2] << " " << box[3];
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(all[k], join[k]) << report.header.at("BoundingBox");
    // A shading-pattern entry marks no process colours when it is written: the inks are compared on
    // pages without one (colours of colour-space entries, tsscs, are compared too).
    if (doc.find("/Transpatterns") == std::string::npos) {
        const std::set<std::string> listed = commentNames(doc, "DocumentProcessColors");
        for (const std::string& ink : gsProcessInks(doc)) EXPECT_TRUE(listed.count(ink)) << ink << " not listed";
    }
    EXPECT_EQ(commentNames(doc, "DocumentCustomColors"), sourceSpots);
    EXPECT_EQ(gsSpots(doc), sourceSpots);
    expectFontSectionsMatchPages(doc);
}

}  // namespace xlattest
