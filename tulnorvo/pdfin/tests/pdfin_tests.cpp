// The PDF source and input over a fake PDF input job: the header search,
// page boxes in DOM units, the errors at the bounds, the restart after a
// failed job on the same stream, the caches, the job ticket made at open, the
// open-file tracking and the input's settings.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "assembly.h"
#include "domform.h"
#include "domjobtk.h"
#include "kplopenfiles.h"
#include "pdfimagedecompressor.h"
#include "pdfin.h"
#include "tulnpdfobjectsource.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// What the fake job does and what it was asked.
struct JobScript {
    // Boxes are stored as x, y, width and height, and a negative width stands for a box the file
    // does not give. The source does the conversion to DOM units, so a test writes points here and
    // expects scaled values from the source.
    std::vector<PageBoxes> pages;  // raw, in points
    KPL::shared_ptr<KPL::IDOMMetadata> metadata;
    // One failure for each time it is set: the fake clears it before throwing, so the job begun
    // afterwards succeeds on the same page without help from the test.
    int failFixedPage = 0;  // raise this code on the next getFixedPage
    // Stays on until the test turns it off. While it is on, a replacement job reports its limit as
    // passed too.
    bool passLimit = false;
    bool formWithoutProperties = false;
    // Unlike the fixed page failure this one is not cleared when raised, so it applies to each
    // later annotation run until it is set back to 0.
    int failAppearances = 0;  // the error the annotation run raises
    KPL::CKPLVector<uint64_t, 1> offsets;
    // The script outlives the jobs, so these counts run across a restart. Two begins and one end
    // therefore mean that the first job was replaced and the second is still running.
    int begins = 0, ends = 0, fixedPages = 0, boxQueries = 0, appearanceQueries = 0;
    // Empty when the stream held fewer than five bytes.
    std::string firstBytes;  // of the stream the last job began on
    std::map<int32_t, KPL::shared_ptr<IPDFObject>> objects;  // by object number; -1 the catalog
    KPL::shared_ptr<IPDFObject> trailer;
    int objectFetches = 0, existenceQueries = 0, dictionaryFetches = 0;
    int xrefSizeQueries = 0;
    int32_t pathStart = 0;                // the reference a walk was handed on with
    std::vector<std::string> pathKeys;    // and the keys left
    bool lastConvert = false;
    KPL::shared_ptr<IProgressMonitor> scanMonitor;
    bool scanFlag = false;
    std::pair<uint32_t, uint32_t> scanRange;
    // Taken over at the start of begin, before its checks, so it also shows what a refused job was
    // given.
    IPDFInputJob::Settings settings;
    int documentObjectCalls = 0;  // setDocumentObjects
};
// makeFakeJob receives nothing that belongs to the test, so the fake jobs reach their script
// through this pointer. It is set for the life of a PDFSourceTest fixture and null otherwise. The
// job methods use it unchecked, so a job must not be called after its fixture has gone.
JobScript* g_script = nullptr;

// Stands in for the PDF interpreter: it answers from g_script and writes down what it was asked.
// It holds no state of its own but the factory, so several jobs, one after the other or side by
// side, share the same answers and counts.
class CFakeJob : public IPDFInputJob {
public:
    explicit CFakeJob(KPL::IKPLClassFactory* factory) : m_factory(factory) {}
    KPL::CClassID getClassID() const override { return classID; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }

    // Accepts a stream by its first five bytes alone. The source must therefore have skipped
    // leading bytes before the job begins, or the open fails here with KPL_ERR_PDF_OPEN.
    void begin(const Settings& settings) override {
        ++g_script->begins;
        g_script->settings = settings;
        char bytes[5] = {};
        settings.stream->open();
        const bool read = settings.stream->completeRead(bytes, 5);
        // Closed before either throw below, so a refused stream is not left open by the fake.
        settings.stream->close();
        g_script->firstBytes.assign(bytes, read ? 5 : 0);
        if (g_script->firstBytes != "%PDF-") KPL::throwKPLError(KPL::KPL_ERR_PDF_OPEN);
        // Accepts 0 to 3. The input passes an intent on unchecked, and a test relies on this line
        // to refuse 7.
        if (settings.defaultRenderingIntent < 0 || settings.defaultRenderingIntent > 3)
            KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS);
    }
    void end() override { ++g_script->ends; }
    int32_t getPageCount() override { return int32_t(g_script->pages.size()); }
    KPL::shared_ptr<KPL::IDOMSecurityInfo> getSecurityInfo() override { return nullptr; }
    KPL::shared_ptr<KPL::IDOMMetadata> getDocumentMetadata() override { return g_script->metadata; }
    KPL::shared_ptr<KPL::IInputStream> getMetadataStream() override { return nullptr; }
    // Counts attempts, including those that fail. An index past the pages would leave as a
    // std::out_of_range from at(), not as a KPL error, so the bounds tests also show that the
    // source checks the index before it asks the job.
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t page) override {
        ++g_script->fixedPages;
        if (int code = g_script->failFixedPage) {
            // Cleared before the throw, since nothing after it runs. Left set, it would fail the
            // restarted job on the same page again.
            g_script->failFixedPage = 0;
            KPL::throwKPLError(code);
        }
        const PageBoxes& b = g_script->pages.at(page);
        // A page whose MediaBox the job cannot give is made A4 (794 x 1123 DOM units).
        if (b.mediaBox.width < 0) return KPL::IDOMFixedPage::create(m_factory, 793.68, 1122.48);
        // Points to DOM units, 96 to 72: a Letter page of 612 x 792 becomes 816 x 1056.
        return KPL::IDOMFixedPage::create(m_factory, b.mediaBox.width * 96 / 72, b.mediaBox.height * 96 / 72);
    }
    // Hands out the raw record, with negative widths and odd rotations left in. Defaults, scaling
    // and normalised turns are the source's work.
    void getPageBoxes(uint32_t page, PageBoxes& boxes) override {
        ++g_script->boxQueries;
        boxes = g_script->pages.at(page);
    }
    // Page p is object 10 + p, generation 0, so page index 1 is object 11. lookUp makes
    // dictionaries for the same numbers, and the two must change together.
    bool getPageReference(uint32_t page, PDFReferenceId& reference) override {
        reference = PDFReferenceId{int32_t(10 + page), 0};
        return true;
    }
    // One form for each page, tagged as object 50 + page, so page index 1 gives 51. The tests look
    // the form up in the catalog under that number.
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMForm>, 1> getAnnotationAppearances(uint32_t page) override {
        ++g_script->appearanceQueries;
        if (g_script->failAppearances) KPL::throwKPLError(g_script->failAppearances);
        KPL::shared_ptr<KPL::IDOMForm> form = KPL::IDOMForm::create(
            m_factory, KPL::CTransformMatrix<double>(1, 0, 0, 1, 0, 0), KPL::RectTmpl<double>(0, 0, 10, 10), nullptr);
        // Without the two properties the source cannot tell which object the form belongs to, and
        // the page metadata test expects KPL_ERR_UNDEFINED.
        if (!g_script->formWithoutProperties) {
            form->setProperty("AnnotAPObject", KPL::PValue(int32_t(50 + page)));
            form->setProperty("AnnotAPGeneration", KPL::PValue(int32_t(0)));
        }
        return {form};
    }
    bool passedResourceLimit() override { return g_script->passLimit; }
    // The cast yields null for an object that is no dictionary, as for a missing one.
    KPL::shared_ptr<IPDFDictionary> getDictionary(const KPL::shared_ptr<IPDFReference>& reference) override {
        ++g_script->dictionaryFetches;
        return KPL::dynamicCast<IPDFDictionary>(lookUp(reference));
    }
    // Starts at the referenced object and takes one dictionary step for each key of the
    // null-terminated list. With no keys the answer is the object itself. Once a step meets a
    // non-dictionary, current is null and stays null for the remaining keys.
    KPL::shared_ptr<IPDFObject> getObjectAtPath(const KPL::shared_ptr<IPDFReference>& reference,
                                                const char* const* keys) override {
        g_script->pathStart = reference->getObjectNumber();
        g_script->pathKeys.clear();
        for (const char* const* k = keys; *k; ++k) g_script->pathKeys.push_back(*k);
        KPL::shared_ptr<IPDFObject> current = lookUp(reference);
        for (const std::string& key : g_script->pathKeys) {
            auto dictionary = KPL::dynamicCast<IPDFDictionary>(current);
            current = dictionary ? dictionary->get(key.c_str()) : nullptr;
        }
        return current;
    }
    // Reads Size from the scripted trailer, and gives 0 when there is no trailer, no Size or a
    // Size that is not an integer.
    int32_t getXRefSize() override {
        ++g_script->xrefSizeQueries;
        auto trailer = KPL::dynamicCast<IPDFDictionary>(g_script->trailer);
        KPL::shared_ptr<IPDFObject> size = trailer ? trailer->get("Size") : nullptr;
        int32_t n = 0;
        return size && size->getInt(n) ? n : 0;
    }
    void setDocumentObjects(const KPL::shared_ptr<IOptionalContent>&, const KPL::shared_ptr<IStructure>&) override {
        ++g_script->documentObjectCalls;
    }
    KPL::shared_ptr<IPDFObject> getObject(const KPL::shared_ptr<IPDFReference>& reference, bool convert) override {
        ++g_script->objectFetches;
        g_script->lastConvert = convert;
        return lookUp(reference);
    }
    // A null reference means the catalog, kept under -1. Otherwise a scripted object comes first,
    // then a page dictionary made up for the numbers 10 to 10 + pages - 1, then null. The made-up
    // dictionary is new on each call, so a test that compares pointers must put its own object
    // into the script.
    KPL::shared_ptr<IPDFObject> lookUp(const KPL::shared_ptr<IPDFReference>& reference) {
        if (!reference) return g_script->objects.count(-1) ? g_script->objects[-1] : nullptr;
        auto it = g_script->objects.find(reference->getObjectNumber());
        if (it != g_script->objects.end()) return it->second;
        // The page unpacking reads the pages the job names.
        if (reference->getObjectNumber() >= 10 && reference->getObjectNumber() < 10 + int32_t(g_script->pages.size())) {
            auto page = IPDFDictionary::create(m_factory, 1);
            page->put("Type", IPDFName::createUncached("Page", false));
            return page;
        }
        return nullptr;
    }
    // Looks at the scripted objects alone, so the page numbers that lookUp can answer count as
    // absent here unless a test adds them.
    bool objectExists(const KPL::shared_ptr<IPDFReference>& reference) override {
        ++g_script->existenceQueries;
        return g_script->objects.count(reference->getReference().objectNumber) != 0;
    }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return g_script->trailer; }
    void getFileState(uint64_t& packed, bool& flag) override {
        packed = 77;
        flag = true;
    }
    // Appends one font used on pages 0 and 2, and keeps the monitor and the flag so that the test
    // can compare them with what it passed to the input.
    void scanFonts(const KPL::shared_ptr<IProgressMonitor>& monitor, bool makeType3,
                   KPL::CKPLVector<CPdfFontInfo, 1>& fonts) override {
        g_script->scanMonitor = monitor;
        g_script->scanFlag = makeType3;
        CPdfFontInfo font;
        font.baseFont = KPL::sysStr("Helvetica");
        font.pages = {0, 2};
        fonts.push_back(font);
    }
    // The range is recorded as it came, with no check of order or page count. A test passes 3 and
    // 2 on purpose to show that nothing on the way changes it.
    void scanInks(const KPL::shared_ptr<IProgressMonitor>& monitor, uint32_t first, uint32_t end,
                  KPL::CKPLVector<CPdfScannedInk, 1>& inks) override {
        g_script->scanMonitor = monitor;
        g_script->scanRange = {first, end};
        inks.push_back(CPdfScannedInk{KPL::sysStr("Gold"), {1}});
    }
    // Does not look at the stream. The scripted offsets count from the header, as a job would
    // count that reads the stream with its leading bytes removed.
    void getIncrementalOffsets(const KPL::shared_ptr<KPL::IRAInputStream>&,
                               KPL::CKPLVector<uint64_t, 1>& offsets) override {
        offsets = g_script->offsets;
    }

private:
    // A plain pointer that owns nothing: the factory has to outlive the job.
    KPL::IKPLClassFactory* m_factory;
};

// The creator registered under the job's class ID. The parameters are not used, and each call
// gives a new job.
KPL::shared_ptr<KPL::IKPLObject> makeFakeJob(const KPL::CClassParams*, KPL::IKPLClassFactory* factory) {
    return KPL::makeObject<CFakeJob>(factory);
}

// US Letter with the other four boxes absent. A test fills in just the boxes it is about.
PageBoxes rawLetter() {
    PageBoxes b;
    b.mediaBox = KPL::RectTmpl<double>(0, 0, 612, 792);
    b.cropBox = b.bleedBox = b.trimBox = b.artBox = KPL::RectTmpl<double>(0, 0, -1, -1);
    return b;
}

// The filler contains no percent sign, so the header begins exactly at offset junk. The body is
// not a real PDF, which is enough for the fake because it reads no further than the first five
// bytes.
std::string pdfBytes(size_t junk = 0) {
    return std::string(junk, 'j') + "%PDF-1.7\n%fake body\n%%EOF\n";
}

// Puts the fake job behind the root, so that sources and inputs made from this root run on the
// script. Tests change the script before the call that reads it: metadata before opening, page
// failures before asking for the page.
class PDFSourceTest : public RootTest {
protected:
    PDFSourceTest() {
        g_script = &script;
        script.pages = {rawLetter(), rawLetter(), rawLetter()};
        // Must come before the first open, as that is when a job begins.
        root->registerClass(IPDFInputJob::classID, &makeFakeJob);
    }
    ~PDFSourceTest() override { g_script = nullptr; }

