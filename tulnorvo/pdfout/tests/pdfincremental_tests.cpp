// Incremental updates of a source PDF against the recording job: when the
// writer updates the source file and when it writes a whole new one, the
// copied file and its newline, the pages it passes over and the catalog's
// version.
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "assembly.h"
#include "doc.h"
#include "domgroup.h"
#include "page.h"
#include "pdfmetadatastorage.h"
#include "pdfoutput.h"
#include "pdfoutputtestjob.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using KPL::test::errorCodeOf;

// Keeps every byte written to it.
class CBytesStream : public KPL::IOutputStream {
public:
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override { opened = true; }
    void close() override { opened = false; }
    bool isOpen() const override { return opened; }
    int64_t getPos() const override { return int64_t(bytes.size()); }
    int32_t write(const void* buffer, uint32_t length) override {
        if (failWrites) return 0;
        bytes.append(static_cast<const char*>(buffer), length);
        return int32_t(length);
    }
    void flush() override {}
    bool opened = false;
    bool failWrites = false;
    std::string bytes;
};

std::string suitePath(const char* name) { return std::string(ORVO_TESTFILES "/pdf-suite/") + name; }

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string nameText(const KPL::shared_ptr<IPDFObject>& object) {
    auto name = KPL::dynamicCast<IPDFName>(object);
    return name ? std::string(std::string_view(name->getStringRef())) : std::string("(none)");
}

class PDFIncrementalTest : public RootTest {
protected:
    KPL::shared_ptr<IDocumentAssembly> openSuite(const char* name) {
        KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)->open(suitePath(name));
        EXPECT_TRUE(assembly) << name;
        return assembly;
    }
    // Writes the assembly incrementally (with whatever else the callback
    // sets); true when the writer chose the update.
    bool write(const KPL::shared_ptr<IDocumentAssembly>& assembly,
               const std::function<void(CPDFOutput&)>& setUp = [](CPDFOutput&) {}) {
        KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
        out->setIncrementalOutput(true);
        setUp(*out);
        jobs.log->calls.clear();
        jobs.log->pages.clear();
        stream = KPL::makeObject<CBytesStream>();
        out->writeAssembly(assembly, stream);
        EXPECT_EQ(jobs.log->record.incrementalUpdate, jobs.log->incremental);
        return jobs.log->record.incrementalUpdate;
    }
    KPL::shared_ptr<IPage> loosePage() {
        KPL::shared_ptr<IPage> page = IPage::create(root);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
        content->setWidth(816);
        content->setHeight(1056);
        content->appendChild(KPL::IDOMGroup::create(f(), {}, nullptr));
        dynamic_cast<CPage*>(page.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, 612, 792};
        return page;
    }

    CRecordingJobs jobs;
    KPL::shared_ptr<CBytesStream> stream;
};

TEST_F(PDFIncrementalTest, TheOutputStartsWithTheSourceFileAndOneNewline) {
    const std::string source = fileBytes(suitePath("std14-helvetica-symbol.pdf"));
    ASSERT_FALSE(source.empty());
    ASSERT_TRUE(write(openSuite("std14-helvetica-symbol.pdf")));
    ASSERT_EQ(stream->bytes, source + "\n");
    EXPECT_EQ(jobs.log->calls.front(), "begin");
    EXPECT_EQ(jobs.log->calls.back(), "end");
    // Its unedited page is in the copied file already.
    EXPECT_TRUE(jobs.log->pages.empty());
    EXPECT_TRUE(jobs.log->record.docInfoPdfmark.empty());
}

