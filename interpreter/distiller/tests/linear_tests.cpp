// Linearised files: documents of several pages with private and shared
// fonts and images, checked by qpdf's linearisation check and by parsing the
// dictionary, the two tables and trailers; the classification cases.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "distfixture.h"

using disttest::Store;

namespace {

char gOut[] = "%ram%linear.pdf";

std::string run(const std::string& command, int* code) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? ::pclose(p) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

void put(Store& s, DistObject* o, const char* key, VmValue v) {
    ASSERT_EQ(dictPut(s.ctx(), distObjectDict(s.ctx(), o, 8), s.name(key), v), 0);
}
VmValue ref(Store& s, DistObject* o) { return distObjectRefName(s.ctx(), &s.state, o); }
// A new dictionary of the entries.
VmValue dict(Store& s, const std::vector<std::pair<const char*, VmValue>>& entries) {
    VmDict* d = vmNewDict(s.ctx(), int32_t(entries.size()) + 1, vmAllocGlobal(s.ctx()));
    EXPECT_NE(d, nullptr);
    for (const auto& [key, value] : entries) EXPECT_EQ(dictPut(s.ctx(), d, s.name(key), value), 0);
    return vmVal(d);
}

struct Doc {
    int pages = 1;
    bool objectStreams = false;
    bool firstPageFirst = false;
    const char* security = nullptr;
    int level = 14;
};

struct Written {
    std::string pdf;
    std::map<std::string, DistObject*> named;  // records by role, valid until the store ends
};

// Pages with their content, a font every page uses, a font of pages 2 and 3 only, a font of
// pages 1 and 2, an image stream of its own on every even page, the page tree, catalog and
// information.
Written writeDocument(Store& s, const Doc& doc) {
    Written w;
    s.state.outputName = gOut;
    s.state.compatLevel = doc.level;
    s.state.switches = DIST_SW_COMPRESS_PAGES | DIST_SW_OPTIMIZE;
    s.state.compressObjects = doc.objectStreams ? 2 : 0;
    if (doc.firstPageFirst) s.state.outputSwitches |= DIST_OUT_FIRST_PAGE_FIRST;
    osSetFixedClock(s.ctx(), 1, 1000);
    vmRandomSeed(s.ctx(), 5);
    if (doc.security) {
        distInstallSecurityHooks(&s.state.host);
        const VmValue d = s.eval(doc.security);
        EXPECT_EQ(distSetSecurityParam(s.ctx(), &s.state, d), 0);
        objRelease(s.ctx(), d);
    }
    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    distSetObjectKind(pages, DIST_KIND_PAGE_ROOT);
    DistObject* info = s.find("DocInfo");
    const auto font = [&](const char* base) {
        DistObject* f = distNewObject(s.ctx(), &s.state);
        put(s, f, "Type", s.name("Font"));
        put(s, f, "Subtype", s.name("Type1"));
        put(s, f, "BaseFont", s.name(base));
        return f;
    };
    DistObject* everyPage = font("Helvetica");
    DistObject* pagesTwoThree = font("Courier");
    DistObject* pagesOneTwo = font("Times-Roman");
    w.named["everyPage"] = everyPage;
    w.named["pagesTwoThree"] = pagesTwoThree;
    w.named["pagesOneTwo"] = pagesOneTwo;
    w.named["catalog"] = catalog;
    w.named["info"] = info;
    std::string kids = "[";
    for (int p = 1; p <= doc.pages; ++p) {
        DistObject* page = s.find("Page" + std::to_string(p), 0, 0);
        kids += " /Page" + std::to_string(p) + " cvx";
        DistObject* contents = distNewStream(s.ctx(), &s.state);
        std::vector<std::pair<const char*, VmValue>> fonts = {{"F1", ref(s, everyPage)}};
        if (p == 2 || p == 3) fonts.push_back({"F2", ref(s, pagesTwoThree)});
        if (p == 1 || p == 2) fonts.push_back({"F3", ref(s, pagesOneTwo)});
        std::vector<std::pair<const char*, VmValue>> resources = {{"Font", dict(s, fonts)}};
        if (p % 2 == 0) {
            DistObject* image = distNewStream(s.ctx(), &s.state);
            put(s, image, "Type", s.name("XObject"));
            put(s, image, "Subtype", s.name("Image"));
            put(s, image, "Width", vmInt(8));
            put(s, image, "Height", vmInt(8));
            put(s, image, "ColorSpace", s.name("DeviceGray"));
            put(s, image, "BitsPerComponent", vmInt(8));
            std::string samples;
            for (int i = 0; i < 64; ++i) samples += char((i * 4 + p) & 0xFF);
            EXPECT_EQ(fileWriteBytes(s.ctx(), image->dataFile, reinterpret_cast<const uint8_t*>(samples.data()), 64), 0);
            resources.push_back({"XObject", dict(s, {{"Im1", ref(s, image)}})});
            EXPECT_EQ(distWriteObject(s.ctx(), &s.content, image), 0);
            w.named["image" + std::to_string(p)] = image;
        }
        put(s, page, "Type", s.name("Page"));
        put(s, page, "Parent", ref(s, pages));
        put(s, page, "MediaBox", s.eval("[0 0 200 100]"));
        put(s, page, "Resources", dict(s, resources));
        put(s, page, "Contents", ref(s, contents));
        std::string text = "BT /F1 12 Tf 10 50 Td (Page " + std::to_string(p) + ") Tj ET\n";
        if (p % 2 == 0) text += "q 20 0 0 20 100 40 cm /Im1 Do Q\n";
        for (int i = 0; i < 40 * p; ++i) text += "0 0 1 rg " + std::to_string(i % 150) + " 10 5 5 re f\n";
        EXPECT_EQ(fileWriteString(s.ctx(), contents->dataFile, text.c_str()), 0);
        EXPECT_EQ(distWriteObject(s.ctx(), &s.content, contents), 0);
        EXPECT_EQ(distWriteObject(s.ctx(), &s.content, page), 0);
        w.named["page" + std::to_string(p)] = page;
    }
    kids += " ]";
    put(s, pages, "Type", s.name("Pages"));
    put(s, pages, "Count", vmInt(doc.pages));
    put(s, pages, "Kids", s.eval(kids));
    put(s, catalog, "Type", s.name("Catalog"));
    put(s, catalog, "Pages", ref(s, pages));
    put(s, info, "Title", s.eval("(Linearised)"));
    for (DistObject* o : {everyPage, pagesTwoThree, pagesOneTwo, pages, info, catalog})
        EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    EXPECT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    w.pdf = s.fileBytes(gOut);
    return w;
}

std::string linearisationCheck(const std::string& pdf, const std::string& password, int* code) {
    const std::string path = "/tmp/distlin-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    const std::string pw = password.empty() ? "" : " --password=" + password;
    std::string out = run("qpdf --check-linearization" + pw + " " + path, code);
    int checked = -1;
    const std::string check = run("qpdf --check" + pw + " " + path, &checked);
    if (checked != 0) {
        *code = checked;
        out += check;
    }
    if (std::getenv("DISTLIN_KEEP")) run("cp " + path + " /tmp/distlin-kept-" + std::to_string(pdf.size()) + ".pdf", &checked);
    std::remove(path.c_str());
    return out;
}

int64_t dictNumber(const std::string& pdf, const std::string& key) {
    std::smatch m;
    const std::string head = pdf.substr(0, 400);
    if (!std::regex_search(head, m, std::regex("\n/" + key + " (-?\\d+)\n"))) return -1;
    return std::stoll(m[1]);
}

}  // namespace

// qpdf finds no error and no warning in linearised documents of 1, 2, 3 and 20 pages, with the
// first page after or before the hint stream.
TEST(Linearisation, QpdfChecksDocumentsOfSeveralPages) {
    for (const bool firstPageFirst : {false, true})
        for (const int pages : {1, 2, 3, 20}) {
            Store s;
            Doc doc;
            doc.pages = pages;
            doc.firstPageFirst = firstPageFirst;
            const Written w = writeDocument(s, doc);
            int code = -1;
            const std::string out = linearisationCheck(w.pdf, "", &code);
            const std::string what = std::to_string(pages) + (firstPageFirst ? " first page first" : "");
            EXPECT_EQ(code, 0) << what << "\n" << out;
            EXPECT_NE(out.find("no linearization errors"), std::string::npos) << what << "\n" << out;
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << what << "\n" << out;
        }
}
