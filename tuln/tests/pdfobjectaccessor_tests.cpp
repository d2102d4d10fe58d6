// The PDF object accessor over files opened by the interpreter's PDF reader
// (PDFfile on a %kpl% stream): the suite files and small files made here.
#include <dirent.h>

#include <cstring>
#include <sstream>

#include "kpltime.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "tulninstanceimpl.h"
#include "tulntest.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL::test {
namespace {

using TulnOrvo::CTulnPtr;
using TulnOrvo::IPdfObjectAccessor;
using TulnOrvo::object;

// Gives full paths, sorted, and an empty list when the directory cannot be opened, so the caller
// has to check the size. The length test comes before the compare because size() - 4 would wrap
// round on a shorter name, and it also drops a file called just ".pdf".
std::vector<std::string> suiteFiles() {
    std::vector<std::string> out;
    const std::string dir = std::string(ORVO_TESTFILES) + "/pdf-suite";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    // readdir gives names in no particular order. Sorting makes every run take the files in the
    // same order.
    std::sort(out.begin(), out.end());
    return out;
}

// A classic-table PDF of the numbered object bodies (object i + 1 is bodies[i]).
std::string buildPdf(const std::vector<std::string>& bodies, const std::string& trailer, const std::string& head = "") {
    // The second line of the prefix is a comment of bytes above 127, the usual PDF sign that the
    // file holds binary data. Whatever is passed as head follows it directly.
    return KPL::test::pdfWithTable(KPL::test::numberedFromOne(bodies), trailer, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n" + head);
}

std::string stream(const std::string& entries, const std::string& data) { return KPL::test::pdfStream(entries, data); }


// Fixture that keeps one interpreter instance with a decompression job running for the whole test.
// Each call of open() puts a new file on the interpreter and replaces the accessor, so a test can
// go through many files with one instance.
class AccessorTest : public BridgeTest {
protected:
    // Member initialisers run before this body, so the instance declared further down already
    // exists here.
    AccessorTest() { instance->beginDecompressionJob(nullptr); }
    ~AccessorTest() override {
        // The accessor holds a reference to a file object inside the interpreter, so it has to go
        // before the job ends. Left to the member destructors it would be released after endJob().
        accessor.reset();
        instance->endJob();
    }

    VmContext* ctx() const { return instance->getInterpreterContext(); }

    // Opens the bytes as the PDF input would: PDFfile over a %kpl% stream.
    void open(const std::string& bytes, bool pageTree = true) {
        // A second open() reuses the name test.pdf, so the accessor on the earlier file is dropped
        // before the stream behind that name changes.
        accessor.reset();
        shared_ptr<IRAInputStream> source = objectCast<IRAInputStream>(memoryStream(bytes));
        // The ASSERT macros return from open() and not from the test that called it. After a
        // failure here the accessor is null and the caller goes on, so a test that wants to stop
        // must check the accessor itself.
        ASSERT_TRUE(source);
        ASSERT_TRUE(instance->getKPLFS()->setStreamForFile(source, "test.pdf"));
        std::string why;
        // The error code is dropped and the error text is checked instead; an empty text means the
        // PostScript ran through. The dup leaves the file on the stack under its page count.
        errorCodeOf([&] { instance->sendPostScript("(%kpl%test.pdf) (r) file PDFfile dup PDFpagecount\n"); }, &why);
        ASSERT_EQ(why, "");
        // The page count is now on top at index 0 and the PDF file below it at index 1, which is
        // why the following lines use vmArg with 1.
        ASSERT_GE(vmStackCount(ctx()), 2);
        ASSERT_TRUE(pdfIsFile(vmArg(ctx(), 1)));
        accessor = IPdfObjectAccessor::create(session(), ctx(), vmArg(ctx(), 1), pageTree);
        accessor->setSourceStream(source);
        // Both operands are popped only after the accessor has been created, since it keeps a
        // reference of its own to the file and no longer depends on the stack.
        vmPop(ctx(), 2);
    }

    std::string text(const shared_ptr<IDOMMetadata>& md, uint32_t category, const char* key) {
        PValue v;
        if (!md->getProperty(category, key, v)) return "<none>";
        return std::string(toUTF8SysString(v.getString()));
    }
    // A key the dictionary lacks gives an empty handle and no error. Test it with empty() before
    // getType(), which raises an error on an empty handle.
    CTulnPtr<object> entry(const CTulnPtr<object>& dict, const char* key) {
        return accessor->getDictEntryByKey(dict.get(), key);
    }
    // Goes from the page index to a reference and from there to a dictionary with the inherited
    // entries filled in. An index at or past the page count raises an error in the first step. The
    // temporary handle lives to the end of the full expression, so the value taken from it stays
    // valid for the outer call.
    CTulnPtr<object> page(uint32_t n) {
        return CTulnPtr<object>(accessor->getInheritedPageDictionary(accessor->getPageReference(n).get()));
    }

    shared_ptr<CTulnInstance> instance = CTulnInstance::create(session());
    shared_ptr<IPdfObjectAccessor> accessor;
};


// The two counters make sure that the suite really holds a UTF-16 title and a cross-reference
// stream. Without them the branches for those cases could be skipped for every file and the test
// would still pass.
TEST_F(AccessorTest, SuiteFilesPagesAndDocumentInformation) {
    const std::vector<std::string> files = suiteFiles();
    ASSERT_GE(files.size(), 20u) << ORVO_TESTFILES;
    int utf16Titles = 0, objectStreams = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        open(readFileBytes(path));
        ASSERT_TRUE(accessor);
        ASSERT_GT(accessor->getPageCount(), 0u);
        for (uint32_t p = 0; p < accessor->getPageCount() && p < 10; ++p) {
            EXPECT_TRUE(accessor->isPageObject(accessor->getPageReference(p).get()));
            CTulnPtr<object> d = page(p);
            // Every page has its boxes and resources, its own or inherited, and no Parent.
            EXPECT_EQ(entry(d, "MediaBox").getType(), VT_ARRAY);
            EXPECT_EQ(entry(d, "Resources").getType(), VT_DICT);
            EXPECT_TRUE(entry(d, "Parent").empty());
            EXPECT_EQ(entry(d, "Type").getType(), VT_NAME);
        }
        EXPECT_GT(accessor->getXRefSize(), 0);
        // Starting at -1 makes the check below fail if getXRefInfo leaves the offset unwritten.
        int64_t offset = -1;
        bool isStream = false;
        accessor->getXRefInfo(offset, isStream);
        EXPECT_GT(offset, 0);
        if (isStream) ++objectStreams;
        shared_ptr<IDOMMetadata> md = accessor->getDocumentMetadata();
        const std::string title = text(md, 1, "Title"), subject = text(md, 1, "Subject");
        // The suite name may stand in either entry, so one match is enough.
        EXPECT_TRUE(title.find("Olvand PDF Output Test Suite") != std::string::npos ||
                    subject.find("Olvand PDF Output Test Suite") != std::string::npos)
            << title << " / " << subject;
        char version[8];
        // Only the first two characters are compared, the major version and the dot. A version of
        // 1.4 against a metadata entry of 1.7 passes, as both give "1.".
        std::snprintf(version, sizeof version, "%0.1f", double(accessor->getPdfVersion()));
        EXPECT_EQ(text(md, 4, "Version").substr(0, 2), std::string(version).substr(0, 2));
        // The type asserted next is that of the dictionary, not of a reference, so this lookup
        // also resolves an Info entry written as a reference.
        CTulnPtr<object> info = accessor->getDictEntry(accessor->getTrailer().get(), SN_Info);
        ASSERT_EQ(info.getType(), VT_DICT);
        CTulnPtr<object> raw = entry(info, "Title");
        // The order of the two tests matters: a file without a Title gives an empty handle, and
        // getType() on that would raise an error.
        if (!raw.empty() && raw.getType() == VT_STRING) {
            const std::string bytes(accessor->getString(raw.get()));
            // The casts are needed because char may be signed. The byte 0xFE would then compare as
            // -2 and the byte order mark would go unnoticed.
            if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
                ++utf16Titles;
                // The UTF-16BE bytes decoded, not the bytes as characters.
                KPLString units;
                // Starts after the two bytes of the mark and joins each pair with the high byte
                // first, so 00 41 becomes U+0041. The condition i + 1 < size() leaves out an odd
                // last byte.
                for (size_t i = 2; i + 1 < bytes.size(); i += 2)
                    units += char16_t(unsigned(uint8_t(bytes[i])) << 8 | uint8_t(bytes[i + 1]));
                EXPECT_EQ(title, std::string(toUTF8SysString(units)));
            }
        }
    }
    EXPECT_GE(utf16Titles, 1);
    EXPECT_GE(objectStreams, 1);
}