// The storage the job gets holds every object of the source, compressed
// members too, so that the update refers to them by number; nothing past them.
TEST_F(PDFIncrementalTest, TheStorageHoldsTheSourcesObjects) {
    const struct {
        const char* name;
        size_t objects;
        int32_t root;
    } cases[] = {{"incremental-quartz.pdf", 55, 55}, {"type1-text-objstm.pdf", 35, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write(openSuite(c.name)));
        ASSERT_TRUE(jobs.log->written);
        const KPL::CPDFMetadataStorage::BaseFileObjects& table = jobs.log->written->getBaseFileObjects();
        EXPECT_EQ(table.size(), c.objects);
        EXPECT_EQ(table.count(PDFReferenceId{1, 0}), 1u);
        EXPECT_EQ(table.count(PDFReferenceId{int32_t(c.objects) + 1, 0}), 0u);
        for (const auto& [id, object] : table) EXPECT_TRUE(object) << id.objectNumber;
        if (c.root) {
            auto catalog = KPL::dynamicCast<IPDFDictionary>(table.at(PDFReferenceId{c.root, 0}));
            ASSERT_TRUE(catalog);
            EXPECT_EQ(nameText(catalog->get("Type")), "Catalog");
        }
    }
}

TEST_F(PDFIncrementalTest, ALowerSourceVersionIsRaisedInTheCatalog) {
    // The file says 1.2: written as 1.7, its catalog gets the output's version.
    ASSERT_TRUE(write(openSuite("std14-helvetica-symbol.pdf")));
    ASSERT_TRUE(jobs.log->written);
    KPL::shared_ptr<IPDFDictionary> catalog = jobs.log->written->getCatalog();
    ASSERT_TRUE(catalog);
    EXPECT_EQ(nameText(catalog->get("Version")), "1.7");
    EXPECT_FALSE(catalog->get("Extensions"));
    // Written as 2.0 it says 2.0.
    ASSERT_TRUE(write(openSuite("std14-helvetica-symbol.pdf"), [](CPDFOutput& o) { o.setVersion(kPDF20); }));
    EXPECT_EQ(nameText(jobs.log->written->getCatalog()->get("Version")), "2.0");
}

TEST_F(PDFIncrementalTest, AHigherSourceVersionGivesAWholeFile) {
    // The file is 1.6; written as 1.4 it is a new file, begun by the job alone.
    EXPECT_FALSE(write(openSuite("truetype-text-libreoffice.pdf"), [](CPDFOutput& o) { o.setVersion(kPDF14); }));
    EXPECT_TRUE(stream->bytes.empty());
    EXPECT_FALSE(jobs.log->pages.empty());
    EXPECT_FALSE(jobs.log->record.docInfoPdfmark.empty());
    // The same file as 1.7 is updated.
    EXPECT_TRUE(write(openSuite("truetype-text-libreoffice.pdf")));
}

