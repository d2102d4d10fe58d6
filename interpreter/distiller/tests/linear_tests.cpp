// Linearised files: documents of several pages with private and shared
// fonts and images, checked by qpdf's linearisation check and by parsing the
// dictionary, the two tables and trailers; the classification cases.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "distfixture.h"

using disttest::Store;
using disttest::run;

namespace {

char gOut[] = "%out%linear.pdf";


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
    bool info = true;
    int withoutContents = 0;  // a page left without /Contents
    int namedPastTheTree = 0;  // page records made by name after the last page, outside the tree
    bool treeWithoutCount = false;
    int extras = 0;           // small objects page 2 alone reaches
    bool documentObjects = false;  // outlines, a thread, named destinations, page labels
    bool useOutlines = false;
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
    DistObject* info = doc.info ? s.find("DocInfo") : nullptr;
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
        if (p == 2 && doc.extras > 0) {
            VmArray* list = vmNewArray(s.ctx(), doc.extras, vmAllocGlobal(s.ctx()));
            for (int i = 0; i < doc.extras; ++i) {
                DistObject* extra = distNewObject(s.ctx(), &s.state);
                put(s, extra, "Index", vmInt(i));
                list->elems[i] = ref(s, extra);
                w.named["extra" + std::to_string(i)] = extra;
            }
            resources.push_back({"Extras", vmVal(list)});
        }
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
        if (p != doc.withoutContents) put(s, page, "Contents", ref(s, contents));
        std::string text = "BT /F1 12 Tf 10 50 Td (Page " + std::to_string(p) + ") Tj ET\n";
        if (p % 2 == 0) text += "q 20 0 0 20 100 40 cm /Im1 Do Q\n";
        for (int i = 0; i < 40 * p; ++i) text += "0 0 1 rg " + std::to_string(i % 150) + " 10 5 5 re f\n";
        EXPECT_EQ(fileWriteString(s.ctx(), contents->dataFile, text.c_str()), 0);
        EXPECT_EQ(distWriteObject(s.ctx(), &s.content, contents), 0);
        EXPECT_EQ(distWriteObject(s.ctx(), &s.content, page), 0);
        w.named["page" + std::to_string(p)] = page;
    }
    kids += " ]";
    if (doc.documentObjects) {
        DistObject* page1 = w.named.at("page1");
        DistObject* pageN = w.named.at("page" + std::to_string(doc.pages));
        DistObject* outlines = distNewObject(s.ctx(), &s.state);
        DistObject* one = distNewObject(s.ctx(), &s.state);
        DistObject* two = distNewObject(s.ctx(), &s.state);
        put(s, outlines, "Type", s.name("Outlines"));
        put(s, outlines, "First", ref(s, one));
        put(s, outlines, "Last", ref(s, two));
        put(s, outlines, "Count", vmInt(2));
        VmArray* dest1 = vmNewArray(s.ctx(), 2, vmAllocGlobal(s.ctx()));
        dest1->elems[0] = ref(s, page1);
        dest1->elems[1] = s.name("Fit");
        VmArray* dest2 = vmNewArray(s.ctx(), 2, vmAllocGlobal(s.ctx()));
        dest2->elems[0] = ref(s, pageN);
        dest2->elems[1] = s.name("Fit");
        put(s, one, "Title", s.eval("(One)"));
        put(s, one, "Parent", ref(s, outlines));
        put(s, one, "Next", ref(s, two));
        put(s, one, "Dest", vmVal(dest1));
        put(s, two, "Title", s.eval("(Two)"));
        put(s, two, "Parent", ref(s, outlines));
        put(s, two, "Prev", ref(s, one));
        put(s, two, "Dest", vmVal(dest2));
        put(s, catalog, "Outlines", ref(s, outlines));
        if (doc.useOutlines) put(s, catalog, "PageMode", s.name("UseOutlines"));
        // One thread of one bead on page 1.
        DistObject* thread = distNewObject(s.ctx(), &s.state);
        DistObject* bead = distNewObject(s.ctx(), &s.state);
        put(s, thread, "Type", s.name("Thread"));
        put(s, thread, "F", ref(s, bead));
        put(s, thread, "I", dict(s, {{"Title", s.eval("(Thread)")}}));
        put(s, bead, "Type", s.name("Bead"));
        put(s, bead, "T", ref(s, thread));
        put(s, bead, "N", ref(s, bead));
        put(s, bead, "V", ref(s, bead));
        put(s, bead, "P", ref(s, page1));
        put(s, bead, "R", s.eval("[10 10 50 50]"));
        VmArray* threads = vmNewArray(s.ctx(), 1, vmAllocGlobal(s.ctx()));
        threads->elems[0] = ref(s, thread);
        put(s, catalog, "Threads", vmVal(threads));
        // Named destinations and page labels.
        DistObject* dests = distNewObject(s.ctx(), &s.state);
        VmArray* names = vmNewArray(s.ctx(), 2, vmAllocGlobal(s.ctx()));
        names->elems[0] = s.eval("(first)");
        VmArray* dest3 = vmNewArray(s.ctx(), 2, vmAllocGlobal(s.ctx()));
        dest3->elems[0] = ref(s, page1);
        dest3->elems[1] = s.name("Fit");
        names->elems[1] = vmVal(dest3);
        put(s, dests, "Names", vmVal(names));
        put(s, catalog, "Names", dict(s, {{"Dests", ref(s, dests)}}));
        DistObject* labels = distNewObject(s.ctx(), &s.state);
        VmArray* nums = vmNewArray(s.ctx(), 2, vmAllocGlobal(s.ctx()));
        nums->elems[0] = vmInt(0);
        nums->elems[1] = dict(s, {{"S", s.name("D")}});
        put(s, labels, "Nums", vmVal(nums));
        put(s, catalog, "PageLabels", ref(s, labels));
        for (DistObject* o : {outlines, one, two, thread, bead, dests, labels})
            EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
        w.named["outlines"] = outlines;
        w.named["thread"] = thread;
        w.named["bead"] = bead;
    }
    for (int p = doc.pages + 1; p <= doc.pages + doc.namedPastTheTree; ++p)
        w.named["page" + std::to_string(p)] = s.find("Page" + std::to_string(p), 0, 0);
    put(s, pages, "Type", s.name("Pages"));
    if (!doc.treeWithoutCount) put(s, pages, "Count", vmInt(doc.pages));
    put(s, pages, "Kids", s.eval(kids));
    put(s, catalog, "Type", s.name("Catalog"));
    put(s, catalog, "Pages", ref(s, pages));
    if (info) put(s, info, "Title", s.eval("(Linearised)"));
    for (DistObject* o : {everyPage, pagesTwoThree, pagesOneTwo, pages, info, catalog}) {
        if (o) {
            EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
        }
    }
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
    for (const bool objectStreams : {false, true})
    for (const bool firstPageFirst : {false, true})
        for (const int pages : {1, 2, 3, 20}) {
            Store s;
            Doc doc;
            doc.pages = pages;
            doc.firstPageFirst = firstPageFirst;
            doc.objectStreams = objectStreams;
            doc.level = objectStreams ? 15 : 14;
            const Written w = writeDocument(s, doc);
            int code = -1;
            const std::string out = linearisationCheck(w.pdf, "", &code);
            const std::string what = std::to_string(pages) + (firstPageFirst ? " first page first" : "") +
                                     (objectStreams ? " object streams" : "");
            EXPECT_EQ(code, 0) << what << "\n" << out;
            EXPECT_NE(out.find("no linearization errors"), std::string::npos) << what << "\n" << out;
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << what << "\n" << out;
        }
}