    // Callers pass temporary strings, while a restarted job reads the stream again after they are
    // gone, so the stream must not depend on the caller's buffer.
    KPL::shared_ptr<KPL::IInputStream> memory(const std::string& bytes) {
        return KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
    }
    // A source ready for queries. Opening it already runs the header search and begins one job, so
    // begins is 1 from here on for the first source of a test.
    KPL::shared_ptr<CPDFSource> opened(const std::string& bytes = pdfBytes()) {
        auto source = KPL::makeObject<CPDFSource>();
        source->init(root, nullptr, CPDFInputSettings());
        source->open(memory(bytes));
        return source;
    }
    // Writes nothing, but when the open is allowed the existing file is left empty. A test that
    // needs the content afterwards has to write it again.
    void openForWriting(const std::string& path) {
        KPL::shared_ptr<KPL::IOutputStream> out = KPL::IOutputStream::createToFile(f(), path, 0);
        out->open();
        out->close();
    }
    // The temporary stream closes at the end of its statement, so the bytes are in the file before
    // the path is returned. Binary mode keeps the length equal to the string's, which the offset
    // tests count on.
    std::string writeFile(const std::string& name, const std::string& bytes) {
        const std::string path = scratch.sub(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    JobScript script;
};

// With a first read of 5 bytes and further ones of 128, chunks end at 5, 133 and 261. A header at
// 131 covers 131 to 135 and is cut at 133, one at 258 is cut at 261, and one at 133 begins exactly
// on a chunk.
TEST_F(PDFSourceTest, TheHeaderIsFoundWhereverItLies) {
    // The first read takes 5 bytes, the next ones 128: 131 and 258 straddle chunk ends.
    for (size_t junk : {size_t(0), size_t(1), size_t(10), size_t(128), size_t(131), size_t(133), size_t(258),
                        size_t(1000)}) {
        auto source = KPL::makeObject<CPDFSource>();
        source->init(root, nullptr, CPDFInputSettings());
        KPL::shared_ptr<KPL::IRAInputStream> stream = KPL::dynamicCast<KPL::IRAInputStream>(memory(pdfBytes(junk)));
        // findHeader takes the stream by reference: it returns the offset in the stream it was
        // given and puts in its place a stream that starts at the header. The read below checks
        // the second half of this.
        EXPECT_EQ(source->findHeader(stream), int64_t(junk)) << junk;
        char first[5];
        stream->open();
        ASSERT_TRUE(stream->completeRead(first, 5));
        stream->close();
        EXPECT_EQ(std::string(first, 5), "%PDF-") << junk;
    }
    auto source = KPL::makeObject<CPDFSource>();
    source->init(root, nullptr, CPDFInputSettings());
    // Besides plain filler there are headers cut short after four and three bytes, so a partial
    // match at the end must not count. The empty entry is replaced by a single space, which makes
    // one byte the shortest stream tried.
    for (const std::string& none : {std::string(300, 'x'), std::string("%PDF"), std::string(), std::string("%PD")}) {
        KPL::shared_ptr<KPL::IRAInputStream> stream = KPL::dynamicCast<KPL::IRAInputStream>(
            none.empty() ? memory(" ") : memory(none));
        const KPL::IRAInputStream* before = stream.get();
        EXPECT_EQ(source->findHeader(stream), -1);
        EXPECT_EQ(stream.get(), before);  // handed on unchanged: the job decides
    }
    // A file without a header fails to open in the job.
    auto headless = KPL::makeObject<CPDFSource>();
    headless->init(root, nullptr, CPDFInputSettings());
    // The source does not refuse on its own when the search gives -1. It begins the job on the
    // unchanged stream, and the error code is the job's.
    EXPECT_EQ(errorCodeOf([&] { headless->open(memory(std::string(300, 'x'))); }), KPL::KPL_ERR_PDF_OPEN);
    // After leading bytes the job reads from the header on.
    opened(pdfBytes(600));
    EXPECT_EQ(script.firstBytes, "%PDF-");
}

// A stream whose bytes cannot be read.
class CUnreadableStream : public KPL::IRAInputStream {
public:
    KPL::CClassID getClassID() const override { return KPL::CClassID(7, 7, 7, 8); }
    bool init(const KPL::CClassParams&) override { return true; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    // The state is tracked for the test, which checks that the header search closes the stream
    // even when it leaves by an exception.
    void open() override { m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return 0; }
    // Read gives an error while atEnd is false and the length is 64, so the failure cannot be
    // taken for the end of a short file.
    int32_t read(void*, uint32_t) override { return -1; }
    bool atEnd() override { return false; }
    int64_t getLength() override { return 64; }
    bool setPos(int64_t) override { return true; }

private:
    bool m_open = false;
};

// A read error must stay apart from a missing header, which gives -1 and still reaches the job.
// Here the error ends the open before a job begins, hence the zero begins.
TEST_F(PDFSourceTest, AHeaderThatCannotBeReadIsAnIOError) {
    auto source = KPL::makeObject<CPDFSource>();
    source->init(root, nullptr, CPDFInputSettings());
    KPL::shared_ptr<KPL::IRAInputStream> stream = KPL::makeObject<CUnreadableStream>();
    EXPECT_EQ(errorCodeOf([&] { source->findHeader(stream); }), KPL::KPL_ERR_IO);
    EXPECT_FALSE(stream->isOpen());
    EXPECT_EQ(errorCodeOf([&] { source->open(stream); }), KPL::KPL_ERR_IO);
    EXPECT_EQ(script.begins, 0);
}

// The boxes lose the MediaBox origin and are scaled by 96/72. On page 0 the crop's 36, 36, 540,
// 720 becomes 48, 48, 720, 960. On page 1 the origin 100, 200 is taken off 136, 236 first, which
// leaves 36, 36 and so the same result. The crop leaves 36 points on each side, so the y offset is
// 48 from the top as from the bottom.
TEST_F(PDFSourceTest, BoxesAreInDOMUnitsAgainstTheMediaBox) {
    PageBoxes& raw = script.pages[0];
    raw.cropBox = KPL::RectTmpl<double>(36, 36, 540, 720);  // [36 36 576 756]
    raw.trimBox = KPL::RectTmpl<double>(0, 0, 612, 792);
    raw.rotate = 90;
    // The expected crop box shows no factor of 2: the unit is reported beside the boxes and not
    // multiplied into those the file gives.
    raw.userUnit = 2.0f;
    PageBoxes& shifted = script.pages[1];
    shifted.mediaBox = KPL::RectTmpl<double>(100, 200, 612, 792);  // [100 200 712 992]
    shifted.cropBox = KPL::RectTmpl<double>(136, 236, 540, 720);
    auto source = opened();
    PageBoxes b;
    source->getPageBoxes(0, 0, b);
    EXPECT_EQ(b.mediaBox, KPL::RectTmpl<double>(0, 0, 612, 792));  // stays in points
    EXPECT_EQ(b.cropBox, KPL::RectTmpl<double>(48, 48, 720, 960));
    EXPECT_EQ(b.trimBox, KPL::RectTmpl<double>(0, 0, 816, 1056));
    // A negative width is a mark, not a measure, so it must come through unscaled.
    EXPECT_EQ(b.bleedBox.width, -1);  // absent stays absent
    EXPECT_EQ(b.artBox, KPL::RectTmpl<double>(0, 0, -1, -1));
    EXPECT_EQ(b.rotate, 90);
    EXPECT_EQ(b.userUnit, 2.0f);
    source->getPageBoxes(0, 1, b);
    EXPECT_EQ(b.cropBox, KPL::RectTmpl<double>(48, 48, 720, 960));

    // The job's boxes come without defaults: a missing MediaBox is US Letter
    // (in user units) and Rotate counts in whole quarter turns clockwise.
    const struct {
        // Only whole quarter turns count, taken into 0 to 270. 100 holds one turn and gives 90,
        // 359 holds three and gives 270, and -450 is minus five turns, which is the same as three,
        // so 270.
        int32_t rotate;
        int32_t expected;
    } turns[] = {{0, 0}, {90, 90}, {-90, 270}, {100, 90}, {450, 90}, {-450, 270}, {359, 270}};
    PageBoxes& bare = script.pages[2];
    bare.mediaBox = KPL::RectTmpl<double>(0, 0, -1, -1);
    bare.userUnit = 2.0f;
    for (const auto& t : turns) {
        bare.rotate = t.rotate;
        // A new source for each angle starts without a cached page record, so it reads the value
        // just set in the script.
        auto fresh = opened();
        fresh->getPageBoxes(0, 2, b);
        EXPECT_EQ(b.rotate, t.expected) << t.rotate;
        // The default size does take the user unit: 612 and 792 times 2 are 1224 and 1584.
        EXPECT_EQ(b.mediaBox, KPL::RectTmpl<double>(0, 0, 1224, 1584)) << t.rotate;
    }

    // The fixed page carries them, and the rotation as an integer property.
    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, 0);
    EXPECT_EQ(page->getCropBox(), KPL::RectTmpl<double>(48, 48, 720, 960));
    EXPECT_EQ(page->getTrimBox(), KPL::RectTmpl<double>(0, 0, 816, 1056));
    KPL::PValue rotate;
    ASSERT_TRUE(page->getProperty("Rotate", rotate));
    EXPECT_EQ(rotate.getTag(), KPL::PValue::kInt);
    EXPECT_EQ(rotate.getInt(), 90);
    // The page-level metadata holds the same record.
    EXPECT_EQ(source->getPageLevelMetadata(0, 0)->boxes.cropBox, KPL::RectTmpl<double>(48, 48, 720, 960));
}

// The codes differ by method and by index, and callers may tell them apart: a bad document index
// is KPL_ERR_BAD_ARGUMENTS for a page query but KPL_ERR_DOCUMENT_NOT_FOUND for the document
// metadata. Pages run from 0 to 2 here.
TEST_F(PDFSourceTest, ErrorsAtTheBounds) {
    auto source = opened();
    EXPECT_TRUE(source->pageExists(0, 2));
    EXPECT_FALSE(source->pageExists(0, 3));
    EXPECT_EQ(errorCodeOf([&] { source->pageExists(1, 0); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 3); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_FALSE(source->isRestartNeeded());  // a bad index is not a job failure
    EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(1, 0); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { source->getPageId(0, 3); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { source->getPageLevelMetadata(0, 3); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { source->getDocumentLevelMetadata(1); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    PageBoxes b;
    // getPageBoxes has a code of its own for a bad page, unlike the other page queries above.
    EXPECT_EQ(errorCodeOf([&] { source->getPageBoxes(0, 3, b); }), KPL::KPL_ERR_VECTOR_ACCESS);
    EXPECT_FALSE(source->isRestartNeeded());
    EXPECT_EQ(errorCodeOf([&] { source->getPageBoxes(1, 0, b); }), 0);  // any document index
    // Still the one job from the open: none of the refused calls began another.
    EXPECT_EQ(script.begins, 1);
    EXPECT_EQ(errorCodeOf([&] { source->open(memory(pdfBytes())); }), KPL::KPL_ERR_UNDEFINED);  // opened once

    // Through the assembly: one document, 105 past it, 104 past its pages.
    auto assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(root, source, nullptr);
    EXPECT_EQ(assembly->getNumDocuments(), 1u);
    EXPECT_EQ(errorCodeOf([&] { assembly->getDocument(1); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(assembly->getDocument(0)->getNumPages(), 3u);
    EXPECT_EQ(errorCodeOf([&] { assembly->getDocument(0)->getPage(3); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_EQ(script.fixedPages, 0);  // every page object made, no content yet
}

// The 40 leading bytes matter: a restart over the caller's raw stream would hand the new job
// filler, and its begin would fail.
TEST_F(PDFSourceTest, AFailedJobIsRestartedOverTheSameStream) {
    auto source = opened(pdfBytes(40));
    EXPECT_EQ(script.begins, 1);
    script.failFixedPage = KPL::KPL_ERR_INTERNAL_RIP;
    EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 1); }), KPL::KPL_ERR_INTERNAL_RIP);
    // The failure only marks the source. The replacement happens inside the next query, so the
    // error still reaches the caller that met it.
    EXPECT_TRUE(source->isRestartNeeded());
    // Cleared so that the value checked below can only come from the second begin.
    script.firstBytes.clear();
    EXPECT_TRUE(source->getFixedPage(0, 1));
    EXPECT_EQ(script.begins, 2);
    // The failed job is ended once before it is given up.
    EXPECT_EQ(script.ends, 1);
    EXPECT_EQ(script.firstBytes, "%PDF-");  // the new job reads the same (cleaned) stream
    // The source keeps its identifier over the restart, so whatever is filed under that identifier
    // still belongs to it.
    EXPECT_EQ(script.settings.sourceId, source->getUniqueId());
    EXPECT_FALSE(source->isRestartNeeded());

    // An abort while making a page passes untouched, without a restart.
    script.failFixedPage = KPL::KPL_ERR_JOB_ABORTED;
    EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 0); }), KPL::KPL_ERR_JOB_ABORTED);
    EXPECT_FALSE(source->isRestartNeeded());
    // A job past its resource limit is replaced before the next operation.
    script.passLimit = true;
    // The page itself succeeds. The limit is noticed after the call and the source is marked, as
    // after a failure.
    source->getFixedPage(0, 0);
    EXPECT_TRUE(source->isRestartNeeded());
    // Turned off before the next query, or the replacement would report a passed limit as well.
    script.passLimit = false;
    source->getPageId(0, 2);
    // The open, the restart after the failure and the one after the limit. The abort added none.
    EXPECT_EQ(script.begins, 3);
}

// The job's optional content and structure tree are given again to a
// restarted job: its pages would otherwise lose their layers and tags.
TEST_F(PDFSourceTest, ARestartedJobGetsTheDocumentObjectsAgain) {
    auto source = opened(pdfBytes(40));
    // Loading the document metadata is what hands the objects to the job for the first time. The
    // source must remember that it did so, since the restart below repeats it without another
    // metadata query.
    source->getDocumentLevelMetadata(0);
    EXPECT_EQ(script.documentObjectCalls, 1);
    script.failFixedPage = KPL::KPL_ERR_INTERNAL_RIP;
    EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 1); }), KPL::KPL_ERR_INTERNAL_RIP);
    EXPECT_TRUE(source->getFixedPage(0, 1));
    EXPECT_EQ(script.begins, 2);
    EXPECT_EQ(script.documentObjectCalls, 2);
}

// The first query for a page builds its record with one annotation run, and later queries share
// that object. The test compares pointers and the fake's counters, since equal values alone would
// not show a second run.
TEST_F(PDFSourceTest, PageMetadataIsMadeOnceAndAnswersLaterQueries) {
    auto source = opened();
    KPL::shared_ptr<CPageLevelMetadata> m = source->getPageLevelMetadata(0, 1);
    EXPECT_EQ(source->getPageLevelMetadata(0, 1).get(), m.get());
    EXPECT_EQ(script.appearanceQueries, 1);
    const int boxQueries = script.boxQueries;
    PageBoxes b;
    source->getPageBoxes(0, 1, b);
    EXPECT_EQ(script.boxQueries, boxQueries);  // from the cache
    // The page identifier is the catalog's identifier of the page object.
    KPL::shared_ptr<KPL::IDOMCatalog> catalog = source->getCatalog();
    // The job names page index 1 as object 11, and the identifier must be the one the catalog
    // gives for that reference, so that links made from either side meet.
    EXPECT_EQ(m->pageId, catalog->findIdForObjectRef(11, 0, false));
    EXPECT_NE(m->pageId, 0u);
    EXPECT_EQ(source->getPageId(0, 1), m->pageId);
    const uint64_t third = source->getPageId(0, 2);  // not cached: asked of the job
    EXPECT_EQ(third, catalog->findIdForObjectRef(12, 0, false));
    // The appearance forms are registered with the catalog.
    KPL::shared_ptr<KPL::IRCObject> form;
    // 51 is 50 + page index 1, the number the fake put on the form.
    ASSERT_TRUE(catalog->getObject(catalog->findIdForObjectRef(51, 0, false), form));
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMForm>(form));
    // A page without Annots or OutputIntents gives neither.
    EXPECT_TRUE(m->annotations.empty());
    EXPECT_TRUE(m->outputIntents.empty());
    EXPECT_FALSE(m->pageLabel);
    KPL::shared_ptr<CDocumentLevelMetadata> d = source->getDocumentLevelMetadata(0);
    EXPECT_EQ(source->getDocumentLevelMetadata(0).get(), d.get());
    EXPECT_FALSE(d->optionalContent);
    EXPECT_TRUE(d->outputIntents.empty());