TEST_F(PDFIncrementalTest, WhatGivesAWholeFile) {
    struct Case {
        const char* what;
        std::function<void(CPDFOutput&)> setUp;
    };
    const Case cases[] = {
        {"PDF/A-2b", [](CPDFOutput& o) { o.setVersion(kPDFA2b); }},
        {"PDF/UA", [](CPDFOutput& o) { o.setVersion(kPDFUA); }},
        {"PDF/X-4", [](CPDFOutput& o) { o.setVersion(kPDFX4); }},
        {"encryption", [](CPDFOutput& o) { o.setEncryption(128, 0, true, "owner", "user"); }},
        {"linearize", [](CPDFOutput& o) { o.setLinearize(true); }},
        {"incremental output off", [](CPDFOutput& o) { o.setIncrementalOutput(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(write(openSuite("std14-helvetica-symbol.pdf"), c.setUp));
        EXPECT_EQ(stream->bytes.find("%PDF"), std::string::npos);
        EXPECT_EQ(jobs.log->pages.size(), 1u);
    }
}

TEST_F(PDFIncrementalTest, AssembliesThatAreNoSingleSourceFileGiveAWholeFile) {
    // Two documents of the same file.
    KPL::shared_ptr<IDocumentAssembly> two = openSuite("std14-helvetica-symbol.pdf");
    two->appendDocument(openSuite("std14-helvetica-symbol.pdf")->getDocument(0));
    EXPECT_FALSE(write(two));
    EXPECT_EQ(jobs.log->pages.size(), 2u);
    // An assembly made of the file's document has no source of its own.
    KPL::shared_ptr<CDocAssembly> made = KPL::makeObject<CDocAssembly>();
    made->initFromDocuments(root, nullptr, nullptr, {openSuite("std14-helvetica-symbol.pdf")->getDocument(0)}, nullptr,
                            nullptr);
    EXPECT_FALSE(write(made));
    EXPECT_TRUE(stream->bytes.empty());
}

TEST_F(PDFIncrementalTest, PagesWrittenOneByOneAreAWholeFile) {
    KPL::shared_ptr<IDocumentAssembly> assembly = openSuite("std14-helvetica-symbol.pdf");
    KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
    out->setIncrementalOutput(true);
    stream = KPL::makeObject<CBytesStream>();
    KPL::shared_ptr<IOutputWriter> writer = out->openWriter(assembly, stream);
    writer->beginDocument(assembly->getDocument(0));
    writer->writePage(assembly->getDocument(0)->getPage(0));
    writer->endDocument();
    writer->finish();
    EXPECT_FALSE(jobs.log->record.incrementalUpdate);
    EXPECT_FALSE(jobs.log->incremental);
    EXPECT_TRUE(stream->bytes.empty());
    EXPECT_EQ(jobs.log->pages.size(), 1u);
}

TEST_F(PDFIncrementalTest, EditedPagesAndPagesOfOtherSourcesAreWritten) {
    KPL::shared_ptr<IDocumentAssembly> assembly = openSuite("truetype-text-libreoffice.pdf");
    KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
    const uint32_t pages = document->getNumPages();
    ASSERT_GE(pages, 2u);
    document->getPage(1)->edit();
    document->appendPage(loosePage(), nullptr);
    ASSERT_TRUE(write(assembly));
    // The edited page and the added one; the others stay as the file has them.
    ASSERT_EQ(jobs.log->pages.size(), 2u);
    EXPECT_EQ(jobs.log->pages[1]->getWidth(), 816.0);
    // Every page still has its place in the catalog table.
    EXPECT_EQ(jobs.log->written->getCurrentPageNumber(), int32_t(pages + 1));
}

TEST_F(PDFIncrementalTest, CompressedObjectsFollowTheSourceFile) {
    // A cross-reference stream: the update may use object streams; a table: not.
    ASSERT_TRUE(write(openSuite("type1-text-objstm.pdf")));
    EXPECT_TRUE(jobs.log->record.compressObjects);
    ASSERT_TRUE(write(openSuite("std14-helvetica-symbol.pdf")));
    EXPECT_FALSE(jobs.log->record.compressObjects);
}

TEST_F(PDFIncrementalTest, AFailedNewlineIsError11) {
    KPL::shared_ptr<IDocumentAssembly> assembly = openSuite("std14-helvetica-symbol.pdf");
    KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
    out->setIncrementalOutput(true);
    stream = KPL::makeObject<CBytesStream>();
    stream->failWrites = true;
    jobs.log->calls.clear();
    EXPECT_EQ(errorCodeOf([&] { out->writeAssembly(assembly, stream); }), KPL::KPL_ERR_IO);
    EXPECT_TRUE(jobs.log->calls.empty());
}

TEST_F(PDFIncrementalTest, PageAndCatalogQueriesRefuseWhatIsNotTheSdks) {
    KPL::shared_ptr<CPDFOutputWriter> writer = KPL::makeObject<CPDFOutputWriter>();
    // Outside incremental mode every page is written.
    EXPECT_TRUE(writer->pageNeedsWriting(loosePage()));
    EXPECT_EQ(errorCodeOf([&] { writer->raiseCatalogVersion(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // No document information yet.
    EXPECT_EQ(errorCodeOf([&] { writer->raiseCatalogVersion(IDocumentLevelMetadata::create(root)); }),
              KPL::KPL_ERR_UNDEFINED);
    CPDFOutputOptions options;
    EXPECT_EQ(errorCodeOf([&] { writer->setUpIncrementalUpdate(options); }), KPL::KPL_ERR_UNDEFINED);
}

}  // namespace
}  // namespace TulnOrvo::test