// The dictionary and both tables agree with the file: /L its size, /H the first part's length and
// the hint stream there, /O the first page, /T the line feed before the main table's entry 0, the
// first-page trailer's /Size past the hint stream, the main trailer's the dictionary's number, the
// last startxref at the first-page table; /E the end of the first page.
TEST(Linearisation, DictionaryTablesAndTrailers) {
    for (const bool firstPageFirst : {false, true})
        for (const int pages : {1, 3}) {
            Store s;
            Doc doc;
            doc.pages = pages;
            doc.firstPageFirst = firstPageFirst;
            doc.info = pages == 3;
            const Written w = writeDocument(s, doc);
            const std::string& pdf = w.pdf;
            const std::string what = std::to_string(pages) + (firstPageFirst ? " first page first" : "");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(pdf, m, std::regex("^%PDF-1.4\n%\\S+\n(\\d+) 0 obj\n<<\n/Linearized 1\n")))
                << pdf.substr(0, 300);
            const int lin = std::stoi(m[1]);
            EXPECT_EQ(dictNumber(pdf, "L"), int64_t(pdf.size())) << what;
            ASSERT_TRUE(std::regex_search(pdf, m, std::regex("\n/H \\[ (\\d+) (\\d+) \\]\n"))) << what;
            const size_t hintAt = std::stoul(m[1]), hintLength = std::stoul(m[2]);
            ASSERT_TRUE(std::regex_search(pdf, m, std::regex("\nxref\n" + std::to_string(lin) + " (\\d+)\n")));
            const int firstRows = std::stoi(m[1]);
            const int hintNumber = lin + firstRows - 1;
            EXPECT_EQ(pdf.compare(hintAt, std::to_string(hintNumber).size() + 6, std::to_string(hintNumber) + " 0 obj"), 0)
                << what;
            EXPECT_EQ(pdf.compare(hintAt + hintLength - 7, 7, "endobj\n"), 0) << what;
            const std::string hintHead = pdf.substr(hintAt, pdf.find("stream\n", hintAt) - hintAt);
            EXPECT_NE(hintHead.find("/S "), std::string::npos) << hintHead;
            EXPECT_EQ(hintHead.find("/I ") != std::string::npos, doc.info) << hintHead;
            for (const char* key : {"/O ", "/A ", "/E ", "/V ", "/C ", "/L "})
                EXPECT_EQ(hintHead.find(key), std::string::npos) << key << hintHead;
            // The first page object.
            const int64_t firstPage = dictNumber(pdf, "O");
            EXPECT_EQ(firstPage, w.named.at("page1")->number);
            EXPECT_EQ(dictNumber(pdf, "N"), pages);
            // The first-page trailer and the main one.
            const size_t firstTable = pdf.find("\nxref\n" + std::to_string(lin) + " ") + 1;
            const size_t mainTable = pdf.find("\nxref\n0 " + std::to_string(lin) + "\n") + 1;
            ASSERT_NE(firstTable, 0u);
            ASSERT_NE(mainTable, 0u);
            const std::string firstTrailer = pdf.substr(firstTable, pdf.find("%%EOF", firstTable) - firstTable);
            EXPECT_NE(firstTrailer.find("/Size " + std::to_string(hintNumber + 1) + "\n"), std::string::npos)
                << firstTrailer;
            ASSERT_TRUE(std::regex_search(firstTrailer, m, std::regex("/Prev +(\\d+)\n"))) << firstTrailer;
            EXPECT_EQ(std::stoul(m[1]), mainTable);
            const std::string mainTrailer = pdf.substr(mainTable);
            EXPECT_NE(mainTrailer.find("trailer\n<<\n/Size " + std::to_string(lin) + "\n"), std::string::npos)
                << mainTrailer;
            EXPECT_EQ(size_t(dictNumber(pdf, "T")), mainTable + std::string("xref\n0 " + std::to_string(lin) + "\n").size() - 1);
            EXPECT_EQ(pdf[size_t(dictNumber(pdf, "T"))], '\n');
            const size_t lastStart = pdf.rfind("startxref\n");
            EXPECT_EQ(std::stoul(pdf.substr(lastStart + 10)), firstTable) << what;
            // Every entry of both tables points at its object.
            const auto rows = [&](size_t at, int first, int count) {
                for (int k = 0; k < count; ++k) {
                    const int n = first + k;
                    if (n == 0) continue;
                    const size_t offset = std::stoul(pdf.substr(at + size_t(k) * 20, 10));
                    EXPECT_EQ(pdf.compare(offset, std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0)
                        << what << " object " << n;
                }
            };
            rows(pdf.find('\n', firstTable + 5) + 1, lin, firstRows);
            rows(pdf.find('\n', mainTable + 5) + 1, 0, lin);
            // The main part's objects are numbered before the first part's.
            for (const auto& [role, o] : w.named) {
                if (!o) continue;
                if (role == "catalog" || role == "page1" || role == "everyPage" || role == "pagesOneTwo") {
                    EXPECT_GT(o->number, lin) << role;
                } else if (role != "pagesTwoThree" || pages >= 3) {
                    EXPECT_LT(o->number, lin) << role << " " << what;
                }
            }
            // The end of the first page: the hint stream with the switch, else the first main object.
            const int64_t end = dictNumber(pdf, "E");
            if (firstPageFirst) {
                EXPECT_EQ(end, int64_t(hintAt)) << what;
            } else {
                EXPECT_EQ(pdf.compare(size_t(end), 8, "1 0 obj\n"), 0) << what;
            }
        }
}