    // The next query has to use a page not asked for before: page 1 has its record and would be
    // answered without running the job.
    script.formWithoutProperties = true;
    EXPECT_EQ(errorCodeOf([&] { source->getPageLevelMetadata(0, 2); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(PDFSourceTest, AFailedAnnotationRunCostsTheAnnotationsNotThePage) {
    auto source = opened();
    std::string warnings;
    // The user pointer is the local string above, so the callback has to be taken out again before
    // that string ends.
    KPL::setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &warnings);
    script.failAppearances = KPL::KPL_ERR_UNDEFINED;
    KPL::shared_ptr<CPageLevelMetadata> m;
    EXPECT_EQ(errorCodeOf([&] { m = source->getPageLevelMetadata(0, 1); }), 0);
    KPL::setWarningCallback(nullptr, nullptr);
    ASSERT_TRUE(m);
    EXPECT_NE(m->pageId, 0u);
    EXPECT_TRUE(m->annotations.empty());
    // The warning counts pages from 1, so index 1 is named page 2.
    EXPECT_NE(warnings.find("annotation appearances of page 2"), std::string::npos) << warnings;
    // An abort still ends the query.
    script.failAppearances = KPL::KPL_ERR_JOB_ABORTED;
    // Index 2 is used because index 1 already has a record, without annotations, and would not run
    // the job again.
    EXPECT_EQ(errorCodeOf([&] { source->getPageLevelMetadata(0, 2); }), KPL::KPL_ERR_JOB_ABORTED);
    script.failAppearances = 0;
}

TEST_F(PDFSourceTest, AMediaBoxTheJobCannotGiveComesFromTheFixedPage) {
    script.pages[0].mediaBox = KPL::RectTmpl<double>(0, 0, -1, -1);
    auto source = opened();
    const KPL::RectTmpl<double> media = source->getPageLevelMetadata(0, 0)->boxes.mediaBox;
    EXPECT_EQ(media.x, 0);
    EXPECT_EQ(media.y, 0);
    EXPECT_NEAR(media.width, 595.26, 1e-9);
    EXPECT_NEAR(media.height, 841.86, 1e-9);
    EXPECT_EQ(script.fixedPages, 1);
}

// The calls take the page record, the document metadata and the content in different orders. A
// lock taken in opposing orders would show as a test that hangs in join, not as a failed check.
TEST_F(PDFSourceTest, ThreadsShareOnePageRecordAndDoNotDeadlock) {
    auto source = opened();
    // Sized before the threads start: each thread writes its own element, and the vector must not
    // grow meanwhile.
    std::vector<KPL::shared_ptr<CPageLevelMetadata>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            // Half the threads start with content (which loads the document
            // metadata), half with the page record.
            if (t % 2) source->getFixedPage(0, uint32_t(t % 3));
            seen[t] = source->getPageLevelMetadata(0, 1);
            PageBoxes b;
            source->getPageBoxes(0, 2, b);
            source->getDocumentLevelMetadata(0);
        });
    }
    for (std::thread& t : threads) t.join();
    // Eight queries for page 1 may race to build the record, yet all of them have to get the same
    // object.
    for (const auto& m : seen) EXPECT_EQ(m.get(), seen[0].get());
    EXPECT_EQ(source->getPageLevelMetadata(0, 1).get(), seen[0].get());
}

