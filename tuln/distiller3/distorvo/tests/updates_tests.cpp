// The incremental-update registry and requests over a job numbered by the
// SDK storage: key order and first records, places, the cross-reference
// form, changed objects, the catalog's metadata and the page tree.
#include <cstdio>

#include "gluejob.h"
#include "pdfcheck.h"

using namespace gluetest;

namespace {

class Update : public GlueJob {
public:
    explicit Update(int32_t level = 17, bool compress = false) : GlueJob(level, compress) {
        EXPECT_EQ(distPrepMetadata(ctx(), dist), 0);
        state.jobFlags |= DIST_JOB_SDK_NUMBERING;
        state.sdk = distSdkUpdateServices();
        storage->pushIdPair(100, 0);
        if (state.file && !state.file->content) state.file->content = dist;
    }
    ~Update() {
        state.jobFlags &= ~DIST_JOB_SDK_NUMBERING;
        state.sdk = nullptr;
        distPageMapFree(ctx(), &state);
        distSdkJobRelease(ctx());
        maps = nullptr;
    }
    void facts(int32_t root, int64_t previous, bool stream) {
        KPL::CPDFMetadataStorage::FileFacts f;
        f.root = KPL::dynamicCast<IPDFReference>(ref(root));
        f.crossReferenceHigh = uint32_t(uint64_t(previous) >> 32);
        f.crossReferenceLow = uint32_t(previous);
        f.crossReferenceStream = stream;
        storage->setFileFacts(f);
    }
    std::vector<std::pair<int32_t, int64_t>> listed() {
        const DistUpdateEntry* entries = nullptr;
        int32_t count = 0;
        EXPECT_EQ(distUpdatesList(ctx(), &entries, &count), 0);
        std::vector<std::pair<int32_t, int64_t>> out;
        for (int32_t i = 0; i < count; ++i) out.push_back({entries[i].number, entries[i].offset});
        return out;
    }
};

TEST(DistUpdates, TheRegistryKeepsKeyOrderFirstRecordsAndPlaces) {
    Update t;
    DistObject* a = distNewObject(t.ctx(), &t.state);  // fresh numbers, registered
    DistObject* b = distNewObject(t.ctx(), &t.state);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->number, 100);
    EXPECT_EQ(b->number, 101);
    DistObject second{};
    second.number = 100;
    EXPECT_EQ(distUpdatesAdd(t.ctx(), &second), 0);
    const DistUpdateEntry* entries = nullptr;
    int32_t count = 0;
    ASSERT_EQ(distUpdatesList(t.ctx(), &entries, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(entries[0].object, a);
    EXPECT_EQ(distUpdatesSetOffset(t.ctx(), 101, 0, 4321, nullptr), 0);
    EXPECT_EQ(distUpdatesSetOffset(t.ctx(), 102, 0, 1, nullptr), E_undefined);
    DistObject low{};
    low.number = 7;
    distUpdatesAdd(t.ctx(), &low);
    EXPECT_EQ(t.listed(), (std::vector<std::pair<int32_t, int64_t>>{{7, 0}, {100, 0}, {101, 4321}}));
    distUpdatesRemove(t.ctx(), &low);
    EXPECT_EQ(t.listed().size(), 2u);
    // Written objects record their places through the services.
    ASSERT_EQ(distWriteObject(t.ctx(), t.dist, a), 0);
    ASSERT_EQ(distWriteObject(t.ctx(), t.dist, b), 0);
    const auto places = t.listed();
    EXPECT_NE(places[1].second, 4321);
    EXPECT_GT(places[1].second, places[0].second);
}

TEST(DistUpdates, TheCrossReferenceFormFollowsTheBaseFile) {
    struct Case {
        const char* what;
        int32_t level;
        bool stream;
        int32_t compressObjects;
        int32_t levelAfter;
    } cases[] = {
        {"table at 1.7", 17, false, 0, 17},
        {"stream at 1.4", 14, true, 2, 15},
        {"stream at 1.7", 17, true, 2, 17},
    };
    for (const Case& c : cases) {
        Update t(c.level);
        t.facts(1, 12345, c.stream);
        ASSERT_EQ(distIncrementalUpdate(t.ctx(), t.dist), 0) << c.what;
        EXPECT_EQ(t.state.compressObjects, c.compressObjects) << c.what;
        EXPECT_EQ(t.state.compatLevel, c.levelAfter) << c.what;
        EXPECT_EQ(t.state.latched.latched, 0) << c.what;
    }
}

TEST(DistUpdates, ChangedObjectsKeepTheirNumbersAndAreWrittenOnce) {
    Update t(17, true);
    t.facts(1, 500, false);
    const std::string xml = "<x:xmpmeta>changed</x:xmpmeta>";
    t.put(1, t.dict({{"Type", t.name("Catalog")}, {"Pages", GlueJob::ref(3)}, {"Metadata", GlueJob::ref(9)}}));
    t.storage->setCatalog(KPL::dynamicCast<IPDFDictionary>(
        t.storage->lookupIndirectObject(KPL::dynamicCast<IPDFReference>(GlueJob::ref(1)))));
    t.put(7, t.dict({{"Type", t.name("Annot")}, {"Next", GlueJob::ref(8)}}));
    t.put(8, t.dict({{"Type", t.name("Annot")}}));
    t.put(9, t.stream(t.bytes(xml), {{"Type", t.name("Metadata")}}));
    t.storage->getBaseFileObjects()[PDFReferenceId{8, 0}] = t.dict({});
    for (int32_t n : {7, 8, 9}) t.storage->markModified(KPL::dynamicCast<IPDFReference>(GlueJob::ref(n)));
    // Object 8 was converted during the pages already.
    DistObject* early = distNewObject(t.ctx(), &t.state);
    ASSERT_NE(early, nullptr);
    t.maps->setObject(PDFReferenceId{8, 0}, early);
    ASSERT_EQ(distIncrementalUpdate(t.ctx(), t.dist), 0);
    const std::string out = t.output();
    EXPECT_NE(t.object(7).find("/Next " + std::to_string(early->number) + " 0 R"), std::string::npos) << t.object(7);
    EXPECT_EQ(painttest::Paint::count(out, "\n8 0 obj"), 0u);
    const std::string metadata = t.object(9);
    EXPECT_NE(metadata.find(xml), std::string::npos) << metadata;
    EXPECT_EQ(metadata.find("/Filter"), std::string::npos) << metadata;
    EXPECT_FALSE(t.state.jobFlags & DIST_JOB_BEGUN);
    EXPECT_TRUE(t.state.jobFlags & DIST_JOB_SDK_NUMBERING);
}

TEST(DistUpdates, ExtraPagesTakeFreshNumbersUnderTheBasePagesNumber) {
    Update t;
    t.facts(1, 500, false);
    t.storage->setCatalog(t.dict({{"Type", t.name("Catalog")}, {"Pages", GlueJob::ref(3)}}));
    KPL::CPDFMetadataStorage::PageEntry entry;
    entry.pageReference = GlueJob::ref(5);
    entry.pageDictionary = t.dict({{"Type", t.name("Page")}, {"Dur", pdftest::I(2)}});
    t.storage->registerPage(1, PDFReferenceId{5, 0}, entry);
    t.storage->resizePageList(2);
    ASSERT_EQ(distUpdatePageTree(t.ctx(), t.dist), 0);
    const std::string tree = t.object(3);
    EXPECT_NE(tree.find("/Kids[5 0 R 100 0 R]"), std::string::npos) << tree;
    EXPECT_NE(tree.find("/Count 2"), std::string::npos) << tree;
    const auto listed = t.listed();
    std::vector<int32_t> numbers;
    for (const auto& [n, offset] : listed) numbers.push_back(n);
    EXPECT_EQ(numbers, (std::vector<int32_t>{3, 5, 100}));
}

TEST(DistUpdates, PageInfoNeedsTheCurrentPageReference) {
    Update t;
    EXPECT_EQ(distSetPageInfo(t.ctx(), t.dist), E_undefined);
    t.storage->setCurrentOutputPage(PDFReferenceId{5, 0});
    t.state.pageCount = 1;
    ASSERT_EQ(distSetPageInfo(t.ctx(), t.dist), 0);
    const DistPageMapEntry* entry = distPageMapFind(t.dist, 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->number, 5);
}

}  // namespace

namespace {

// A base file of one page with one annotation, its objects and its cross-reference table.
struct BaseFile {
    std::string bytes;
    int64_t xref = 0;
};
BaseFile makeBase() {
    const char* objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] /Contents 5 0 R >>",
        "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /C [1 0 0] >>",
        "<< /Length 26 >>\nstream\n0 0 1 rg 20 20 90 90 re f\nendstream",
        "<< /Producer (base) >>",
    };
    BaseFile b;
    b.bytes = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 6; ++i) {
        offsets.push_back(b.bytes.size());
        b.bytes += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    b.xref = int64_t(b.bytes.size());
    b.bytes += "xref\n0 7\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        b.bytes += line;
    }
    b.bytes += "trailer\n<< /Size 7 /Root 1 0 R /Info 6 0 R >>\nstartxref\n" + std::to_string(b.xref) + "\n%%EOF\n";
    return b;
}