// The sections: one page has nothing in the page or shared sections; a font of pages 2 and 3
// alone is shared, a font of pages 1 and 2 stays with the first page; a page without /Contents
// ends the count.
TEST(Linearisation, Classification) {
    {
        Store s;
        Doc doc;
        const Written w = writeDocument(s, doc);
        for (DistObject* o = s.state.newest; o; o = o->older) {
            EXPECT_NE(distLinSection(o), 7u) << o->id;
            EXPECT_NE(distLinSection(o), 8u) << o->id;
        }
        EXPECT_EQ(distLinSection(w.named.at("everyPage")), 6u);
        EXPECT_EQ(distLinSection(w.named.at("catalog")), 4u);
        EXPECT_EQ(distLinSection(w.named.at("info")), 9u);
    }
    {
        Store s;
        Doc doc;
        doc.pages = 3;
        const Written w = writeDocument(s, doc);
        EXPECT_EQ(distLinSection(w.named.at("pagesTwoThree")), 8u);
        EXPECT_EQ(distLinSection(w.named.at("pagesOneTwo")), 6u);
        EXPECT_EQ(distLinSection(w.named.at("everyPage")), 6u);
        EXPECT_EQ(distLinSection(w.named.at("image2")), 7u);
        EXPECT_EQ(distLinSection(w.named.at("page2")), 7u);
        EXPECT_EQ(distLinSection(w.named.at("page1")), 6u);
    }
    // A blank page of the tree (no /Contents), inside it or last, counts; a page record a pdfmark
    // named past the tree's pages does not; the file passes the linearisation check.
    for (const int blank : {3, 4}) {
        Store s;
        Doc doc;
        doc.pages = 4;
        doc.withoutContents = blank;
        doc.namedPastTheTree = 2;
        const Written w = writeDocument(s, doc);
        EXPECT_EQ(dictNumber(w.pdf, "N"), 4) << blank;
        for (const char* page : {"page3", "page4"}) EXPECT_EQ(distLinSection(w.named.at(page)), 7u) << blank << page;
        EXPECT_EQ(distLinSection(w.named.at("page5")), 9u) << blank;
        EXPECT_EQ(distLinSection(w.named.at("page6")), 9u) << blank;
        int code = -1;
        const std::string out = linearisationCheck(w.pdf, "", &code);
        EXPECT_EQ(code, 0) << blank << "\n" << out;
        EXPECT_NE(out.find("no linearization errors"), std::string::npos) << blank << "\n" << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << blank << "\n" << out;
    }
    // Without a count in the page tree, the first page without /Contents ends the table.
    {
        Store s;
        Doc doc;
        doc.pages = 4;
        doc.withoutContents = 3;
        doc.treeWithoutCount = true;
        const Written w = writeDocument(s, doc);
        EXPECT_EQ(dictNumber(w.pdf, "N"), 2);
        EXPECT_EQ(distLinSection(w.named.at("page4")), 9u);
        s.state.outputName = nullptr;  // a page tree without /Count is no file for readers
    }
}