TEST_F(AccessorTest, ObjectStreamsReferencesAndConversion) {
    open(readFileBytes(std::string(ORVO_TESTFILES) + "/pdf-suite/type1-text-objstm.pdf"));
    // Page objects of an object stream resolve like any other.
    CTulnPtr<object> ref = CTulnPtr<object>(accessor->getPageReference(0));
    // The page lookup hands back the reference unresolved; resolve() then fetches the dictionary
    // it names.
    EXPECT_EQ(ref.getType(), VT_PDFREF);
    CTulnPtr<object> pageDict = accessor->resolve(ref.get());
    // The second argument is the store key. Zero keeps Parent a plain reference, while 77 further
    // down turns the same entry into a far reference with 77 in both store words.
    ASSERT_EQ(pageDict.getType(), VT_DICT);
    // References stay references; a store key makes far references.
    shared_ptr<TulnOrvo::IPDFObject> converted = accessor->readObject(pageDict.get(), 0, false, false);
    auto dict = objectCast<TulnOrvo::IPDFDictionary>(converted);
    ASSERT_TRUE(dict);
    EXPECT_TRUE(objectCast<TulnOrvo::IPDFReference>(dict->get("Parent")));
    auto far = objectCast<TulnOrvo::IPDFDictionary>(accessor->readObject(pageDict.get(), 77, false, false));
    auto parent = objectCast<TulnOrvo::IPDFFarReference>(far->get("Parent"));
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->getFarReference().storeWord1, 77u);
    EXPECT_EQ(parent->getFarReference().storeWord2, 77u);
    // getObject of an object number past the table gives null or nothing, not an error.
    CTulnPtr<object> missing = accessor->getObject(999999, 0);
    EXPECT_TRUE(missing.empty() || missing.getType() == VT_NULL);
    EXPECT_FALSE(accessor->objectExists(999999, 0));
    // The positive counterpart uses the number and generation from the page's own reference, so it
    // does not depend on how the suite file is numbered.
    EXPECT_TRUE(accessor->objectExists(uint32_t(pdfRefOf(ref.get())->objNum), uint32_t(pdfRefOf(ref.get())->gen)));
}

