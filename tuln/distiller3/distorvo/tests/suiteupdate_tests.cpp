// Updates of real base files: the suite's incrementally updated files and a
// generated one, read through the PDF input into the storage, each written
// as an update with a new annotation and its new appearance form on the
// first page, a changed catalog entry and a changed Info, and checked by
// qpdf and pdftoppm.
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "domcatalog.h"
#include "formglue.h"
#include "graphics.h"
#include "pdfcheck.h"
#include "pdfin.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"

using namespace gluetest;

namespace {

// What readBase learns about a base file, kept together with the source it was read from. The test
// copies these facts into the storage and later measures the finished update against them.
struct Base {
    std::string bytes;
    int64_t xref = 0;      // the last cross-reference section
    bool xrefStream = false;
    // The trailer's Size, one more than the highest object number. Numbers from here on count as
    // new in the update.
    int32_t size = 0;
    shared_ptr<IPDFReference> root, info;
    std::map<int32_t, Obj> objects;  // every object by number
    std::vector<std::pair<PDFReferenceId, shared_ptr<IPDFDictionary>>> pages;
    shared_ptr<TulnOrvo::CPDFSource> source;
};

// Binary mode keeps the bytes as they are, since the cross-reference offsets count them. A file
// that cannot be opened gives an empty string, which the test refuses before it reads further.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The base file as the PDF input reads it.
bool readBase(const std::string& bytes, Base& b) {
    // Function statics are set up once, in the order they stand, so the registration has run
    // before the instance is created. The cases run in one process share both.
    static bool ready = [] {
        gsRegister();
        return true;
    }();
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    static shared_ptr<KPL::CTulnInstance> instance = KPL::CTulnInstance::create(shared_ptr<KPL::ISession>(root));
    if (!ready || !instance) return false;
    b.bytes = bytes;
    // Each incremental update ends with its own startxref, so the search goes from the end to find
    // the newest. The 9 skips the word itself, and atoll passes over the line break before the
    // number.
    const size_t at = bytes.rfind("startxref");
    if (at == std::string::npos) return false;
    b.xref = std::atoll(bytes.c_str() + at + 9);
    // A cross-reference table starts with the word xref at that offset. Anything else there is
    // taken for a cross-reference stream.
    b.xrefStream = bytes.compare(size_t(b.xref), 4, "xref") != 0;
    b.source = KPL::makeObject<TulnOrvo::CPDFSource>();
    b.source->init(root, nullptr, TulnOrvo::CPDFInputSettings{});
    b.source->open(KPL::IInputStream::createFromMemory(root.get(), b.bytes.data(), int32_t(b.bytes.size()), true, false));
    auto trailer = KPL::dynamicCast<IPDFDictionary>(b.source->getTrailer());
    if (!trailer) return false;
    b.root = KPL::dynamicCast<IPDFReference>(trailer->get("Root"));
    b.info = KPL::dynamicCast<IPDFReference>(trailer->get("Info"));
    auto size = KPL::dynamicCast<TulnOrvo::IPDFInteger>(trailer->get("Size"));
    // Info may be missing, Root may not. The bounds on Size make sure there is at least object 1
    // to read and keep a damaged trailer from starting a huge loop.
    if (!b.root || !size || size->getValue() < 2 || size->getValue() > 100000) return false;
    b.size = size->getValue();
    // Number 0 is left out because it heads the list of free objects. Objects are asked for with
    // generation 0 only, and numbers that give nothing get no entry.
    for (int32_t n = 1; n < b.size; ++n)
        if (Obj o = b.source->getPDFObject(IPDFReference::create(PDFReferenceId{n, 0}))) b.objects[n] = o;
    shared_ptr<KPL::IDOMCatalog> catalog = b.source->getCatalog();
    for (uint32_t p = 0; catalog && b.source->pageExists(0, p); ++p) {
        KPL::KPLSysString name;
        int32_t n = -1, g = -1;
        // The page's object number is read out of its name: KPLDOMid_12_0 stands for object 12,
        // generation 0. The copy into a std::string gives sscanf the terminating zero it needs.
        if (!catalog->getName(b.source->getPageId(0, p), name) ||
            std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &n, &g) != 2)
            return false;
        auto page = KPL::dynamicCast<IPDFDictionary>(b.objects[n]);
        if (!page) return false;
        // The page is the same dictionary object as the one in the object map, so a later change
        // to it is seen through both.
        b.pages.push_back({PDFReferenceId{n, g}, page});
    }
    // A missing catalog skips the loop above, so it ends here as a failure too.
    return !b.pages.empty();
}

