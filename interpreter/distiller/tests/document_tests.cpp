// Document objects: the outline tree linked from the outline list by each
// entry's /Count, and the /Threads array, read back from the written file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "devices.h"
#include "distfixture.h"
#include "distpaint.h"
#include "graphics.h"

using disttest::Store;
using disttest::run;

namespace {

char gOut[] = "%out%document.pdf";

struct Entry {
    const char* title;
    int count;  // 0: none given
};
struct Expected {
    const char* title;
    const char* parent;  // "" for the root
    const char* first;   // "" for none
    const char* last;
    const char* prev;
    const char* next;
    int count;  // 0: no /Count
};

// Writes a one-page document with the outline entries; answers the file.
std::string writeOutlines(Store& s, const std::vector<Entry>& entries, std::map<int, std::string>* titles) {
    s.state.outputName = gOut;
    s.state.compatLevel = 14;
    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    DistObject* page = s.find("Page1", 0, 0);
    catalog->value = s.eval("<< /Type /Catalog >>");
    EXPECT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Pages"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
    pages->value = s.eval("<< /Type /Pages /Count 1 /Kids [ /Page1 cvx ] >>");
    page->value = s.eval("<< /Type /Page /MediaBox [0 0 100 100] >>");
    EXPECT_EQ(dictPut(s.ctx(), vmDictOf(page->value), s.name("Parent"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
    std::vector<DistObject*> records;
    for (const Entry& x : entries) {
        DistObject* o = distNewObject(s.ctx(), &s.state);
        o->value = s.eval(std::string("<< /Title (") + x.title + ") " +
                          (x.count ? "/Count " + std::to_string(x.count) : std::string()) + " >>");
        EXPECT_EQ(distAppendRecordNode(s.ctx(), &s.state.outlineList, o, 1), 0);
        records.push_back(o);
    }
    for (DistObject* o : {page, pages}) EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    EXPECT_EQ(distWriteOutlines(s.ctx(), &s.content), 0);
    EXPECT_EQ(distWriteObject(s.ctx(), &s.content, catalog), 0);
    EXPECT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    for (size_t i = 0; i < records.size(); ++i) (*titles)[records[i]->number] = entries[i].title;
    return s.fileBytes(gOut);
}

// The body of object n.
std::string objectText(const std::string& pdf, int n) {
    const std::string head = "\n" + std::to_string(n) + " 0 obj\n";
    const size_t at = pdf.find(head);
    if (at == std::string::npos) return "";
    return pdf.substr(at + head.size(), pdf.find("endobj", at) - at - head.size());
}

// The title of the entry a key refers to, "root" for the root, "" when absent.
std::string refTitle(const std::string& body, const char* key, const std::map<int, std::string>& titles) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex(std::string("/") + key + " ?(\\d+) 0 R"))) return "";
    const int n = std::stoi(m[1]);
    return titles.count(n) ? titles.at(n) : "root";
}


}  // namespace