// A small file with the cases the suite does not hold.
std::string fixture() {
    // Objects 5 and 9 hold this same text compressed. Object 5 has a plain filter name; object 9
    // has a filter array with DecodeParms, so the stream test can send one known text down both
    // decoding paths.
    const std::string data = "BT /F1 12 Tf (Hello) Tj ET";
    // A body's position is its object number. An object inserted in the middle would break the
    // references between the bodies, the tests that fetch objects 5, 7 and 9 by number, and the
    // expected table size of 10. New cases belong at the end, with that size raised.
    return buildPdf(
        {
            "<< /Type /Catalog /Pages 2 0 R /Extensions << /ADBE << /BaseVersion /1.7 /ExtensionLevel 3 >> >> "
            "/PageMode /UseOutlines /MarkInfo << /Marked true >> /ViewerPreferences << /Duplex /DuplexFlipLongEdge "
            "/NumCopies 2 >> >>",
            "<< /Type /Pages /Kids [3 0 R 7 (skip) 4 0 R] /Count 3 /Rotate 180 /MediaBox [0 0 100 200] "
            "/TrimBox [1 1 99 199] /Resources << /Font << >> >> >>",
            "<< /Type /Page /Parent 2 0 R /Rotate 90 /Contents 5 0 R >>",
            "<< /Type /Pages /Parent 2 0 R /Kids [6 0 R 8 0 R] /Count 2 /MediaBox [0 0 300 400] >>",
            stream("/Filter /FlateDecode", zlibCompress(data)),
            "<< /Type /Page /Parent 4 0 R >>",
            "<< /Title (caf\xe9) /Subject <FEFF0041> /Author () /Keywords <00> /Trapped /True /Flag true "
            "/Count 5 /Big 2000000000 /Ratio 0.1 /ModDate 2.5 /CreationDate (D:20240101) >>",
            "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 10 10] /Contents 9 0 R >>",
            stream("/Filter [/FlateDecode] /DecodeParms [<< /Predictor 1 >>]", zlibCompress(data)),
        },
        "/Root 1 0 R /Info 7 0 R /ID [<FF00> <0102>]");
}

TEST_F(AccessorTest, PageTreeInheritanceAndNumbering) {
    open(fixture());
    ASSERT_EQ(accessor->getPageCount(), 3u);
    // Page 0 is object 3, with its own Rotate of 90 and the root's box of width 100. Page 1 is
    // object 6, which has neither: it gets 180 from the root and the box of width 300 from node 4,
    // the nearer ancestor. Page 2 is object 8, whose own box of width 10 wins over both.
    const struct {
        uint32_t page;
        int rotate;
        double mediaWidth;
    } cases[] = {{0, 90, 100}, {1, 180, 300}, {2, 180, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        CTulnPtr<object> d = page(c.page);
        EXPECT_EQ(accessor->getNumber(entry(d, "Rotate").get()), c.rotate);
        CTulnPtr<object> box = entry(d, "MediaBox");
        ASSERT_EQ(box.getType(), VT_ARRAY);
        // Element 2 of a box is its right edge. The boxes in the fixture start at 0, so it equals
        // the width.
        EXPECT_EQ(accessor->getNumber(objArrayGet(vmArr(box.get()), 2)), c.mediaWidth);
        EXPECT_EQ(entry(d, "TrimBox").getType(), VT_ARRAY);  // from the root
        EXPECT_EQ(entry(d, "Resources").getType(), VT_DICT);
        EXPECT_TRUE(entry(d, "Parent").empty());
    }
    // The (skip) kid is not a page; an index past the count is refused.
    EXPECT_EQ(errorCodeOf([&] { accessor->getPageReference(3); }), KPL_ERR_BAD_ARGUMENTS);
    // Asked after the refused index, this also shows that the error left the accessor usable.
    EXPECT_TRUE(accessor->isPageObject(accessor->getPageReference(2).get()));

}

TEST_F(AccessorTest, BrokenPageTrees) {
    const struct {
        const char* kids;
        const char* count;
        int code;
    } cases[] = {
        {"[<< /Type /Page >>]", "1", KPL_ERR_UNDEFINED},   // a direct page
        {"[2 0 R]", "1", KPL_ERR_UNDEFINED},               // the root is its own kid: a loop
        {"[3 0 R]", "0", KPL_ERR_BAD_ARGUMENTS},           // no pages counted
        {"[3 0 R 3 0 R]", "1", KPL_ERR_BAD_ARGUMENTS},     // more pages than the count: past it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kids);
        // Only Kids and Count change from case to case. Object 3 is a sound page, so an error
        // comes from the tree and not from the page itself.
        open(buildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                       std::string("<< /Type /Pages /Kids ") + c.kids + " /Count " + c.count + " >>",
                       "<< /Type /Page /Parent 2 0 R >>"},
                      "/Root 1 0 R"));
        // open() has already asserted that the interpreter opens the file and counts its pages
        // without an error, so the code seen here comes from the accessor's own walk. The first
        // lookup that fails decides it. In the last case page 0 is found, and page 1 is refused
        // because the Count is 1.
        const int code = errorCodeOf([&] {
            for (uint32_t p = 0; p < 2; ++p) accessor->getPageReference(p);
        });
        EXPECT_EQ(code, c.code);
    }
}