// The ticket is made while the source opens, so the metadata must be in the script before opened()
// is called.
TEST_F(PDFSourceTest, TheJobTicketComesFromCopiesAndDuplex) {
    script.metadata = KPL::IDOMMetadata::create(f());
    script.metadata->setProperty(2, "NumCopies", KPL::PValue(int32_t(3)));
    script.metadata->setProperty(2, "Duplex", KPL::PValue(std::u16string_view(u"DuplexFlipShortEdge")));
    // The source is a temporary that ends with this statement, so the ticket has to stay usable
    // without it.
    KPL::shared_ptr<KPL::IDOMJobTk> ticket = opened()->getDocumentSequence()->getJobTicket();
    ASSERT_TRUE(ticket);
    KPL::shared_ptr<KPL::IDOMJobTkContent> content = ticket->getContent();
    KPL::shared_ptr<KPL::IKPLNamespace> psk = content->findNamespaceByUri(KPL::DOMNames::PrintSchemaKeywordsURI);
    KPL::shared_ptr<KPL::IDOMJobTkNode> copies =
        content->findNode(KPL::eJobTkParameterInit, KPL::CQName(psk, u"JobCopiesAllDocuments"));
    ASSERT_TRUE(copies);
    // The parameter node holds its value in its first child, not in itself.
    EXPECT_EQ(KPL::objectCast<KPL::IDOMJobTkValue>(copies->getFirstChild())->getValue().getInt(), 3);
    KPL::shared_ptr<KPL::IDOMJobTkNode> duplex =
        content->findNode(KPL::eJobTkFeature, KPL::CQName(psk, u"DocumentDuplex"));
    ASSERT_TRUE(duplex);
    EXPECT_EQ(std::u16string(KPL::objectCast<KPL::IDOMJobTkNode>(duplex->getFirstChild())->getNameString()),
              u"psk:TwoSidedShortEdge");

    // Any other duplex text and no copies: no ticket at all.
    script.metadata = KPL::IDOMMetadata::create(f());
    script.metadata->setProperty(2, "Duplex", KPL::PValue(std::u16string_view(u"Simplex")));
    // The checks above need a ticket made from copies or a known duplex text. With neither, the
    // sequence gives null rather than an empty ticket.
    EXPECT_FALSE(opened()->getDocumentSequence()->getJobTicket());
}

// The hold belongs to the source behind an assembly, not to the input, which lives through the
// whole test. Two opens of one path count separately, so the file is free only when both
// assemblies have gone.
TEST_F(PDFSourceTest, AnOpenSourceKeepsItsFileFromWritersUntilReleased) {
    const std::string path = writeFile("held.pdf", pdfBytes(20));
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    KPL::shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
    EXPECT_EQ(errorCodeOf([&] { openForWriting(path); }), KPL::KPL_ERR_FILE_OPEN_FOR_INPUT);
    // The second open names the file by a UTF-16 path, and both spellings must lead to the same
    // tracked file.
    const KPL::KPLString widePath = UTF8StringToU16String(path);
    KPL::shared_ptr<IDocumentAssembly> second = input->open(std::u16string_view(widePath));
    second.reset();  // the first still holds the file
    EXPECT_EQ(errorCodeOf([&] { openForWriting(path); }), KPL::KPL_ERR_FILE_OPEN_FOR_INPUT);
    assembly.reset();
    EXPECT_EQ(errorCodeOf([&] { openForWriting(path); }), 0);
    EXPECT_FALSE(isOpenSourceFile(path));

    // A failed open lets the file go too.
    const std::string bad = writeFile("bad.pdf", std::string(50, 'x'));
    // The job refuses this file after the source has already opened it, so the record must be
    // dropped on the error path as well.
    EXPECT_EQ(errorCodeOf([&] { input->open(std::string_view(bad)); }), KPL::KPL_ERR_PDF_OPEN);
    EXPECT_FALSE(isOpenSourceFile(bad));

    // Offsets count from the caller's stream; the source that computed them holds one record.
    script.offsets = {30, 45};
    writeFile("held.pdf", pdfBytes(20));  // the writer above emptied it
    auto source = KPL::makeObject<CPDFSource>();
    source->init(root, nullptr, CPDFInputSettings());
    KPL::shared_ptr<KPL::IRAInputStream> file =
        KPL::dynamicCast<KPL::IRAInputStream>(KPL::IInputStream::createFromFile(f(), path));
    KPL::CKPLVector<uint64_t, 1> offsets;
    // The search finds the header at 20 and adds it to the job's offsets: 30 + 20 is 50 and 45 +
    // 20 is 65. This runs before open and already marks the file as held.
    source->getIncrementalOffsets(file, offsets);
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ(offsets[0], 50u);
    EXPECT_EQ(offsets[1], 65u);
    EXPECT_TRUE(isOpenSourceFile(path));
    // Opening the stream that was measured before must not add a second record, or the file would
    // still count as held after the reset.
    source->open(file);
    source.reset();
    // The stream in file is still alive here, so it is the source's end that releases the path.
    EXPECT_FALSE(isOpenSourceFile(path));
}