TEST(DistUpdates, AnUpdateOfABaseFilePassesTheCheckersAndListsOnlyItsObjects) {
    Update t(14);
    const BaseFile base = makeBase();
    KPL::CPDFMetadataStorage::FileFacts f;
    f.root = KPL::dynamicCast<IPDFReference>(GlueJob::ref(1));
    f.info = KPL::dynamicCast<IPDFReference>(GlueJob::ref(6));
    f.crossReferenceLow = uint32_t(base.xref);
    t.storage->setFileFacts(f);
    // What the base file holds, as the storage keeps it.
    auto catalog = t.dict({{"Type", t.name("Catalog")}, {"Pages", GlueJob::ref(2)}});
    auto page = t.dict({{"Type", t.name("Page")},
                        {"MediaBox", pdftest::arrayOf({pdftest::I(0), pdftest::I(0), pdftest::I(200), pdftest::I(200)})},
                        {"Annots", pdftest::arrayOf({GlueJob::ref(4)})},
                        {"Contents", GlueJob::ref(5)}});
    auto content = t.stream(t.bytes("0 0 1 rg 20 20 90 90 re f"), {});
    const std::pair<int32_t, Obj> objects[] = {{1, catalog}, {3, page}, {5, content},
                                               {6, t.dict({{"Producer", pdftest::S("base")}})}};
    for (const auto& [n, o] : objects) {
        t.put(n, o);
        t.storage->getBaseFileObjects()[PDFReferenceId{n, 0}] = o;
    }
    t.storage->getBaseFileObjects()[PDFReferenceId{2, 0}] = t.dict({});
    t.storage->getBaseFileObjects()[PDFReferenceId{4, 0}] = t.dict({});
    t.storage->setCatalog(catalog);
    KPL::CPDFMetadataStorage::PageEntry entry;
    entry.pageReference = GlueJob::ref(3);
    entry.pageDictionary = page;
    t.storage->registerPage(1, PDFReferenceId{3, 0}, entry);
    // The changes: the annotation, a catalog entry and the Info dictionary.
    t.put(4, t.dict({{"Type", t.name("Annot")}, {"Subtype", t.name("Square")},
                     {"Rect", pdftest::arrayOf({pdftest::I(10), pdftest::I(10), pdftest::I(90), pdftest::I(90)})},
                     {"C", pdftest::arrayOf({pdftest::I(0), pdftest::I(1), pdftest::I(0)})}}));
    t.storage->markModified(KPL::dynamicCast<IPDFReference>(GlueJob::ref(4)));
    t.storage->setCatalogEntry("PageMode", t.name("UseNone"));
    t.storage->setInfoDictionary(t.dict({{"Producer", pdftest::S("update")}}));
    t.storage->setInfoModified();
    t.storage->pushIdPair(7, 0);
    // The job: the base file's bytes, then the update.
    ASSERT_EQ(fileWriteBytes(t.ctx(), t.state.outputFile, reinterpret_cast<const uint8_t*>(base.bytes.data()),
                             int32_t(base.bytes.size())),
              0);
    t.storage->setCurrentOutputPage(PDFReferenceId{3, 0});
    t.state.pageCount = 1;
    ASSERT_EQ(distSetPageInfo(t.ctx(), t.dist), 0);
    ASSERT_EQ(distIncrementalUpdate(t.ctx(), t.dist), 0);
    ASSERT_EQ(distWriteUpdateXref(t.ctx(), t.dist), 0);
    const std::string out = t.output();
    ASSERT_EQ(out.compare(0, base.bytes.size(), base.bytes), 0);
    EXPECT_NE(out.find("/Prev " + std::to_string(base.xref)), std::string::npos);
    const std::string path = testing::TempDir() + "distorvo-update.pdf";
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(out.data(), 1, out.size(), file);
        std::fclose(file);
    }
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log << out.substr(base.bytes.size());
    // Only the changed objects and the tree are in the update's section.
    ASSERT_EQ(disttest::runTool("qpdf --show-xref " + path, &log), 0) << log;
    std::string listed;
    for (int32_t n : {1, 2, 3, 4, 6})
        if (log.find(std::to_string(n) + "/0: uncompressed; offset = ") != std::string::npos) listed += std::to_string(n);
    EXPECT_EQ(listed, "12346") << log;
    const std::string section = out.substr(base.bytes.size());
    EXPECT_EQ(section.find("\n5 0 obj"), std::string::npos) << section;
    EXPECT_NE(section.find("UseNone"), std::string::npos) << section;
    EXPECT_NE(section.find("(update)"), std::string::npos) << section;
    EXPECT_EQ(disttest::runTool("pdftoppm -r 18 -png " + path + " " + testing::TempDir() + "distorvo-update", &log), 0)
        << log;
    std::remove(path.c_str());
    std::remove((testing::TempDir() + "distorvo-update-1.png").c_str());
}

}  // namespace

// The end of an update: its section and trailer from the registry, Size the
// first number never handed out (not the end of the number space: readers
// warn of a Size of 2147483647); without the registry nothing would point
// back at the base file, so the end is refused.
TEST(DistUpdates, TheEndOfAnUpdateNeedsItsRegistry) {
    Update t;
    t.facts(1, 10, false);
    t.storage->pushIdPair(56, INT32_MAX - 56);
    int32_t size = 0;
    ASSERT_EQ(distUpdateSize(t.ctx(), &size), 0);
    EXPECT_EQ(size, 56);
    ASSERT_EQ(distFinishUpdate(t.ctx(), t.dist), 0);
    const std::string out = t.output();
    EXPECT_NE(out.find("xref\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/Size 56\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/Prev 10\n"), std::string::npos) << out;
    distUpdatesRelease(t.ctx());
    EXPECT_EQ(distFinishUpdate(t.ctx(), t.dist), E_undefined);
}