// A root with more page kids than the threshold records every kid at the
// first lookup; one with no more than that reads only as far as the page.
// Kid 11 does not resolve to a dictionary, so reading it fails the lookup.
TEST_F(AccessorTest, TheKidsThresholdDecidesWhetherTheFirstLookupReadsEveryKid) {
    // The last three thresholds fall back to 3000. As 21 kids are not more than that, the lookup
    // stops at page 10 and the result is 0, where a valid 20 would make it read on to the bad kid.
    const struct {
        const char* threshold;  // PDF_KIDS_ARRAY_THRESHOLD, null for unset
        int kids;
        int code;
    } cases[] = {
        {nullptr, 3000, 0},                  // not more than 3000: page 10 is found first
        {nullptr, 3001, KPL_ERR_UNDEFINED},  // more: every kid is read, the bad one too
        {"20", 21, KPL_ERR_UNDEFINED},
        {"20", 20, 0},
        {"20x", 21, 0},  // not a whole number: the default
        {"0", 21, 0},
        {"-5", 21, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.threshold ? c.threshold : "unset") << " " << c.kids);
        // The variable has to be set before open(): the value is taken while the file is opened,
        // and a change after that has no effect on the accessor.
        if (c.threshold) setenv("PDF_KIDS_ARRAY_THRESHOLD", c.threshold, 1);
        else unsetenv("PDF_KIDS_ARRAY_THRESHOLD");
        // The empty second body is the Pages node, filled in below once its kids are known. The
        // fourth is the number 42, which the bad kid refers to.
        std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Page /Parent 2 0 R >>",
                                           "42"};
        std::string kids;
        // The same page object serves for every good kid, so even 3001 kids need just four
        // objects. The bad kid has index 11, one past the page asked for, so a lookup that stops
        // at page 10 does not reach it.
        for (int i = 0; i < c.kids; ++i) kids += i == 11 ? "4 0 R " : "3 0 R ";
        bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(c.kids) + " >>";
        open(buildPdf(bodies, "/Root 1 0 R"));
        EXPECT_EQ(errorCodeOf([&] { accessor->getPageReference(10); }), c.code);
    }
    // The environment belongs to the whole process, so a value left behind would change the tests
    // that run later.
    unsetenv("PDF_KIDS_ARRAY_THRESHOLD");
}

// Pages are numbered by the Count of the nodes passed over: a node that
// counts fewer pages than it holds shifts the pages after it, and a page
// beyond the root's Count is refused when the walk records it.
TEST_F(AccessorTest, PageNumbersFollowTheCountsOfTheNodesPassedOver) {
    // Root: [node A (Count 1, two pages: 4, 5), page 6]; Count 2.
    open(buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
                   "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 3 0 R /Rotate 90 >>", "<< /Type /Page /Parent 3 0 R /Rotate 180 >>",
                   "<< /Type /Page /Parent 2 0 R /Rotate 270 >>"},
                  "/Root 1 0 R"));
    ASSERT_EQ(accessor->getPageCount(), 2u);
    // Rotate tells which object was found. Page 0 lies within node A's Count of 1 and is object 4,
    // with 90. For page 1 the walk passes over A, adds 1 and comes to object 6, with 270. Object
    // 5, with 180, is reached by neither index.
    EXPECT_EQ(accessor->getNumber(entry(page(0), "Rotate").get()), 90);
    EXPECT_EQ(accessor->getNumber(entry(page(1), "Rotate").get()), 270);
    // More pages below a recording root than its Count: the one past the table is error 17.
    setenv("PDF_KIDS_ARRAY_THRESHOLD", "1", 1);
    // Three kids are more than the threshold of 1, so the first lookup records them all. The Count
    // of 2 gives a table for indexes 0 and 1, and the third kid would be index 2. The lookup
    // therefore fails although page 0 itself exists.
    open(buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 3 0 R 3 0 R] /Count 2 >>",
                   "<< /Type /Page /Parent 2 0 R >>"},
                  "/Root 1 0 R"));
    // The threshold is cleared before the lookup but still applies to it, because it was read
    // during open().
    unsetenv("PDF_KIDS_ARRAY_THRESHOLD");
    EXPECT_EQ(errorCodeOf([&] { accessor->getPageReference(0); }), KPL_ERR_VECTOR_ACCESS);
}