// A base file of two pages with a table, an annotation on the first.
std::string generatedBase() {
    // The entry at index i becomes object i + 1, and the references inside the texts rely on that
    // order. Both pages use content stream 4, and the annotation is object 7.
    const char* objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> /Annots [7 0 R] >>",
        "<< /Length 26 >>\nstream\n0 0 1 rg 20 20 90 90 re f\nendstream",
        "<< /Producer (base) >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R >>",
        "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /C [1 0 0] >>",
    };
    std::string s = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 7; ++i) {
        // The offset is taken before the object is appended, so it points at the object's number.
        // The first is 9, the length of the header line.
        offsets.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = s.size();
    s += "xref\n0 8\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        // A table entry has to be exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter n, a space and a line feed.
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        s += line;
    }
    return s + "trailer\n<< /Size 8 /Root 1 0 R /Info 5 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The objects qpdf lists as written at or after an offset.
std::set<int32_t> listedFrom(const std::string& xref, int64_t from) {
    // From the line "7/0: uncompressed; offset = 950" and a base of 900 bytes, 7 is taken; the
    // same line with offset 300 is passed over. Objects inside object streams do not match the
    // pattern.
    std::set<int32_t> out;
    const std::regex line("(\\d+)/(\\d+): uncompressed; offset = (\\d+)");
    for (auto it = std::sregex_iterator(xref.begin(), xref.end(), line); it != std::sregex_iterator(); ++it)
        if (std::stoll((*it)[3]) >= from) out.insert(std::stoi((*it)[1]));
    return out;
}

class SuiteUpdate : public testing::TestWithParam<const char*> {};