TEST(DocumentObjects, OutlineTreesFromCounts) {
    const struct {
        std::vector<Entry> entries;
        std::vector<Expected> expected;
        int rootCount;
    } cases[] = {
        // The first takes the other two as its closed children.
        {{{"A", -2}, {"B", 0}, {"C", 0}},
         {{"A", "root", "B", "C", "", "", -2}, {"B", "A", "", "", "", "C", 0}, {"C", "A", "", "", "B", "", 0}},
         1},
        // Open entries show their descendants; a /Count 0 is removed; a closed grandchild hides its own.
        {{{"A", 2}, {"B", 1}, {"C", 0}, {"D", -1}, {"E", 0}, {"F", 0}},
         {{"A", "root", "B", "D", "", "F", 3},
          {"B", "A", "C", "C", "", "D", 1},
          {"C", "B", "", "", "", "", 0},
          {"D", "A", "E", "E", "B", "", -1},
          {"E", "D", "", "", "", "", 0},
          {"F", "root", "", "", "A", "", 0}},
         5},
        // A count past the end of the list takes what there is.
        {{{"A", 5}, {"B", 0}}, {{"A", "root", "B", "B", "", "", 1}, {"B", "A", "", "", "", "", 0}}, 2},
    };
    for (const auto& c : cases) {
        Store s;
        std::map<int, std::string> titles;
        const std::string pdf = writeOutlines(s, c.entries, &titles);
        std::map<std::string, int> numbers;
        for (const auto& [n, t] : titles) numbers[t] = n;
        for (const Expected& x : c.expected) {
            const std::string body = objectText(pdf, numbers[x.title]);
            ASSERT_FALSE(body.empty()) << x.title << pdf;
            EXPECT_EQ(refTitle(body, "Parent", titles), x.parent) << x.title << body;
            EXPECT_EQ(refTitle(body, "First", titles), x.first) << x.title << body;
            EXPECT_EQ(refTitle(body, "Last", titles), x.last) << x.title << body;
            EXPECT_EQ(refTitle(body, "Prev", titles), x.prev) << x.title << body;
            EXPECT_EQ(refTitle(body, "Next", titles), x.next) << x.title << body;
            std::smatch m;
            const bool hasCount = std::regex_search(body, m, std::regex("/Count (-?\\d+)"));
            EXPECT_EQ(hasCount ? std::stoi(m[1]) : 0, x.count) << x.title << body;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Outlines (\\d+) 0 R"))) << pdf;
        const std::string root = objectText(pdf, std::stoi(m[1]));
        ASSERT_TRUE(std::regex_search(root, m, std::regex("/Count (-?\\d+)"))) << root;
        EXPECT_EQ(std::stoi(m[1]), c.rootCount) << root;
        const std::string path = "/tmp/distdoc-" + std::to_string(::getpid()) + ".pdf";
        std::ofstream(path, std::ios::binary) << pdf;
        int code = -1;
        const std::string out = run("qpdf --check " + path, &code);
        std::remove(path.c_str());
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    }
}

// A non-numeric /Count is typecheck; a very long open chain links without native recursion.
TEST(DocumentObjects, OutlineCountTypeAndDepth) {
    {
        Store s;
        s.state.outputName = gOut;
        s.state.compatLevel = 14;
        DistObject* o = distNewObject(s.ctx(), &s.state);
        o->value = s.eval("<< /Title (x) /Count (two) >>");
        ASSERT_EQ(distAppendRecordNode(s.ctx(), &s.state.outlineList, o, 1), 0);
        EXPECT_EQ(distWriteOutlines(s.ctx(), &s.content), E_typecheck);
        EXPECT_EQ(s.state.outlineList.head, nullptr);
        distCloseOutput(s.ctx(), &s.state);
    }
    {
        Store s;
        s.state.outputName = gOut;
        s.state.compatLevel = 14;
        const int depth = 100000;
        for (int i = 0; i < depth; ++i) {
            DistObject* o = distNewObject(s.ctx(), &s.state);
            o->value = s.eval(i + 1 < depth ? "<< /Count 1 >>" : "<< >>");
            ASSERT_EQ(distAppendRecordNode(s.ctx(), &s.state.outlineList, o, 1), 0);
        }
        EXPECT_EQ(distWriteOutlines(s.ctx(), &s.content), 0);
        distCloseOutput(s.ctx(), &s.state);
        const std::string pdf = s.fileBytes(gOut);
        EXPECT_NE(pdf.find("/Count 99999"), std::string::npos);  // the first entry shows all below it
    }
}

// The /Threads array lists the threads in order; each thread and the bead its /I names are written.
TEST(DocumentObjects, ThreadsArray) {
    Store s;
    s.state.outputName = gOut;
    s.state.compatLevel = 14;
    DistObject* catalog = s.find("Catalog");
    VmDict* cd = distObjectDict(s.ctx(), catalog, 12);
    std::vector<DistObject*> beads, threads;
    for (int i = 0; i < 2; ++i) {
        DistObject* bead = distNewObject(s.ctx(), &s.state);
        bead->value = s.eval("<< /Type /Bead >>");
        DistObject* thread = distNewObject(s.ctx(), &s.state);
        thread->value = s.eval("<< /Type /Thread >>");
        ASSERT_EQ(dictPut(s.ctx(), vmDictOf(thread->value), s.name("I"), distObjectRefName(s.ctx(), &s.state, bead)), 0);
        ASSERT_EQ(distAppendRecordNode(s.ctx(), &s.state.threadList, thread, 0), 0);
        beads.push_back(bead);
        threads.push_back(thread);
    }
    ASSERT_EQ(distWriteThreads(s.ctx(), &s.content, cd), 0);
    EXPECT_EQ(s.state.threadList.head, nullptr);
    for (DistObject* o : beads) EXPECT_TRUE(o->flags & DIST_OBJ_WRITTEN);
    for (DistObject* o : threads) EXPECT_TRUE(o->flags & DIST_OBJ_WRITTEN);
    ASSERT_EQ(distWriteObject(s.ctx(), &s.content, catalog), 0);
    distCloseOutput(s.ctx(), &s.state);
    const std::string pdf = s.fileBytes(gOut);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Threads (\\d+) 0 R"))) << pdf;
    EXPECT_NE(objectText(pdf, std::stoi(m[1])).find("[" + std::to_string(threads[0]->number) + " 0 R " +
                                                    std::to_string(threads[1]->number) + " 0 R]"),
              std::string::npos)
        << pdf;
}

namespace {

std::vector<DistObject*> arrayRecords(Store& s, VmValue v) {
    std::vector<DistObject*> out;
    if (vmIsName(v) && (v & VM_EXECBIT)) {  // an array made an object of its own
        DistObject* o = nullptr;
        EXPECT_EQ(distLookupObject(s.ctx(), &s.content, 0, vmLiteral(v), -1, &o), 0);
        if (!o) return out;
        v = o->value;
    }
    if (!vmIsType(v, VT_ARRAY)) return out;
    for (int64_t i = 0; i < vmArr(v)->h.length; ++i) {
        DistObject* o = nullptr;
        EXPECT_EQ(distLookupObject(s.ctx(), &s.content, 0, vmLiteral(objArrayGet(vmArr(v), i)), -1, &o), 0);
        out.push_back(o);
    }
    return out;
}

}  // namespace

// Annotations of pages not begun yet stay in the list until a later call; each page gets its
// entries in the order collected; beads go under /B.
TEST(DocumentObjects, PageArraysWaitForTheirPages) {
    Store s;
    s.state.outputName = gOut;
    s.state.compatLevel = 14;
    std::vector<DistObject*> pages;
    for (int p = 1; p <= 5; ++p) {
        DistObject* page = s.find("Page" + std::to_string(p), 0, 0);
        page->value = s.eval("<< /Type /Page >>");
        pages.push_back(page);
    }
    const auto annotation = [&](int page) {
        DistObject* o = distNewObject(s.ctx(), &s.state);
        o->value = s.eval("<< /Type /Annot /Subtype /Text >>");
        EXPECT_EQ(distAppendRecordNode(s.ctx(), &s.state.annotationList, o, page), 0);
        return o;
    };
    DistObject* first = annotation(1);
    DistObject* fifth = annotation(5);
    DistObject* alsoFirst = annotation(1);
    DistObject* bead = distNewObject(s.ctx(), &s.state);
    bead->value = s.eval("<< /Type /Bead >>");
    ASSERT_EQ(distAppendRecordNode(s.ctx(), &s.state.beadList, bead, 3), 0);
    s.state.pageCount = 3;
    ASSERT_EQ(distWritePageAnnots(s.ctx(), &s.content), 0);
    ASSERT_EQ(distWritePageBeads(s.ctx(), &s.content), 0);
    EXPECT_EQ(arrayRecords(s, dictGet(s.ctx(), vmDictOf(pages[0]->value), s.name("Annots"))),
              (std::vector<DistObject*>{first, alsoFirst}));
    EXPECT_EQ(dictGet(s.ctx(), vmDictOf(pages[4]->value), s.name("Annots")), VM_EMPTY);
    EXPECT_EQ(arrayRecords(s, dictGet(s.ctx(), vmDictOf(pages[2]->value), s.name("B"))), (std::vector<DistObject*>{bead}));
    ASSERT_NE(s.state.annotationList.head, nullptr);
    EXPECT_EQ(s.state.annotationList.head->record, fifth);
    EXPECT_EQ(s.state.annotationList.head->next, nullptr);
    EXPECT_TRUE(first->flags & DIST_OBJ_WRITTEN);
    EXPECT_FALSE(fifth->flags & DIST_OBJ_WRITTEN);
    s.state.pageCount = 5;
    ASSERT_EQ(distWritePageAnnots(s.ctx(), &s.content), 0);
    EXPECT_EQ(arrayRecords(s, dictGet(s.ctx(), vmDictOf(pages[4]->value), s.name("Annots"))),
              (std::vector<DistObject*>{fifth}));
    EXPECT_EQ(s.state.annotationList.head, nullptr);
    distCloseOutput(s.ctx(), &s.state);
}

// Values become objects of their own only with object streams and Optimize on, and only when
// they hold something worth a number.
TEST(DocumentObjects, IndirectIfCompressed) {
    const struct {
        int level;
        int compressObjects;
        bool optimize;
        const char* value;
        bool indirect;
    } cases[] = {
        {15, 2, true, "[1 2]", true},       {15, 2, true, "<< /A 1 >>", true}, {15, 2, true, "[1]", false},
        {15, 2, true, "<< >>", false},      {14, 2, true, "[1 2]", false},     {15, 1, true, "[1 2]", false},
        {15, 2, false, "[1 2]", false},     {15, 2, true, "5", false},
    };
    for (const auto& c : cases) {
        Store s;
        s.state.outputName = gOut;
        s.state.compatLevel = c.level;
        s.state.compressObjects = c.compressObjects;
        s.state.switches = c.optimize ? uint32_t(DIST_SW_OPTIMIZE) : 0u;
        VmValue v = s.eval(c.value);
        const VmValue before = v;
        ASSERT_EQ(distIndirectIfCompressed(s.ctx(), &s.content, &v), 0) << c.value;
        EXPECT_EQ(v != before, c.indirect) << c.level << " " << c.value;
        if (c.indirect) {
            EXPECT_TRUE(vmIsName(v) && (v & VM_EXECBIT)) << c.value;
        } else {
            objRelease(s.ctx(), v);
        }
        distCloseOutput(s.ctx(), &s.state);
    }
}

// Reduction factors: the floor of 8 (24 with three planes), or the larger side over 106.
TEST(DocumentObjects, ThumbnailFactors) {
    const struct {
        int32_t width, height, planeMode, factor, thumbWidth, thumbHeight;
    } cases[] = {
        {2480, 3508, 0, 34, 72, 103}, {500, 400, 0, 8, 62, 50}, {500, 400, 3, 24, 20, 16},
        {50, 50, 1, 8, 6, 6},         {106, 106, 0, 8, 13, 13}, {107, 10, 0, 8, 13, 1},
        {5000, 100, 0, 48, 104, 2},   {7, 7, 0, 8, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> zeros(size_t(c.width) * 4 * 2);
        DistPageRaster r{0, c.width, 0, c.height, c.planeMode == 1 ? int64_t(c.width) * 4 : (c.width + 7) / 8,
                         c.planeMode, {zeros.data(), zeros.data(), zeros.data()}};
        EXPECT_EQ(distThumbnailFactor(&r), c.factor) << c.width << "x" << c.height;
        EXPECT_EQ(c.width / c.factor, c.thumbWidth);
        EXPECT_EQ(c.height / c.factor, c.thumbHeight);
    }
}

// A 1-bit block starting in the middle of a byte counts its own bits only.
TEST(DocumentObjects, BlockBitsFromTheMiddleOfAByte) {
    // Four rows of 24 pixels; pixel i is bit i % 8 of byte i / 8, from the least significant bit.
    const uint8_t rows[12] = {0xF0, 0x0F, 0xFF, 0x00, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    EXPECT_EQ(distCountBlockBits(rows, 3, 4, 2), 2 + 0);          // pixels 4, 5 of rows 0 and 1
    EXPECT_EQ(distCountBlockBits(rows, 3, 6, 4), 4 + 0 + 4 + 0);  // 6..9 across a byte, rows 0 to 3
    EXPECT_EQ(distCountBlockBits(rows, 3, 12, 2), 0 + 0);         // 12, 13: clear in both rows
    EXPECT_EQ(distCountBlockBits(rows, 3, 15, 2), 1 + 2);         // 15, 16: row 0 only 16; row 1 both
}

namespace {

// A device below the distiller answering the raster query: with the test's raster (in a block of
// the raster's size only), as a page device does (its output interface into a block of one
// address), by taking the code and leaving the block, or not at all.
enum class RasterAnswer { Raster, OutputInterface, Untouched, NotHandled };
struct RasterDevice {
    DistPageRaster raster{};
    RasterAnswer answer = RasterAnswer::Raster;
    int queries = 0;
};
RasterDevice* gRasterDevice = nullptr;

int rasterControl(VmContext*, int code, void* block, size_t size, DeviceNode*) {
    if (code != 0x10503) return VM_NOTHANDLED;
    ++gRasterDevice->queries;
    switch (gRasterDevice->answer) {
    case RasterAnswer::Raster:
        if (!block || size != sizeof(DistPageRaster)) return E_rangecheck;
        *static_cast<DistPageRaster*>(block) = gRasterDevice->raster;
        return 0;
    case RasterAnswer::OutputInterface:
        if (!block || size != sizeof(void*)) return E_rangecheck;
        *static_cast<void**>(block) = gRasterDevice;
        return 0;
    case RasterAnswer::Untouched: return 0;
    case RasterAnswer::NotHandled: break;
    }
    return VM_NOTHANDLED;
}

// The raster device as the whole chain of a graphics state of its own, put in force only while
// a thumbnail is made (the store's job runs without one).
struct RasterChain {
    RasterChain(VmContext* c, RasterDevice* device) : ctx(c) {
        gRasterDevice = device;
        desc.name = "thumbraster";
        desc.flags = DEV_BASE;
        desc.control = rasterControl;
        gs = gsNewRecord(ctx);
        EXPECT_NE(gs, nullptr);
        Enter in(this);
        pushed = devSetBase(ctx, &desc);
        EXPECT_EQ(pushed, 0);
    }
    ~RasterChain() {
        {
            Enter in(this);
            if (pushed == 0) devPop(ctx);
        }
        gsFreeRecord(ctx, gs);
        gRasterDevice = nullptr;
    }
    int makeThumbnail(DistContent* content, DistObject* page, int rotation) {
        Enter in(this);
        return distMakeThumbnail(ctx, content, page, rotation);
    }
    struct Enter {
        explicit Enter(RasterChain* c) : chain(c), saved(c->ctx->gstate) { c->ctx->gstate = c->gs; }
        ~Enter() { chain->ctx->gstate = saved; }
        RasterChain* chain;
        void* saved;
    };
    VmContext* ctx;
    DeviceDescriptor desc{};
    GsState* gs = nullptr;
    int pushed = -1;
};

// A one-page document whose page gets the thumbnail of the chain's raster; answers the file.
std::string writeThumbnailPage(Store& s, RasterChain& chain, int rotation, DistObject** pageOut,
                               DistObject** imageOut) {
    s.state.outputName = gOut;
    s.state.compatLevel = 14;
    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    DistObject* page = s.find("Page1", 0, 0);
    catalog->value = s.eval("<< /Type /Catalog >>");
    EXPECT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Pages"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
    pages->value = s.eval("<< /Type /Pages /Count 1 /Kids [ /Page1 cvx ] >>");
    page->value = s.eval("<< /Type /Page /MediaBox [0 0 100 100] >>");
    EXPECT_EQ(dictPut(s.ctx(), vmDictOf(page->value), s.name("Parent"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
    s.state.pageCount = 1;
    EXPECT_EQ(chain.makeThumbnail(&s.content, page, rotation), 0);
    *pageOut = page;
    *imageOut = s.state.thumbnailList.head ? s.state.thumbnailList.head->record : nullptr;
    for (DistObject* o : {page, pages, catalog}) EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    EXPECT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    return s.fileBytes(gOut);
}

// qpdf's check of the file (no error, no warning) and, for an object, its decoded stream data.
std::string checkAndShow(const std::string& pdf, int object, const std::string& what) {
    const std::string path = "/tmp/distthumb-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    int code = -1;
    std::string out = run("qpdf --check " + path, &code);
    EXPECT_EQ(code, 0) << what << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << what << out;
    if (object > 0) {
        out = run("qpdf --show-object=" + std::to_string(object) + " --filtered-stream-data " + path, &code);
        EXPECT_EQ(code, 0) << what << out;
    }
    std::remove(path.c_str());
    return out;
}

}  // namespace

// Thumbnails of rasters the device chain answers: the factor and size of each, rotation 1
// exchanging /Width and /Height, and every sample the mean of its block counted pixel by pixel
// (blocks of 34 start in the middle of a byte; a byte beyond each row's pixels is set and never
// counted).
TEST(DocumentObjects, ThumbnailsOfTheChainsRaster) {
    const struct {
        int32_t width, height, planeMode, rotation;
        int32_t thumbWidth, thumbHeight;  // as written, after the rotation
        const char* colourSpace;
    } cases[] = {
        {2480, 3508, 0, 0, 72, 103, "/DeviceGray"},
        {500, 400, 0, 1, 50, 62, "/DeviceGray"},
        {500, 400, 3, 0, 20, 16, "/DeviceRGB"},
        {300, 200, 1, 3, 25, 37, "/DeviceRGB"},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " mode " +
                                 std::to_string(c.planeMode) + " rotation " + std::to_string(c.rotation);
        const bool interleaved = c.planeMode == 1;
        const int planes = c.planeMode == 3 ? 3 : 1;
        const int64_t stride = interleaved ? int64_t(c.width) * 4 + 4 : (c.width + 7) / 8 + 1;
        std::vector<std::vector<uint8_t>> data(size_t(planes), std::vector<uint8_t>(size_t(stride * c.height)));
        // Pixel (x, y) of plane p: one bit, or the sample of component p.
        const auto bit = [&](int p, int64_t x, int64_t y) { return int((x * 7 + y * 3 + p) % 5 < 2); };
        const auto sample = [&](int p, int64_t x, int64_t y) { return int((x * 13 + y * 5 + p * 50) % 256); };
        for (int p = 0; p < planes; ++p)
            for (int64_t y = 0; y < c.height; ++y) {
                uint8_t* row = data[size_t(p)].data() + y * stride;
                if (interleaved) {
                    for (int64_t x = 0; x < c.width; ++x) {
                        for (int k = 0; k < 3; ++k) row[x * 4 + k] = uint8_t(sample(k, x, y));
                        row[x * 4 + 3] = 0xFF;
                    }
                } else {
                    for (int64_t x = 0; x < c.width; ++x) row[x / 8] |= uint8_t(bit(p, x, y) << (x % 8));
                    row[stride - 1] = 0xFF;
                }
            }
        Store s;
        RasterDevice device;
        device.raster = DistPageRaster{0, c.width, 0, c.height, stride, c.planeMode, {}};
        for (int p = 0; p < planes; ++p) device.raster.planes[p] = data[size_t(p)].data();
        RasterChain chain(s.ctx(), &device);
        DistObject* page = nullptr;
        DistObject* image = nullptr;
        const std::string pdf = writeThumbnailPage(s, chain, c.rotation, &page, &image);
        EXPECT_EQ(device.queries, 1) << what;
        ASSERT_NE(image, nullptr) << what;
        EXPECT_EQ(distObjectKind(image), uint32_t(DIST_KIND_THUMBNAIL));
        const std::string body = objectText(pdf, image->number);
        for (const std::string& entry : {"/Width " + std::to_string(c.thumbWidth), "/Height " + std::to_string(c.thumbHeight),
                                        std::string("/BitsPerComponent 8"), "/ColorSpace" + std::string(c.colourSpace)})
            EXPECT_NE(body.find(entry), std::string::npos) << what << " " << entry << body;
        EXPECT_NE(objectText(pdf, page->number).find("/Thumb " + std::to_string(image->number) + " 0 R"), std::string::npos)
            << what;
        const std::string samples = checkAndShow(pdf, image->number, what);
        // The reference: each block's mean, pixel by pixel, then turned.
        const int32_t factor = std::max({8, c.planeMode == 3 ? 24 : 8, (c.width + 105) / 106, (c.height + 105) / 106});
        const int32_t tw = c.width / factor, th = c.height / factor;
        const int n = c.planeMode == 0 ? 1 : 3;
        std::vector<uint8_t> means(size_t(tw) * size_t(th) * size_t(n));
        for (int32_t by = 0; by < th; ++by)
            for (int32_t bx = 0; bx < tw; ++bx)
                for (int k = 0; k < n; ++k) {
                    int64_t sum = 0;
                    for (int32_t y = by * factor; y < (by + 1) * factor; ++y)
                        for (int32_t x = bx * factor; x < (bx + 1) * factor; ++x)
                            sum += interleaved ? sample(k, x, y) : bit(k, x, y) * 255;
                    means[(size_t(by) * size_t(tw) + size_t(bx)) * size_t(n) + size_t(k)] =
                        uint8_t(std::min<int64_t>(sum / (int64_t(factor) * factor), 255));
                }
        std::string expected;
        const auto put = [&](int32_t x, int32_t y) {
            for (int k = 0; k < n; ++k) expected += char(means[(size_t(y) * size_t(tw) + size_t(x)) * size_t(n) + size_t(k)]);
        };
        if (c.rotation == 0) {
            for (int32_t y = 0; y < th; ++y)
                for (int32_t x = 0; x < tw; ++x) put(x, y);
        } else if (c.rotation == 1) {
            for (int32_t x = 0; x < tw; ++x)
                for (int32_t y = th - 1; y >= 0; --y) put(x, y);
        } else {
            for (int32_t x = tw - 1; x >= 0; --x)
                for (int32_t y = 0; y < th; ++y) put(x, y);
        }
        EXPECT_TRUE(samples == expected) << what << ": " << samples.size() << " bytes, " << expected.size() << " expected";
    }
}

// A chain without a raster gives no thumbnail and no error: the page device's answer of the same
// code (its output interface, for a block of one address) refuses the raster's block, a device
// that leaves the block gives an empty raster, and a chain that does not take the code gives none.
TEST(DocumentObjects, NoThumbnailWithoutARaster) {
    for (const RasterAnswer answer : {RasterAnswer::OutputInterface, RasterAnswer::Untouched, RasterAnswer::NotHandled}) {
        Store s;
        RasterDevice device;
        device.answer = answer;
        RasterChain chain(s.ctx(), &device);
        DistObject* page = nullptr;
        DistObject* image = nullptr;
        const std::string pdf = writeThumbnailPage(s, chain, 0, &page, &image);
        EXPECT_EQ(device.queries, 1) << int(answer);
        EXPECT_EQ(image, nullptr) << int(answer);
        EXPECT_EQ(pdf.find("/Thumb"), std::string::npos) << int(answer);
        checkAndShow(pdf, 0, "answer " + std::to_string(int(answer)));
    }
}

// Block means, rotation and the image: 8 x 8 blocks of a gray raster, turned a quarter; /Width
// and /Height exchange, the page names its /Thumb, and qpdf reads the file.
TEST(DocumentObjects, ThumbnailImageOfAPage) {
    Store s;
    s.state.outputName = gOut;
    s.state.compatLevel = 14;
    // 24 x 16 one-bit pixels: block (bx, by) has bx * 8 + by * 3 set bits (of 64).
    const int width = 24, height = 16, stride = 3;
    std::vector<uint8_t> plane(size_t(stride) * height, 0);
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 3; ++bx) {
            int want = bx * 8 + by * 3;
            for (int y = 0; y < 8 && want > 0; ++y)
                for (int x = 0; x < 8 && want > 0; ++x, --want) {
                    const int px = bx * 8 + x, py = by * 8 + y;
                    plane[size_t(py) * stride + size_t(px / 8)] |= uint8_t(1 << (px % 8));
                }
        }
    const DistPageRaster raster{0, width, 0, height, stride, 0, {plane.data(), nullptr, nullptr}};
    uint8_t pixels[6];
    int32_t tw = 0, th = 0;
    int colour = -1;
    ASSERT_EQ(distThumbnailDownsample(&raster, 8, pixels, &tw, &th, &colour), 0);
    EXPECT_EQ(tw, 3);
    EXPECT_EQ(th, 2);
    EXPECT_EQ(colour, 0);
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 3; ++bx) EXPECT_EQ(pixels[by * 3 + bx], (bx * 8 + by * 3) * 255 / 64) << bx << by;
    // Too short a stride is refused rather than read past the rows.
    DistPageRaster narrow = raster;
    narrow.stride = 2;
    EXPECT_EQ(distThumbnailDownsample(&narrow, 8, pixels, &tw, &th, &colour), E_rangecheck);

    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    DistObject* page = s.find("Page1", 0, 0);
    catalog->value = s.eval("<< /Type /Catalog >>");
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Pages"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
    pages->value = s.eval("<< /Type /Pages /Count 1 /Kids [ /Page1 cvx ] >>");
    page->value = s.eval("<< /Type /Page /MediaBox [0 0 100 100] >>");
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(page->value), s.name("Parent"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
    s.state.pageCount = 1;
    RasterDevice device;
    device.raster = raster;
    RasterChain chain(s.ctx(), &device);
    ASSERT_EQ(chain.makeThumbnail(&s.content, page, 1), 0);
    ASSERT_NE(s.state.thumbnailList.head, nullptr);
    DistObject* image = s.state.thumbnailList.head->record;
    EXPECT_EQ(distObjectKind(image), uint32_t(DIST_KIND_THUMBNAIL));
    EXPECT_EQ(s.state.thumbnailList.head->page, 1);
    for (DistObject* o : {page, pages, catalog}) ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    ASSERT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    ASSERT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    const std::string pdf = s.fileBytes(gOut);
    const std::string body = objectText(pdf, image->number);
    for (const char* entry : {"/Width 2", "/Height 3", "/BitsPerComponent 8", "/ColorSpace/DeviceGray"})
        EXPECT_NE(body.find(entry), std::string::npos) << entry << body;
    EXPECT_NE(objectText(pdf, page->number).find("/Thumb " + std::to_string(image->number) + " 0 R"), std::string::npos);
    const std::string path = "/tmp/distthumb-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    int code = -1;
    std::string out = run("qpdf --check " + path, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    // A quarter turn: each row is a column read from the bottom up, columns from the left.
    out = run("qpdf --show-object=" + std::to_string(image->number) + " --filtered-stream-data " + path, &code);
    std::remove(path.c_str());
    ASSERT_EQ(out.size(), 6u) << out << body;
    const uint8_t expected[6] = {pixels[3], pixels[0], pixels[4], pixels[1], pixels[5], pixels[2]};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(uint8_t(out[size_t(i)]), expected[i]) << i;
}

// The job's catalog and page-tree root: found by their names, and a one-page file built on
// them (the catalog naming /Pages by its registered name) is one qpdf accepts.
TEST(DocumentObjects, NewCatalogAndPageTreeRoot) {
    Store s;
    ASSERT_EQ(distNewCatalog(s.ctx(), &s.state), 0);
    DistObject* catalog = s.state.catalog;
    DistObject* root = s.state.pageRoot;
    ASSERT_TRUE(catalog && root);
    EXPECT_NE(catalog, root);
    EXPECT_EQ(distObjectKind(catalog), uint32_t(DIST_KIND_CATALOG));
    EXPECT_EQ(distObjectKind(root), uint32_t(DIST_KIND_PAGE_ROOT));
    ASSERT_TRUE(vmIsType(catalog->value, VT_DICT));
    EXPECT_EQ(vmDictOf(catalog->value)->storage->count, 0u);
    EXPECT_EQ(root->value, VmValue(VM_NULL));  // no value until the page tree is built
    EXPECT_EQ(s.find("Catalog"), catalog);
    EXPECT_EQ(s.find("Pages"), root);
    EXPECT_EQ(distObjectRefName(s.ctx(), &s.state, root), s.name("Pages", true));
    EXPECT_EQ(s.find("Pages", 1), nullptr);  // global, not in a pdfmark scope

    s.state.outputName = gOut;
    s.state.compatLevel = 14;
    DistObject* page = s.find("Page1", 0, 0);
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Type"), s.name("Catalog")), 0);
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Pages"), distObjectRefName(s.ctx(), &s.state, root)), 0);
    root->value = s.eval("<< /Type /Pages /Count 1 /Kids [ /Page1 cvx ] >>");
    page->value = s.eval("<< /Type /Page /MediaBox [0 0 100 100] /Parent /Pages cvx >>");
    for (DistObject* o : {page, root, catalog}) ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    ASSERT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    ASSERT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    const std::string pdf = s.fileBytes(gOut);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Root (\\d+) 0 R"))) << pdf;
    EXPECT_EQ(std::stoi(m[1]), catalog->number);
    EXPECT_NE(objectText(pdf, catalog->number).find("/Pages " + std::to_string(root->number) + " 0 R"),
              std::string::npos)
        << pdf;
    const std::string path = "/tmp/distcat-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    int code = -1;
    const std::string out = run("qpdf --check " + path, &code);
    EXPECT_EQ(code, 0) << out << pdf;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    std::remove(path.c_str());
}

// TarvikDict of systemdict: the dictionary, undefined when missing, typecheck otherwise.
TEST(DocumentObjects, TarvikDictFromSystemdict) {
    Store s;
    const VmValue key = s.name("TarvikDict");
    VmDict* sys = s.ctx()->g->systemdict;
    ASSERT_NE(sys, nullptr);
    VmDict* out = reinterpret_cast<VmDict*>(1);
    dictUndef(s.ctx(), sys, key);
    EXPECT_EQ(distTarvikDict(s.ctx(), &out), E_undefined);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(dictPut(s.ctx(), sys, key, vmInt(3)), 0);
    EXPECT_EQ(distTarvikDict(s.ctx(), &out), E_typecheck);
    const VmValue d = s.eval("currentglobal true setglobal 4 dict exch setglobal");
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    ASSERT_EQ(dictPut(s.ctx(), sys, key, d), 0);
    EXPECT_EQ(distTarvikDict(s.ctx(), &out), 0);
    EXPECT_EQ(out, vmDictOf(d));
    // Its users read the same dictionary: one of the job's own on the dictionary stack is not it.
    const VmValue colours = s.eval("currentglobal true setglobal << /Spot [0 0 0 1] >> exch setglobal");
    ASSERT_EQ(dictPut(s.ctx(), vmDictOf(d), s.name("CustomColours"), colours), 0);
    EXPECT_EQ(distCustomColours(s.ctx()), colours);
    dictUndef(s.ctx(), sys, key);
    s.eval("userdict /TarvikDict << /CustomColours << /Spot [1 0 0 0] >> >> put 0");
    EXPECT_EQ(distCustomColours(s.ctx()), VM_EMPTY);
    s.eval("userdict /TarvikDict undef 0");
}

// An object stream's arrays are trimmed to its members only when under three quarters are
// used, and keep every member, number and offset.
TEST(DocumentObjects, ShrinkObjectStreamBelowThreeQuarters) {
    struct Case {
        uint8_t count;
        uint8_t capacity;  // after the shrink
    };
    const Case cases[] = {{149, 149}, {150, 200}, {1, 1}, {0, 200}, {200, 200}};
    for (const Case& c : cases) {
        Store s;
        s.state.compatLevel = 15;
        DistObject* stm = nullptr;
        ASSERT_EQ(distNewObjectStream(s.ctx(), &s.state, &stm), 0);
        DistObjStm* o = stm->objstm;
        ASSERT_EQ(o->capacity, 200);
        for (uint8_t i = 0; i < c.count; ++i) {
            o->members[i] = reinterpret_cast<DistObject*>(uintptr_t(0x1000 + i * 8));
            o->numbers[i] = 7 + i;
            o->offsets[i] = int64_t(i) * 1000000007LL;
        }
        o->count = c.count;
        distShrinkObjectStream(s.ctx(), stm);
        EXPECT_EQ(o->capacity, c.capacity) << int(c.count);
        EXPECT_EQ(o->count, c.count);
        for (uint8_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(o->members[i], reinterpret_cast<DistObject*>(uintptr_t(0x1000 + i * 8)));
            EXPECT_EQ(o->numbers[i], 7 + i);
            EXPECT_EQ(o->offsets[i], int64_t(i) * 1000000007LL);
        }
        o->count = 0;
    }
}