TEST_F(AccessorTest, DocumentMetadataValues) {
    open(fixture());
    shared_ptr<IDOMMetadata> md = accessor->getDocumentMetadata();
    // The header says 1.4; the BaseVersion in the catalog's Extensions takes its place.
    EXPECT_EQ(text(md, 4, "Version"), "1.7");
    PValue v;
    // The one variable v is used for all the lookups, so each has to be asserted before its value
    // is read. Otherwise a missing property could be judged by the value of the one before.
    ASSERT_TRUE(md->getProperty(4, "ExtensionLevel", v));
    EXPECT_EQ(v.getInt(), 3);
    // The single byte E9 is read as a character and comes back as the two UTF-8 bytes C3 A9. The
    // Subject, which starts with a byte order mark, is read as UTF-16 instead: FEFF 0041 gives
    // "A".
    EXPECT_EQ(text(md, 1, "Title"), "caf\xc3\xa9");
    EXPECT_EQ(text(md, 1, "Subject"), "A");
    EXPECT_EQ(text(md, 1, "Author"), "");
    // A string of a single zero byte counts as empty text, but the property is still there.
    EXPECT_EQ(text(md, 1, "Keywords"), "");
    EXPECT_EQ(text(md, 1, "Trapped"), "True");
    EXPECT_EQ(text(md, 3, "PageMode"), "UseOutlines");
    EXPECT_EQ(text(md, 2, "Duplex"), "DuplexFlipLongEdge");
    ASSERT_TRUE(md->getProperty(2, "NumCopies", v));
    EXPECT_EQ(v.getInt(), 2);
    ASSERT_TRUE(md->getProperty(1, "Flag", v));
    EXPECT_TRUE(v.getBool());
    ASSERT_TRUE(md->getProperty(4, "Marked", v));
    EXPECT_TRUE(v.getBool());
    ASSERT_TRUE(md->getProperty(1, "Count", v));
    EXPECT_EQ(v.getInt(), 5);
    ASSERT_TRUE(md->getProperty(1, "Big", v));  // a number object gives a double
    EXPECT_EQ(v.getDouble(), 2000000000.0);
    ASSERT_TRUE(md->getProperty(1, "Ratio", v));
    // The real is held in single precision, so 0.1 comes back as about 0.1000000015. A comparison
    // with the double 0.1 would fail.
    EXPECT_EQ(v.getDouble(), double(0.1f));
    ASSERT_TRUE(md->getProperty(1, "ModDate", v));
    // A ModDate written as a number stays a number; it is not turned into a date.
    EXPECT_EQ(v.getDouble(), 2.5);
    ASSERT_TRUE(md->getProperty(1, "CreationDate", v));  // a date string gives a date
    ASSERT_TRUE(dynamicCast<IKPLTime>(v.getKPLObject()));
    // The source string has no time of day, and the output adds none.
    EXPECT_EQ(dynamicCast<IKPLTime>(v.getKPLObject())->toXMPString(), "2024-01-01");
    ASSERT_TRUE(md->getProperty(4, "FileIdentifier1", v));
    // The first ID string is FF 00. Each byte becomes one character and the zero is kept, so the
    // expected text needs its explicit length of 2; without it the literal would end at the zero.
    EXPECT_EQ(std::u16string(v.getString()), std::u16string(u"\u00ff\u0000", 2));
    EXPECT_FALSE(md->getProperty(4, "Linearized", v));
    // Nine objects and entry 0 of the table.
    EXPECT_EQ(accessor->getXRefSize(), 10);
}

// A one-page file with the Info entries and, when given, a catalog XMP packet.
std::string withMetadata(const std::string& info, const std::string& xmp) {
    // The Metadata reference and the body appended below depend on the same condition. The Info is
    // object 4, so the packet becomes object 5, the number the catalog names.
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R" + std::string(xmp.empty() ? "" : " /Metadata 5 0 R") + " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
        "<< " + info + " >>"};
    if (!xmp.empty()) bodies.push_back(stream("/Type /Metadata /Subtype /XML", xmp));
    return buildPdf(bodies, "/Root 1 0 R /Info 4 0 R");
}