// Settings changed on the input apply to the next open. The script keeps the settings of the last
// job begun, so each group of changes is followed by an open before it is checked.
TEST_F(PDFSourceTest, TheInputOpensFilesAndStreamsWithItsSettings) {
    script.metadata = KPL::IDOMMetadata::create(f());
    script.metadata->setProperty(0, "Title", KPL::PValue(std::u16string_view(u"Olvand \u00e9t\u00e9")));
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    KPL::shared_ptr<IDocumentAssembly> assembly = input->open(memory(pdfBytes()));
    KPL::PValue title;
    ASSERT_TRUE(assembly->getJobMetadata()->getProperty(0, "Title", title));
    EXPECT_EQ(std::u16string(title.getString()), u"Olvand \u00e9t\u00e9");
    EXPECT_FALSE(assembly->getSecurityInfo());
    ASSERT_EQ(assembly->getNumDocuments(), 1u);
    KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
    for (uint32_t p = 0; p < document->getNumPages(); ++p) EXPECT_TRUE(document->getPage(p)->getContent());
    // One for each of the three pages, made when the content was asked for and not at the open.
    EXPECT_EQ(script.fixedPages, 3);

    // The defaults reach the job; the font folder is the one of the root's font map file.
    EXPECT_EQ(std::string(script.settings.password), "");
    EXPECT_FALSE(script.settings.certificate);
    EXPECT_FALSE(script.settings.blockFontFallback);
    EXPECT_TRUE(script.settings.remapIdentityType11Fonts);
    EXPECT_EQ(script.settings.defaultRenderingIntent, 1);
    EXPECT_EQ(std::string(script.settings.fontFolder),
              fontFolderOf(dynamic_cast<CTulnOrvo&>(*root).getFontMapPath()));
    EXPECT_NE(std::string(script.settings.fontFolder), "");
    EXPECT_FALSE(script.settings.base35FontReplacements);

    // The PDF settings are on a second interface of the same object, reached by a cast from the
    // general input.
    auto* pdf = dynamic_cast<IPDFInput*>(input.get());
    ASSERT_TRUE(pdf);
    pdf->setPassword("secret");
    pdf->setBlockFontFallback(true);
    pdf->setRemapIdentityType11Fonts(false);
    pdf->addBase35FontReplacement("Courier", "");  // nothing while there is no holder
    pdf->addBase35FontReplacement("", "X");
    input->open(memory(pdfBytes()));
    EXPECT_EQ(std::string(script.settings.password), "secret");
    EXPECT_TRUE(script.settings.blockFontFallback);
    EXPECT_FALSE(script.settings.remapIdentityType11Fonts);
    EXPECT_FALSE(script.settings.base35FontReplacements);
    // The root knows no font by name: the assignment fails, the holder is made.
    EXPECT_EQ(errorCodeOf([&] { pdf->addBase35FontReplacement("Courier", "NimbusMono"); }),
              KPL::KPL_ERR_FONT_NOT_FOUND);
    input->open(memory(pdfBytes()));
    EXPECT_TRUE(script.settings.base35FontReplacements);

    // An intent out of range is stored and refused when the job begins.
    pdf->setDefaultRenderingIntent(7);
    // The refusal is the range check in the fake's begin. The value 7 stays in the input, so the
    // remaining checks avoid a normal open.
    EXPECT_EQ(errorCodeOf([&] { input->open(memory(pdfBytes())); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { input->getParameterObject(); }), KPL::KPL_ERR_CONFIGURATION);
    const char16_t lone[] = {0xD800, 0};
    // A high surrogate with nothing after it cannot be turned into UTF-8, so the path is refused
    // as text and not as a missing file.
    EXPECT_EQ(errorCodeOf([&] { input->open(std::u16string_view(lone)); }), KPL::KPL_ERR_INVALID_UNICODE);
    EXPECT_EQ(errorCodeOf([&] { IPDFInput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// A revision is the file from byte 0 up to an offset. The scripted 12 and 20 lie after 600 leading
// bytes, so the two streams are 612 and 620 bytes long.
TEST_F(PDFSourceTest, RevisionsRunFromTheStartOfTheCallersStream) {
    // The job reports offsets in the cleaned file; 600 bytes of junk come before it.
    script.offsets = {12, 20};
    const std::string bytes = pdfBytes(600);
    const std::string path = writeFile("revisions.pdf", bytes);
    auto pdf = KPL::dynamicCast<IPDFInput>(IInput::create(root, eFormatPDF, nullptr));
    EXPECT_EQ(pdf->getNumIncrementalRevisions(std::string_view(path)), 2u);
    KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> streams = pdf->getIncrementalRevisionStreams(memory(bytes));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->getLength(), 612);
    EXPECT_EQ(streams[1]->getLength(), 620);
    char first[3];
    streams[1]->open();
    ASSERT_TRUE(streams[1]->completeRead(first, 3));
    streams[1]->close();
    EXPECT_EQ(std::string(first, 3), "jjj");  // from byte 0, junk included

    // Revision indexes start at 0, so 1 is the second and last. The leading bytes are still in the
    // revision, and the header search has to skip them again before the job begins.
    KPL::shared_ptr<IDocumentAssembly> assembly = pdf->openIncrementalRevision(std::string_view(path), 1);
    EXPECT_EQ(script.firstBytes, "%PDF-");
    EXPECT_TRUE(isOpenSourceFile(path));
    assembly.reset();
    EXPECT_FALSE(isOpenSourceFile(path));  // the one record went with the source
    std::string text;
    // With two revisions the index 2 is one past the end. The message is checked as well, because
    // the code is a general one.
    EXPECT_EQ(errorCodeOf([&] { pdf->openIncrementalRevision(memory(bytes), 2); }, &text), KPL::KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Failed to open PDF, invalid incremental index"), std::string::npos) << text;
    EXPECT_FALSE(isOpenSourceFile(path));

    // Without a header there are no revisions.
    EXPECT_EQ(pdf->getNumIncrementalRevisions(memory(std::string(400, 'x'))), 0u);
    EXPECT_TRUE(pdf->getIncrementalRevisionStreams(memory(std::string(400, 'x'))).empty());
}

// Each scan works on a source of its own that ends with the call, so the input needs no open
// assembly and the scanned file is free again afterwards.
TEST_F(PDFSourceTest, ScansPassTheirArgumentsToTheJob) {
    auto pdf = KPL::dynamicCast<IPDFInput>(IInput::create(root, eFormatPDF, nullptr));
    KPL::shared_ptr<IProgressMonitor> monitor = IProgressMonitor::create(nullptr);
    KPL::CKPLVector<CPdfFontInfo, 1> fonts = pdf->scanFonts(memory(pdfBytes()), monitor, true);
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_EQ(std::string(fonts[0].baseFont), "Helvetica");
    EXPECT_EQ(fonts[0].pages.size(), 2u);
    EXPECT_EQ(script.scanMonitor.get(), monitor.get());
    EXPECT_TRUE(script.scanFlag);
    const std::string path = writeFile("inks.pdf", pdfBytes());
    // First is greater than end here: the pair must arrive as given, since neither the input nor
    // the source is to reorder or clip it.
    KPL::CKPLVector<CPdfScannedInk, 1> inks = pdf->scanInks(std::string_view(path), nullptr, 3, 2);
    ASSERT_EQ(inks.size(), 1u);
    EXPECT_EQ(std::string(inks[0].name), "Gold");
    EXPECT_EQ(script.scanRange, (std::pair<uint32_t, uint32_t>(3, 2)));
    EXPECT_FALSE(isOpenSourceFile(path));  // the scanning source is gone
    auto unopened = KPL::makeObject<CPDFSource>();
    unopened->init(root, nullptr, CPDFInputSettings());
    // Without an open there is no job to scan with, and the source says so with an error instead
    // of giving an empty list.
    EXPECT_EQ(errorCodeOf([&] { unopened->scanInks(nullptr, 0, 0, inks); }), KPL::KPL_ERR_GENERAL);
}

// A source that goes takes its image decompressors out of the root's cache,
// and only its own: they read its file.
TEST_F(PDFSourceTest, ASourceThatGoesDropsItsCachedDecompressors) {
    // Has to be in force before the first decompressor is asked for, as the comparisons below need
    // a cache that keeps this kind of image.
    ScopedEnv cacheFlate("QV_SHOULD_CACHE_FLATE", "1");
    // Two calls with one identifier build equal records, which is how the same cached entry can be
    // found again. The 16 sample bytes are a 4 x 4 image at 8 bits.
    const auto decompressorOf = [&](uint64_t sourceId) {
        KPL::IDOMPDFImage::Data record;
        // Samples of their own: the cache keys on the image's data.
        const std::string raw(16, char(sourceId));
        record.stream = KPL::IInputStream::createFromMemory(f(), raw.data(), int32_t(raw.size()), true, false);
        record.filterTypes.push_back(KPL::eDITFlate);
        record.decodeParams.push_back(KPL::IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1));
        record.type = KPL::eDITFlate;
        record.colorSpace = KPL::IDOMColorSpaceDeviceGray::create(f());
        record.width = 4;
        record.height = 4;
        record.bitsPerComponent = 8;
        // The identifier travels in a pointer field as a plain number; it is the tag that ties a
        // cached entry to its source.
        record.sourceReference = reinterpret_cast<const void*>(uintptr_t(sourceId));
        return impl()->getPDFImageDecompressor(record);
    };
    auto going = opened();
    auto staying = opened();
    const uint64_t goingId = going->getUniqueId(), stayingId = staying->getUniqueId();
    ASSERT_NE(goingId, stayingId);
    KPL::shared_ptr<IPDFImageDecompressor> mine = decompressorOf(goingId), theirs = decompressorOf(stayingId);
    // Shows that the cache is working. Without this, the inequality after the reset would also
    // hold if nothing were cached.
    ASSERT_EQ(decompressorOf(goingId).get(), mine.get());  // cached
    going.reset();
    // The old decompressor is still held in mine, so a new one cannot get the same address and the
    // comparison is sound.
    EXPECT_NE(decompressorOf(goingId).get(), mine.get());
    EXPECT_EQ(decompressorOf(stayingId).get(), theirs.get());

    // A source whose job failed and was not restarted still began one: its images go too.
    auto failed = opened();
    const uint64_t failedId = failed->getUniqueId();
    KPL::shared_ptr<IPDFImageDecompressor> dropped = decompressorOf(failedId);
    script.failFixedPage = KPL::KPL_ERR_INTERNAL_RIP;
    EXPECT_EQ(errorCodeOf([&] { failed->getFixedPage(0, 0); }), KPL::KPL_ERR_INTERNAL_RIP);
    // The source goes while its restart is pending, with no query in between. The clean-up must
    // not depend on a running job.
    failed.reset();
    EXPECT_NE(decompressorOf(failedId).get(), dropped.get());
    EXPECT_EQ(errorCodeOf([&] { root->flushCachesForSource(0); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// The root's own job (the interpreter's) reads the file: a header alone is no PDF.
TEST_F(RootTest, TheRootsPDFInputJobRefusesAFileThatIsNoPDF) {
    // This test uses the plain root fixture, where the fake is not registered. The file does have
    // a header, so the header search succeeds and it is the real job that refuses the missing
    // rest.
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    const std::string path = scratch.sub("plain.pdf");
    std::ofstream(path, std::ios::binary) << "%PDF-1.4\n";
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { input->open(std::string_view(path)); }, &text), KPL::KPL_ERR_PDF_OPEN);
    EXPECT_NE(text.find("Error opening input PDF stream"), std::string::npos) << text;
    EXPECT_FALSE(isOpenSourceFile(path));
}

// Runs the object source straight on a fake job, with no CPDFSource and no begin. The script's
// trailer and objects play the file, and its counters show which questions were answered from a
// cache.
class ObjectSourceTest : public PDFSourceTest {
protected:
    KPL::shared_ptr<IPDFDictionary> dictionary() { return IPDFDictionary::create(f(), 0); }
    KPL::shared_ptr<IPDFReference> ref(int32_t n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    // A new object source for each call, with empty caches, so a test that is about caching keeps
    // one in a variable.
    KPL::shared_ptr<CTulnPdfObjectSource> source() {
        return CTulnPdfObjectSource::create(root, nullptr, KPL::makeObject<CFakeJob>(f()), 3);
    }
};

TEST_F(ObjectSourceTest, TrailerEntriesAndFreeRanges) {
    auto trailer = dictionary();
    trailer->put("Size", IPDFInteger::create(120));
    script.trailer = trailer;
    auto s = source();
    // Info may be missing and gives null, while a missing Root is an error, because without a
    // catalog there is nothing to read.
    EXPECT_FALSE(s->getInfoReference());  // a normal answer
    EXPECT_EQ(errorCodeOf([&] { s->getRootReference(); }), KPL::KPL_ERR_UNDEFINED);
    // The trailer dictionary is shared with the script, so entries put in after the source was
    // made are seen by the next call.
    trailer->put("Root", ref(1));
    trailer->put("Info", IPDFInteger::create(4));  // not a reference
    EXPECT_EQ(s->getRootReference()->getObjectNumber(), 1);
    EXPECT_FALSE(s->getInfoReference());
    KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1> ranges;
    s->getFreeObjectNumberRanges(ranges);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].first, 120u);
    // The second number is a length, not an end: 2147483647 - 120 numbers starting at 120.
    EXPECT_EQ(ranges[0].second, 2147483647u - 120u);
    EXPECT_EQ(script.xrefSizeQueries, 1);  // the job's cross-reference size
    trailer->put("Size", IPDFInteger::create(0));
    EXPECT_EQ(errorCodeOf([&] { s->getFreeObjectNumberRanges(ranges); }), KPL::KPL_ERR_GENERAL);
    // No object is scripted under -1, so the fake has no catalog to give.
    EXPECT_EQ(errorCodeOf([&] { s->getPagesReference(); }), KPL::KPL_ERR_UNDEFINED);  // no catalog
    EXPECT_EQ(errorCodeOf([] { CTulnPdfObjectSource::create(nullptr, nullptr, nullptr, 0); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(ObjectSourceTest, FileIdentifiersNeedTwoStrings) {
    auto trailer = dictionary();
    script.trailer = trailer;
    auto s = source();
    // Filled beforehand to show that a refused ID leaves both outputs as they were, even when its
    // first entry was a proper string.
    KPL::KPLSysString a = KPL::sysStr("keep"), b = KPL::sysStr("keep");
    const auto str = [](const char* t) { return IPDFString::create(t, false, false); };
    EXPECT_FALSE(s->getFileIdentifiers(a, b));
    KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> one{str("x")};
    trailer->put("ID", IPDFArray::createFromVector(one, false));
    EXPECT_FALSE(s->getFileIdentifiers(a, b));
    KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> mixed{str("x"), IPDFInteger::create(3)};
    trailer->put("ID", IPDFArray::createFromVector(mixed, false));
    EXPECT_FALSE(s->getFileIdentifiers(a, b));
    EXPECT_EQ(std::string(a), "keep");
    EXPECT_EQ(std::string(b), "keep");
    // Through a reference, as the reader may hand it.
    KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1> two{str("first"), str("second")};
    script.objects[9] = IPDFArray::createFromVector(two, false);
    // The ID is now a reference to object 9, so the source has to resolve it before it can look at
    // the two strings.
    trailer->put("ID", ref(9));
    EXPECT_TRUE(s->getFileIdentifiers(a, b));
    EXPECT_EQ(std::string(a), "first");
    EXPECT_EQ(std::string(b), "second");
}

// The object source walks direct dictionaries itself. At the first reference it stops and gives
// the job that reference with the keys still left, so the recorded start and keys show where the
// hand-over happened.
TEST_F(ObjectSourceTest, CachesAndPaths) {
    auto s = source();
    EXPECT_FALSE(s->objectExists(ref(5)));
    EXPECT_FALSE(s->objectExists(ref(5)));
    EXPECT_EQ(script.existenceQueries, 1);  // the absence is remembered
    auto catalog = dictionary();
    auto pages = dictionary();
    pages->put("Count", IPDFInteger::create(3));
    script.objects[2] = pages;
    catalog->put("Pages", ref(2));
    catalog->put("Version", IPDFInteger::create(7));
    script.objects[-1] = catalog;
    EXPECT_TRUE(s->objectExists(ref(2)));
    EXPECT_TRUE(s->objectExists(ref(2)));
    EXPECT_EQ(script.existenceQueries, 2);
    // The reference is returned as it stands in the catalog, without fetching the object.
    EXPECT_EQ(s->getPagesReference()->getObjectNumber(), 2);

    const char* const count[] = {"Pages", "Count", nullptr};
    KPL::shared_ptr<IPDFObject> found = s->getObjectAtPath(catalog, count);
    int32_t n = 0;
    ASSERT_TRUE(found && found->getInt(n));
    EXPECT_EQ(n, 3);
    // The first reference hands the rest of the walk to the job.
    EXPECT_EQ(script.pathStart, 2);
    EXPECT_EQ(script.pathKeys, std::vector<std::string>{"Count"});
    auto direct = dictionary();
    direct->put("Inner", ref(2));
    catalog->put("Direct", direct);
    const char* const throughDirect[] = {"Direct", "Inner", "Count", nullptr};
    // Direct is entered without the job. Inner is the reference, so the job again gets object 2
    // and the single key Count.
    found = s->getObjectAtPath(catalog, throughDirect);
    ASSERT_TRUE(found && found->getInt(n));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(script.pathKeys, std::vector<std::string>{"Count"});
    const char* const lastIsReference[] = {"Pages", nullptr};
    // The last key leads to a reference, and the caller still gets the object behind it: the job
    // is handed an empty key list and returns its starting object.
    EXPECT_EQ(s->getObjectAtPath(catalog, lastIsReference).get(), pages.get());
    EXPECT_TRUE(script.pathKeys.empty());
    const char* const pastNumber[] = {"Version", "Kids", nullptr};
    // Version is a number, so there is no step from it to Kids. A path that cannot be followed
    // gives null, as does a missing key, while a null start is an error.
    EXPECT_FALSE(s->getObjectAtPath(catalog, pastNumber));
    const char* const missing[] = {"Outlines", nullptr};
    EXPECT_FALSE(s->getObjectAtPath(catalog, missing));
    EXPECT_EQ(errorCodeOf([&] { s->getObjectAtPath(nullptr, count); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    const int objectFetchesBefore = script.objectFetches;
    // A reference goes to the job's getDictionary and not to getObject, hence the two separate
    // counts.
    EXPECT_EQ(s->resolveDictionary(ref(2)).get(), pages.get());
    EXPECT_EQ(script.dictionaryFetches, 1);  // through the job's dictionary cache
    EXPECT_EQ(script.objectFetches, objectFetchesBefore);
    // A direct dictionary is returned as it is. Null and other types give null without an error,
    // so callers may pass on whatever a lookup gave them.
    EXPECT_EQ(s->resolveDictionary(pages).get(), pages.get());
    EXPECT_FALSE(s->resolveDictionary(nullptr));
    EXPECT_FALSE(s->resolveDictionary(IPDFInteger::create(1)));

    const int fetches = script.objectFetches;
    // The flag is passed to the job with the fetch, so it must be set before the object is first
    // asked for: the second call below is answered from the cache and does not reach the job.
    s->setStreamConversionFlag(true);
    EXPECT_EQ(s->getObjectCached(ref(2)).get(), pages.get());
    EXPECT_TRUE(script.lastConvert);
    EXPECT_EQ(s->getObjectCached(ref(2)).get(), pages.get());
    EXPECT_EQ(script.objectFetches, fetches + 1);
    EXPECT_EQ(errorCodeOf([&] { s->getObject(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Page index 2 is object 10 + 2 in the fake's numbering.
    EXPECT_EQ(s->getPageReference(2)->getObjectNumber(), 12);
}

// The jobs read the font map of the font folder: the input makes it ready
// when it is made, before any file is opened.
TEST_F(RootTest, CreatingThePDFInputMakesTheFontMapReady) {
    const std::string map = impl()->fontMapPath();
    // Checked first, as the later check would prove nothing if the map were there already.
    EXPECT_FALSE(std::filesystem::exists(map));
    KPL::shared_ptr<IPDFInput> input = IPDFInput::create(root, nullptr);
    EXPECT_TRUE(std::filesystem::exists(map));
    // The settings are read from the concrete class, since no job is begun here that could show
    // them.
    auto* pdf = dynamic_cast<CPDFInput*>(input.get());
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->settings().fontFolder, fontFolderOf(map));
    EXPECT_EQ(pdf->settings().fontFolder, scratch.sub("cache") + "/TulnOrvo/");
    // The shared part refuses a null root.
    EXPECT_EQ(errorCodeOf([] { KPL::makeObject<CPDFInput>()->init(nullptr, nullptr); }), KPL::KPL_ERR_UNDEFINED);
}

// Both kinds of slash count as separators whatever the platform, and the last one stays in the
// result, so a file name can be appended directly.
TEST(PDFInputFontFolder, IsThePathUpToItsLastSeparator) {
    EXPECT_EQ(fontFolderOf("/home/u/.cache/TulnOrvo/FontMap"), "/home/u/.cache/TulnOrvo/");
    EXPECT_EQ(fontFolderOf("C:\\cache\\FontMap"), "C:\\cache\\");
    EXPECT_EQ(fontFolderOf(""), "");
}

}  // namespace
}  // namespace TulnOrvo::test