TEST_P(SuiteUpdate, AnUpdateOfTheFileKeepsItsBytesAndListsOnlyItsObjects) {
    const std::string which = GetParam();
    // The generated file needs no disk and is the one case whose first page has exactly one
    // annotation.
    const std::string bytes =
        which == "generated" ? generatedBase() : readFile(std::string(ORVO_TESTFILES "/pdf-suite/") + which);
    ASSERT_FALSE(bytes.empty()) << which;
    Base b;
    ASSERT_TRUE(readBase(bytes, b)) << which;
    FormGlue t(true, b.size);
    // The storage holds the base file's objects, pages and facts.
    for (const auto& [n, o] : b.objects) {
        t.put(n, o);
        // The same object is entered as the current one and as the base file's, under generation
        // 0, the one it was read with.
        t.storage->getBaseFileObjects()[PDFReferenceId{n, 0}] = o;
    }
    auto catalog = KPL::dynamicCast<IPDFDictionary>(b.objects[b.root->getReference().objectNumber]);
    ASSERT_TRUE(catalog);
    t.storage->setCatalog(catalog);
    KPL::CPDFMetadataStorage::FileFacts f;
    f.root = b.root;
    f.info = b.info;
    // The offset is handed over in two halves: 4294967312 becomes 16 in the low part and 1 in the
    // high one.
    f.crossReferenceLow = uint32_t(b.xref);
    f.crossReferenceHigh = uint32_t(uint64_t(b.xref) >> 32);
    f.crossReferenceStream = b.xrefStream;
    t.storage->setFileFacts(f);
    int32_t index = 0;
    for (const auto& [id, page] : b.pages) {
        KPL::CPDFMetadataStorage::PageEntry entry;
        entry.pageReference = IPDFReference::create(id);
        entry.pageDictionary = page;
        t.storage->registerPage(++index, id, entry);
    }
    // The first page's annotation changed, or a new one, with a new appearance.
    const shared_ptr<IPDFDictionary> first = b.pages[0].second;
    const auto annots = KPL::dynamicCast<IPDFArray>(first->get("Annots"));
    // With one annotation on the page that one is changed under its old number. Otherwise a new
    // reference is taken and the page's Annots entry has to be set as well.
    const bool changed = annots && annots->getSize() == 1;
    const shared_ptr<IPDFReference> annot =
        changed ? KPL::dynamicCast<IPDFReference>(annots->get(0)) : t.storage->newReference();
    const shared_ptr<IPDFReference> appearance = t.storage->newReference();
    ASSERT_TRUE(annot && appearance);
    // This ties each path to its files, so both the changed and the new annotation stay covered if
    // the suite's files are replaced.
    EXPECT_EQ(changed, which == "generated");
    const int32_t annotNumber = annot->getReference().objectNumber;
    const int32_t formNumber = appearance->getReference().objectNumber;
    t.put(annotNumber, t.dict({{"Type", t.name("Annot")},
                               {"Subtype", t.name("Square")},
                               {"Rect", pdftest::arrayOf({pdftest::I(10), pdftest::I(10), pdftest::I(30), pdftest::I(30)})},
                               {"AP", t.dict({{"N", appearance}})}}));
    t.storage->markModified(annot);
    // In the changed case the page already refers to the annotation's number, and its dictionary
    // can stay as it is.
    if (!changed) first->put("Annots", pdftest::arrayOf({annot}));
    t.storage->setCatalogEntry("PageMode", t.name("UseNone"));
    t.storage->setInfoDictionary(t.dict({{"Producer", pdftest::S("update")}}));
    t.storage->setInfoModified();
    // The job: the base file's bytes, the new form, the pages, then the update.
    ASSERT_EQ(fileWriteBytes(t.ctx(), t.state.outputFile, reinterpret_cast<const uint8_t*>(b.bytes.data()),
                             int32_t(b.bytes.size())),
              0);
    // The flag is set just around the painting of the form and cleared again before the pages are
    // handled.
    t.state.jobFlags |= DIST_JOB_NEW_FORMS;
    ASSERT_EQ(t.paintForm("/AppearanceStream true /ObjId " + std::to_string(formNumber) + " /ObjGen 0"), "");
    t.state.jobFlags &= ~DIST_JOB_NEW_FORMS;
    DistObject* form = distFindAppearanceForm(&t.state, formNumber, 0);
    ASSERT_NE(form, nullptr);
    // The mapping has to stand before the update is written, since the annotation's AP is turned
    // into a reference to this form there.
    t.maps->setObject(appearance->getReference(), form);  // as "dist_emitnewforms" maps what it painted
    for (size_t p = 0; p < b.pages.size(); ++p) {
        // The storage is told which base page is meant before distSetPageInfo runs for it. The
        // job's own page count starts at 1.
        t.storage->setCurrentOutputPage(b.pages[p].first);
        t.state.pageCount = int32_t(p) + 1;
        ASSERT_EQ(distSetPageInfo(t.ctx(), t.dist), 0);
    }
    ASSERT_EQ(distIncrementalUpdate(t.ctx(), t.dist), 0);
    // The cross-reference section comes last, because it lists the offsets of the objects written
    // before it.
    ASSERT_EQ(distWriteUpdateXref(t.ctx(), t.dist), 0);
    const std::string out = t.output();
    ASSERT_EQ(out.compare(0, b.bytes.size(), b.bytes), 0) << "the base file's bytes come first, unchanged";
    // Prev has to name the base file's last section, or a reader could not find the objects the
    // update leaves alone.
    EXPECT_NE(out.find("/Prev " + std::to_string(b.xref)), std::string::npos);
    EXPECT_EQ(out.find("/XRefStm", b.bytes.size()), std::string::npos);
    // The search starts behind the base file, which has tables of its own. The leading line break
    // keeps the word startxref from matching.
    EXPECT_NE(out.find("\nxref\n", b.bytes.size()), std::string::npos) << "a table after a table";
    // One name a process: CTest runs the cases side by side.
    const std::string stem = testing::TempDir() + "distorvo-suite-update-" + std::to_string(::getpid());
    const std::string path = stem + ".pdf";
    {
        // The inner block closes the stream, so the whole file is on disk before qpdf opens it.
        std::ofstream file(path, std::ios::binary);
        file << out;
    }
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    // The update lists the pages, their tree, the catalog, Info, the annotation and its form: nothing else.
    ASSERT_EQ(disttest::runTool("qpdf --show-xref " + path, &log), 0) << log;
    // For the generated base these are 1, 2, 3, 5, 6 and 7 and the new form. Object 4, the content
    // stream, did not change and must not turn up.
    std::set<int32_t> expected = {b.root->getReference().objectNumber, annotNumber, formNumber};
    if (b.info) expected.insert(b.info->getReference().objectNumber);
    auto pagesRef = KPL::dynamicCast<IPDFReference>(catalog->get("Pages"));
    ASSERT_TRUE(pagesRef);
    expected.insert(pagesRef->getReference().objectNumber);
    for (const auto& [id, page] : b.pages) expected.insert(id.objectNumber);
    const std::set<int32_t> listed = listedFrom(log, int64_t(b.bytes.size()));
    // The two loops check both directions. An extra object is allowed only with a number the base
    // file did not use; an old number outside the expected set fails.
    for (int32_t n : listed) EXPECT_TRUE(expected.count(n) || n >= b.size) << "object " << n << " in the update";
    for (int32_t n : expected) EXPECT_TRUE(listed.count(n)) << "object " << n << " missing from the update";
    // The changed objects keep their numbers: the catalog with its new entry, Info, the page with its annotation.
    ASSERT_EQ(disttest::runTool("qpdf --show-object=" + std::to_string(b.root->getReference().objectNumber) + " " + path,
                                &log),
              0);
    EXPECT_NE(log.find("/PageMode /UseNone"), std::string::npos) << log;
    if (b.info) {
        ASSERT_EQ(disttest::runTool(
                      "qpdf --show-object=" + std::to_string(b.info->getReference().objectNumber) + " " + path, &log),
                  0);
        EXPECT_NE(log.find("(update)"), std::string::npos) << log;
    }
    ASSERT_EQ(disttest::runTool("qpdf --show-object=" + std::to_string(annotNumber) + " " + path, &log), 0);
    EXPECT_NE(log.find("/N " + std::to_string(formNumber) + " 0 R"), std::string::npos)
        << "the annotation's AP refers to the new form: " << log;
    ASSERT_EQ(disttest::runTool("qpdf --show-object=" + std::to_string(formNumber) + " " + path, &log), 0);
    EXPECT_NE(log.find("/Subtype /Form"), std::string::npos) << log;
    ASSERT_EQ(disttest::runTool("qpdf --show-object=" + std::to_string(b.pages[0].first.objectNumber) + " " + path,
                                &log),
              0);
    // The page has to list the annotation under the number chosen above, in the spacing qpdf
    // prints. For the generated file that is 7.
    EXPECT_NE(log.find("/Annots [ " + std::to_string(annotNumber) + " 0 R ]"), std::string::npos) << log;
    // Every page renders.
    const std::string prefix = stem;
    // At 18 dots per inch a page of 200 units comes out 50 pixels wide, which is enough to show
    // that it renders and keeps the run short.
    EXPECT_EQ(disttest::runTool("pdftoppm -r 18 -png " + path + " " + prefix, &log), 0) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    for (size_t p = 1; p <= b.pages.size(); ++p) {
        char name[32];
        // pdftoppm pads the page number to the width of the page count: page 1 of 2 is written as
        // -1.png, page 1 of 12 as -01.png.
        std::snprintf(name, sizeof name, b.pages.size() >= 10 ? "-%02zu.png" : "-%zu.png", p);
        std::ifstream png(prefix + name);
        EXPECT_TRUE(png.good()) << "page " << p << " not rendered";
        std::remove((prefix + name).c_str());
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(BaseFiles, SuiteUpdate,
                         testing::Values("incremental-quartz.pdf", "incremental-linearized.pdf", "generated"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // incremental-quartz.pdf becomes incremental_quartz, cut off at the
                             // first dot.
                             std::string s;
                             for (const char* c = i.param; *c && *c != '.'; ++c) s += std::isalnum(*c) ? *c : '_';
                             return s;
                         });

}  // namespace