// An empty date leaves out the MetadataDate element altogether instead of writing an empty one.
// The extra text goes inside the Description after the fixed entries, so its elements must declare
// any further namespaces themselves.
std::string xmpPacket(const std::string& metadataDate, const std::string& extra = "") {
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
           "xmlns:dc='http://purl.org/dc/elements/1.1/'>" +
           (metadataDate.empty() ? "" : "<xmp:MetadataDate>" + metadataDate + "</xmp:MetadataDate>") +
           "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>XMP title</rdf:li></rdf:Alt></dc:title>"
           "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>XMP subject</rdf:li></rdf:Alt></dc:description>"
           "<dc:creator><rdf:Seq><rdf:li>XMP author</rdf:li></rdf:Seq></dc:creator>" +
           extra + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// The job metadata of files whose Info and XMP packet disagree.
TEST_F(AccessorTest, DocumentInformationTakesTheCurrentXmpPacket) {
    // 12:00 at +02:00 is 10:00:00 UTC, the moment the packets are measured against. The packet of
    // 10:00:00Z is equally old and wins; the one of 09:59:59Z is a second older and does not.
    // There is no Author here, so that column shows whether anything was taken from the packet.
    const std::string info = "/Title (Info title) /Subject (Info subject) /ModDate (D:20200601120000+02'00')";
    // A standard claim does not depend on the packet being current: the PDF/A and PDF/UA rows have
    // no MetadataDate and keep the Info title, yet part 2 with conformance B gives "PDF/A-2B". In
    // the row with the second rdf:Alt the packet is new enough, but even its author is missing, so
    // one unreadable title costs the whole packet.
    const struct {
        const char* what;
        std::string xmp;
        const char* title;
        const char* subject;
        const char* author;
        const char* standard;
    } cases[] = {
        {"a packet as old as the Info", xmpPacket("2020-06-01T10:00:00Z"), "XMP title", "XMP subject", "XMP author", "<none>"},
        {"a newer packet", xmpPacket("2021-01-01T00:00:00Z"), "XMP title", "XMP subject", "XMP author", "<none>"},
        {"an older packet fills only the missing entries", xmpPacket("2020-06-01T09:59:59Z"), "Info title",
         "Info subject", "XMP author", "<none>"},
        {"a packet without a MetadataDate", xmpPacket(""), "Info title", "Info subject", "XMP author", "<none>"},
        {"a malformed packet: the default packet's rules", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><broken>", "Info title",
         "Info subject", "<none>", "<none>"},
        {"a PDF/A claim", xmpPacket("", "<a:part xmlns:a='http://www.aiim.org/pdfa/ns/id/'>2</a:part>"
                                        "<a:conformance xmlns:a='http://www.aiim.org/pdfa/ns/id/'>B</a:conformance>"),
         "Info title", "Info subject", "XMP author", "PDF/A-2B"},
        {"a PDF/UA claim", xmpPacket("", "<u:part xmlns:u='http://www.aiim.org/pdfua/ns/id/'>1</u:part>"), "Info title",
         "Info subject", "XMP author", "PDF/UA-1"},
        {"a title the packet cannot hand over: left out with a warning",
         xmpPacket("2021-01-01T00:00:00Z").replace(xmpPacket("2021-01-01T00:00:00Z").find("</dc:title>"), 11,
                                                   "<rdf:Alt/></dc:title>"),
         "Info title", "Info subject", "<none>", "<none>"},
        {"no packet", "", "Info title", "Info subject", "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(withMetadata(info, c.xmp));
        shared_ptr<IDOMMetadata> md = accessor->getDocumentMetadata();
        EXPECT_EQ(text(md, 1, "Title"), c.title);
        EXPECT_EQ(text(md, 1, "Subject"), c.subject);
        EXPECT_EQ(text(md, 1, "Author"), c.author);
        EXPECT_EQ(text(md, 4, "Standard"), c.standard);
    }
    // The Info's PDF/X entry comes before the packet's claim; without a date no packet is current.
    open(withMetadata("/Title (T) /GTS_PDFXVersion (PDF/X-1a:2001) /ModDate (not a date)",
                      xmpPacket("2021-01-01T00:00:00Z", "<a:part xmlns:a='http://www.aiim.org/pdfa/ns/id/'>1</a:part>"
                                                        "<a:conformance xmlns:a='http://www.aiim.org/pdfa/ns/id/'>A</a:conformance>")));
    shared_ptr<IDOMMetadata> md = accessor->getDocumentMetadata();
    // The packet claims PDF/A with part 1 and conformance A, and the Info entry wins over it.
    EXPECT_EQ(text(md, 4, "Standard"), "PDF/X-1a:2001");
    EXPECT_EQ(text(md, 1, "Title"), "T");
    PValue v;
    // A date that cannot be read is left out; it does not come through as text. Without it the
    // Info title stays, even against a packet dated 2021.
    EXPECT_FALSE(md->getProperty(1, "ModDate", v));
}

// A linearization dictionary counts only as the file's first object and with L its length.
TEST_F(AccessorTest, LinearizationNeedsTheFirstObjectAndTheFileLength) {
    const struct {
        bool first;
        int64_t off;
        bool linearized;
    } cases[] = {{true, 0, true}, {true, 1, false}, {false, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.off);
        std::string bytes;
        int64_t length = 0;
        // L must state the length of a file that contains L itself. The first round writes a
        // provisional number and measures the file, the second writes the measured length, and the
        // third repeats the same bytes. This settles because the number is padded to ten digits,
        // so its value does not alter the length.
        for (int round = 0; round < 3; ++round) {
            char lin[128];
            std::snprintf(lin, sizeof lin, "<< /Linearized 1 /L %010lld /H [0 0] /O 4 /E 0 /N 1 >>",
                          (long long)(length + c.off));
            std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 3 0 R >>", "<< >>",
                                               "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                               "<< /Type /Page /Parent 3 0 R >>"};
            bodies[c.first ? 1 : 1] = lin;
            // The swap makes the linearization dictionary object 1 and the catalog object 2, so
            // Root has to follow. The page tree sits in objects 3 and 4 and keeps its references.
            // Without the swap the dictionary has the right length but comes second.
            if (c.first) std::swap(bodies[0], bodies[1]);
            bytes = buildPdf(bodies, c.first ? "/Root 2 0 R" : "/Root 1 0 R");
            length = int64_t(bytes.size());
        }
        open(bytes);
        PValue v;
        EXPECT_EQ(accessor->getDocumentMetadata()->getProperty(4, "Linearized", v), c.linearized);
    }
}

// Integers past 32 bits keep their low 32 bits; null entries are not
// copied; one name converts to one object for the accessor's life.
TEST_F(AccessorTest, ConversionKeepsLowBitsDropsNullsAndSharesNames) {
    open(buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R >>", "<< /A null /B 4294967301 /C [4294967301 /N 2.5] /D /N >>"},
                  "/Root 1 0 R"));
    CTulnPtr<object> o = accessor->getObject(4, 0);
    auto d = objectCast<TulnOrvo::IPDFDictionary>(accessor->readObject(o.get(), 0, false, false));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->get("A"));
    auto b = objectCast<TulnOrvo::IPDFInteger>(d->get("B"));
    ASSERT_TRUE(b);
    // 4294967301 is 2^32 + 5, so the low 32 bits are 5. The same number inside the array has to
    // give the same result.
    EXPECT_EQ(b->getValue(), 5);
    auto c = objectCast<TulnOrvo::IPDFArray>(d->get("C"));
    ASSERT_TRUE(c);
    auto c0 = objectCast<TulnOrvo::IPDFInteger>(c->get(0));
    ASSERT_TRUE(c0);
    EXPECT_EQ(c0->getValue(), 5);
    EXPECT_TRUE(objectCast<TulnOrvo::IPDFReal>(c->get(2)));
    // The same name, met twice, is one object.
    EXPECT_EQ(c->get(1).get(), d->get("D").get());
}