// A secured linearised file passes the check with its password.
TEST(Linearisation, SecuredFilePassesWithItsPassword) {
    for (const int level : {14, 16, 20}) {
        Store s;
        Doc doc;
        doc.pages = 3;
        doc.level = level;
        doc.security = "<< /UserPassword (user) /OwnerPassword (owner) >>";
        const Written w = writeDocument(s, doc);
        EXPECT_EQ(w.pdf.find("Page 2"), std::string::npos);  // content is encrypted
        int code = -1;
        const std::string out = linearisationCheck(w.pdf, "user", &code);
        EXPECT_EQ(code, 0) << level << "\n" << out;
        EXPECT_NE(out.find("no linearization errors"), std::string::npos) << level << "\n" << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << level << "\n" << out;
    }
}

// With object streams, a page's 101st member starts a second object stream of that page.
TEST(Linearisation, AHundredMembersAStream) {
    Store s;
    Doc doc;
    doc.pages = 3;
    doc.objectStreams = true;
    doc.level = 15;
    doc.extras = 150;
    const Written w = writeDocument(s, doc);
    DistObject* first = w.named.at("extra0")->container;
    DistObject* second = w.named.at("extra100")->container;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(w.named.at("extra99")->container, first);
    EXPECT_EQ(w.named.at("extra149")->container, second);
    EXPECT_EQ(distLinSection(first), 7u);
    EXPECT_EQ(distLinSection(second), 7u);
    // Both streams follow page 2's page object, before page 3's.
    EXPECT_GT(first->number, w.named.at("page2")->number);
    EXPECT_LT(second->number, w.named.at("page3")->number);
    EXPECT_EQ(w.named.at("page2")->container, nullptr);
    int code = -1;
    const std::string out = linearisationCheck(w.pdf, "", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("no linearization errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// Outlines (after the first page with /PageMode /UseOutlines, else with the other objects), a
// thread with its bead (both with the document's objects), named destinations, page labels and
// the information dictionary: qpdf finds nothing wrong, and the hint stream names the groups.
TEST(Linearisation, DocumentObjectsAndTheirHints) {
    for (const bool objectStreams : {false, true})
        for (const bool useOutlines : {false, true}) {
            Store s;
            Doc doc;
            doc.pages = 3;
            doc.documentObjects = true;
            doc.useOutlines = useOutlines;
            doc.objectStreams = objectStreams;
            doc.level = objectStreams ? 15 : 14;
            const Written w = writeDocument(s, doc);
            const std::string what = std::string(useOutlines ? "UseOutlines" : "outlines apart") +
                                     (objectStreams ? " object streams" : "");
            int code = -1;
            const std::string out = linearisationCheck(w.pdf, "", &code);
            EXPECT_EQ(code, 0) << what << "\n" << out;
            EXPECT_NE(out.find("no linearization errors"), std::string::npos) << what << "\n" << out;
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << what << "\n" << out;
            EXPECT_EQ(distLinSection(w.named.at("outlines")), useOutlines ? 6u : 9u) << what;
            EXPECT_EQ(distLinSection(w.named.at("thread")), 4u) << what;
            EXPECT_EQ(distLinSection(w.named.at("bead")), 4u) << what;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(w.pdf, m, std::regex("\n/H \\[ (\\d+) (\\d+) \\]\n")));
            const size_t hintAt = std::stoul(m[1]);
            const std::string hintHead = w.pdf.substr(hintAt, w.pdf.find("stream\n", hintAt) - hintAt);
            for (const char* key : {"/S ", "/O ", "/A ", "/E ", "/I ", "/L "})
                EXPECT_NE(hintHead.find(key), std::string::npos) << key << hintHead;
        }
}