TEST_F(AccessorTest, StreamDataRawDecodedAndCached) {
    open(fixture());
    const std::string data = "BT /F1 12 Tf (Hello) Tj ET";
    CTulnPtr<object> s5 = accessor->getObject(5, 0);
    ASSERT_EQ(s5.getType(), VT_PDFSTREAM);
    // The fixture compressed the same text with the same function, so the stored bytes can be
    // compared exactly.
    EXPECT_EQ(readAll(accessor->getRawStreamData(s5.get())), zlibCompress(data));
    // A stop filter of 0 means no stop: all the filters are undone.
    EXPECT_EQ(readAll(accessor->getStreamData(s5.get(), 0)), data);
    // Stopping at the first filter gives the bytes as stored; a stop filter the
    // stream does not use decodes fully.
    EXPECT_EQ(readAll(accessor->getStreamData(s5.get(), SN_FlateDecode)), zlibCompress(data));
    EXPECT_EQ(readAll(accessor->getStreamData(s5.get(), SN_DCTDecode)), data);
    // Two readers over one cached copy, each with its own position.
    shared_ptr<IRAInputStream> a = accessor->getStreamData(s5.get(), 0), b = accessor->getStreamData(s5.get(), 0);
    EXPECT_NE(a.get(), b.get());
    // Reader a takes one byte before b is read. If they shared a position, b would come back
    // without its leading B.
    a->open();
    char c;
    EXPECT_EQ(a->read(&c, 1), 1);
    EXPECT_EQ(readAll(b), data);
    // DecodeParms send the stream through the interpreter's filters.
    CTulnPtr<object> s9 = accessor->getObject(9, 0);
    EXPECT_EQ(readAll(accessor->getStreamData(s9.get(), 0)), data);
    // With both flags set the converted stream carries decoded data; with both clear, as further
    // down, it carries the stored bytes. The Filter entry remains in the decoded one too, so its
    // presence does not tell which kind a stream holds.
    auto converted = objectCast<TulnOrvo::IPDFStream>(accessor->readObject(s5.get(), 0, true, true));
    ASSERT_TRUE(converted);
    EXPECT_EQ(readAll(converted->getStream()), data);
    EXPECT_TRUE(converted->get("Filter"));  // the dictionary as written
    auto raw = objectCast<TulnOrvo::IPDFStream>(accessor->readObject(s5.get(), 0, false, false));
    EXPECT_EQ(readAll(raw->getStream()), zlibCompress(data));
}

TEST_F(AccessorTest, ResolutionKeepsTheInterpretersScannerState) {
    open(fixture());
    // The snapshot is taken after open(), which runs PostScript of its own and may move the
    // scanner. The character class table is a separate member and needs its own copy.
    const VmScanner before = ctx()->g->scanner;
    int8_t classes[256];
    std::memcpy(classes, ctx()->g->charClass, sizeof classes);
    // Two different routes are tried: fetching an object from the file, and decoding object 9,
    // whose DecodeParms bring in the interpreter's filters.
    accessor->getObject(7, 0);
    accessor->getStreamData(accessor->getObject(9, 0).get(), 0);
    EXPECT_EQ(std::memcmp(&before, &ctx()->g->scanner, sizeof before), 0);
    EXPECT_EQ(std::memcmp(classes, ctx()->g->charClass, sizeof classes), 0);
}

TEST_F(AccessorTest, ReleasingTheAccessorReleasesTheFile) {
    open(fixture());
    // This handle keeps the file object alive after the accessor has gone, so its count can still
    // be read. The count in held includes both, and exactly one reference may go.
    CTulnPtr<object> file = accessor->getPdfFile();
    const int32_t held = vmObj(file.get())->refs;
    accessor.reset();
    EXPECT_EQ(vmObj(file.get())->refs, held - 1);
}

TEST_F(AccessorTest, HandlesCountTheirReferencesAndNameTheirTypes) {
    VmContext* c = ctx();
    // The test owns the reference that comes with the new dictionary and gives it back at the end.
    // The counts below are measured from base, which includes it.
    VmDict* d = vmNewDict(c, 1, 0);
    ASSERT_TRUE(d);
    const VmValue v = vmVal(d);
    const int32_t base = vmObj(v)->refs;
    {
        CTulnPtr<object> a;
        a.assignWithContext(c, v, true);  // a reference of its own
        EXPECT_EQ(vmObj(v)->refs, base + 1);
        CTulnPtr<object> b(a);
        EXPECT_EQ(vmObj(v)->refs, base + 2);
        b.release();
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(vmObj(v)->refs, base + 1);
        // The added reference is the one that adopted takes over. With false the handle does not
        // count again but still releases at the end of the block, so without this line the count
        // would end up one too low.
        objAddRef(v);
        CTulnPtr<object> adopted;
        adopted.assignWithContext(c, v, false);  // the caller's reference
        EXPECT_EQ(vmObj(v)->refs, base + 2);
        CTulnPtr<object> raw;
        // A handle needs a context before it can take a bare value; one that has been through
        // assignWithContext has it. The refused calls must leave the count alone, which the check
        // after the block confirms.
        EXPECT_EQ(errorCodeOf([&] { raw.assignRaw(v); }), KPL_ERR_UNDEFINED);  // no context yet
        CTulnPtr<object> none;
        EXPECT_EQ(errorCodeOf([&] { none.assignWithContext(nullptr, v, true); }), KPL_ERR_BAD_ARGUMENTS);
        CTulnPtr<object> marker;
        marker.assignWithContext(c, 362, true);  // the empty marker
        EXPECT_TRUE(marker.empty());
    }
    EXPECT_EQ(vmObj(v)->refs, base);
    // Types: the heap object's own byte, then the immediates.
    const struct {
        VmValue value;
        int type;
    } types[] = {
        {v, VT_DICT}, {nameFromCString(c, "N"), VT_NAME}, {vmInt(3), VT_INTEGER}, {VM_TRUE, VT_BOOLEAN},
        {VM_FALSE, VT_BOOLEAN}, {VM_NULL, VT_NULL}, {VM_MARK, VT_MARK},
    };
    for (const auto& t : types) {
        // Each handle lives for one round and gives back what it took, so the dictionary is still
        // there for the release at the end.
        CTulnPtr<object> h(c, t.value);
        EXPECT_EQ(h.getType(), t.type) << t.type;
    }
    EXPECT_EQ(errorCodeOf([&] { (void)CTulnPtr<object>().getType(); }), KPL_ERR_UNDEFINED);
    objRelease(c, v);
}

TEST_F(AccessorTest, ValuesAndArguments) {
    open(fixture());
    CTulnPtr<object> info = accessor->getObject(7, 0);
    // The value is a name, not a string; getString takes both.
    EXPECT_EQ(accessor->getString(entry(info, "Trapped").get()), "True");
    EXPECT_EQ(accessor->getNumber(entry(info, "Big").get()), 2000000000.0);
    EXPECT_EQ(accessor->getNumber(entry(info, "Ratio").get()), double(0.1f));
    EXPECT_TRUE(entry(info, "Nothing").empty());
    // Title is a string, and getNumber refuses it without trying to convert it.
    EXPECT_EQ(errorCodeOf([&] { accessor->getNumber(entry(info, "Title").get()); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { accessor->resolve(0); }), KPL_ERR_BAD_ARGUMENTS);
    // Keys by value: a name or an integer key is looked up; a special immediate is refused.
    EXPECT_EQ(accessor->getString(accessor->getDictEntryByName(info.get(), nameFromCString(ctx(), "Trapped")).get()),
              "True");
    VmDict* byNumber = vmNewDict(ctx(), 2, 0);
    ASSERT_TRUE(byNumber);
    ASSERT_EQ(dictPut(ctx(), byNumber, vmInt(7), vmInt(49)), 0);
    CTulnPtr<object> numbered(ctx(), vmVal(byNumber));
    // The handle took its own reference when it was made, so the test's can go now. From here
    // numbered alone keeps the dictionary alive.
    objRelease(ctx(), vmVal(byNumber));
    EXPECT_EQ(accessor->getNumber(accessor->getDictEntryByName(numbered.get(), vmInt(7)).get()), 49.0);
    // A permitted key that is not found gives an empty handle, unlike the refused keys below,
    // which raise an error.
    EXPECT_TRUE(accessor->getDictEntryByName(numbered.get(), vmInt(8)).empty());
    for (VmValue special : {VM_NULL, VM_TRUE, VM_FALSE, VM_MARK, VM_EMPTY})
        EXPECT_EQ(errorCodeOf([&] { accessor->getDictEntryByName(numbered.get(), special); }), KPL_ERR_BAD_ARGUMENTS);
    // create() insists on a file value, and 0 is none. An accessor without a file comes from
    // createForContext().
    EXPECT_EQ(errorCodeOf([&] { IPdfObjectAccessor::create(session(), ctx(), 0, false); }), KPL_ERR_BAD_ARGUMENTS);
    // An accessor without a file reads direct values only.
    shared_ptr<IPdfObjectAccessor> bare = IPdfObjectAccessor::createForContext(session(), ctx());
    EXPECT_EQ(bare->getNumber(vmInt(4)), 4.0);
    // Without a file the two lookups fail with different codes: the catalog is undefined, while
    // the page index is a bad argument, as it is for any index past the count.
    EXPECT_EQ(errorCodeOf([&] { bare->getCatalog(); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { bare->getPageReference(0); }), KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace KPL::test
