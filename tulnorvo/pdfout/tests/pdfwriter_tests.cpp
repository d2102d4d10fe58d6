// The PDF output writer against the recording job: start-up and the job
// record, the calling order, page accumulation, user units, aborts and the
// release of an unfinished writer.
#include <unistd.h>

#include <atomic>
#include <lcms2.h>
#include <string>
#include <vector>

#include "assembly.h"
#include "customtransform.h"
#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domfunction.h"
#include "domglyphs.h"
#include "dompath.h"
#include "fonttesthelpers.h"
#include "invisibletextglyphrepeater.h"
#include "notdefprocessor.h"
#include "ttfglyphnamer.h"
#include "tthintprocessor.h"
#include "kplcolormanager.h"
#include "kpltime.h"
#include "domgroup.h"
#include "domoutline.h"
#include "page.h"
#include "pdfoutput.h"
#include "pdfoutputtestjob.h"
#include "pdfstandardscommon.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// An abort source the test flips by hand: AbortDuringWritePage hands it to the output through a
// progress monitor and sets the flag between two calls. The flag is atomic, so a poll from another
// thread would still be well defined.
class CTestAbort : public IAbort {
public:
    bool isAborted() override { return aborted.load(); }
    std::atomic<bool> aborted{false};
};

// An output that keeps nothing and counts its closes.
class CMemoryStream : public KPL::IOutputStream {
public:
    KPL::CClassID getClassID() const override { return {}; }
    // The factory hooks answer false or nothing, because the tests make the stream directly with
    // makeObject and never configure it through class parameters.
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override { opened = true; }
    void close() override {
        opened = false;
        // The count, not the open flag, lets a test tell one close from two: CallsOutOfOrder and
        // WholeAssemblyOfTwoDocuments expect exactly 1 after a finished job.
        ++closes;
    }
    bool isOpen() const override { return opened; }
    int64_t getPos() const override { return 0; }
    // Reports the whole length as taken, so a caller that checks for short writes sees success
    // although the bytes are dropped.
    int32_t write(const void*, uint32_t length) override { return int32_t(length); }
    void flush() override {}
    // Starts open, so isOpen answers true before open has been called. After the first close it
    // stays false until the next open, which matters to tests that use one stream for several
    // writers.
    bool opened = true;
    int closes = 0;
};

// Fixture for the writer tests: an output made from the shared root, a stream that discards its
// bytes and a recording job in place of a real one. What a test sees of the result is the job's
// log: the order of calls, the record handed over and the pages received. Further fixtures below
// derive from it and inherit the same log.
class PDFWriterTest : public RootTest {
protected:
    PDFWriterTest() : output(CPDFOutput::create(root, nullptr)) {}

    // The content is sized in units of 1/96 inch and the media box in points of 1/72 inch, and
    // both must describe one sheet: 816 * 72 / 96 = 612 and 1056 * 72 / 96 = 792.
    KPL::shared_ptr<IPage> letterPage(float userUnit = 1.0f) {
        KPL::shared_ptr<IPage> page = IPage::create(root);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
        content->setWidth(816);
        content->setHeight(1056);
        // An empty group as the page's one child. UserUnitsScaleTheContent depends on its being
        // empty: a first child that itself has a child can then only be a scaling group put around
        // this one.
        content->appendChild(KPL::IDOMGroup::create(f(), {}, nullptr));
        auto* impl = dynamic_cast<CPage*>(page.get());
        impl->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, 612, 792};
        impl->getWritablePageLevelMetadata()->boxes.userUnit = userUnit;
        return page;
    }
    // With 0 pages this gives an empty document, which is enough for tests that look just at
    // start-up, since the job record is filled when the writer opens and not when pages arrive.
    KPL::shared_ptr<IDocument> document(uint32_t pages) {
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        for (uint32_t i = 0; i < pages; ++i) d->appendPage(letterPage(), nullptr);
        return d;
    }
    // Builds the concrete assembly in two steps, making the object and then filling it from the
    // list. The documents keep the order of the vector, on which the page order of multi-document
    // tests rests.
    KPL::shared_ptr<IDocumentAssembly> assemblyOf(const KPL::CKPLVector<KPL::shared_ptr<IDocument>, 1>& documents) {
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, documents, nullptr, nullptr);
        return a;
    }
    // Opens with the fixture's own output and stream. The job log is shared by all writers of a
    // test, so its record describes the writer opened last.
    KPL::shared_ptr<IOutputWriter> open(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        return output->openWriter(assembly, stream);
    }
    // The record of a writer opened with the options set by the callback.
    int openWith(const std::function<void(CPDFOutput&)>& setUp, KPL::PDFOutputJobOptions* record = nullptr) {
        // A fresh output for every call keeps the options of one case from leaking into the next,
        // and leaves the fixture's own output untouched.
        KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
        setUp(*out);
        // The number of calls before opening. If opening fails it must not have grown, which shows
        // that a bad combination of options is found before the job gets its first call.
        const size_t before = jobs.log->calls.size();
        // The result is 0 when nothing was thrown. On an error the caller's record is left as it
        // was, because the copy is made only after openWriter has returned; callers must check the
        // code before they read the record.
        const int code = errorCodeOf([&] {
            KPL::shared_ptr<IOutputWriter> w = out->openWriter(assemblyOf({document(0)}), stream);
            if (record) *record = jobs.log->record;
            w->finish();
        });
        // A refused combination starts no job.
        if (code) { EXPECT_EQ(jobs.log->calls.size(), before); }
        return code;
    }

    // Declared before the output, so it is constructed first and destroyed last: the recording job
    // is in place for the whole life of the output.
    CRecordingJobs jobs;
    KPL::shared_ptr<CPDFOutput> output;
    KPL::shared_ptr<CMemoryStream> stream = KPL::makeObject<CMemoryStream>();
};

// One output is switched through the version codes, and for each the writer's derived values and
// the job record must agree. A single code yields three things: the PDF version text, the part
// number of the standard and the rights that follow. For example kPDFUA gives "1.7", part 2 of
// PDF/A and required Unicode, the same as kPDFA2u, while kPDFA1b gives "1.4", part 1 and no
// transparency.
TEST_F(PDFWriterTest, VersionsAndTheirDerivations) {
    struct Case {
        int32_t code;
        const char* text;
        uint32_t pdfa, pdfx;
        bool unicode, transparency;
    } cases[] = {
        {kPDF13, "1.3", 0, 0, false, false}, {kPDF14, "1.4", 0, 0, false, true},
        {kPDF20, "2.0", 0, 0, false, true},  {kPDFA1b, "1.4", 1, 0, false, false},
        {kPDFA2b, "1.7", 2, 0, false, true}, {kPDFA2u, "1.7", 2, 0, true, true},
        {kPDFUA, "1.7", 2, 0, true, true},   {kPDFA3b, "1.7", 3, 0, false, true},
        {kPDFX1a, "1.4", 0, 1, false, false}, {kPDFX4, "1.6", 0, 4, false, true},
    };
    for (const Case& c : cases) {
        output->setVersion(c.code);
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({document(0)}));
        // The derived values are not on the writer interface, so the tests cast to the concrete
        // class to read them. The pointer is borrowed and good only as long as w holds the writer.
        auto* writer = dynamic_cast<CPDFOutputWriter*>(w.get());
        EXPECT_STREQ(writer->versionText(), c.text);
        EXPECT_EQ(writer->pdfaPart(), c.pdfa) << c.text;
        EXPECT_EQ(writer->pdfxPart(), c.pdfx) << c.text;
        EXPECT_EQ(bool(jobs.log->record.unicodeRequired), c.unicode) << std::hex << c.code;
        EXPECT_EQ(bool(jobs.log->record.allowTransparency), c.transparency) << std::hex << c.code;
        EXPECT_EQ(jobs.log->record.versionCode, c.code);
        // Standards embed every font, whatever the options said.
        EXPECT_EQ(bool(jobs.log->record.embedFonts), c.pdfa || c.pdfx) << std::hex << c.code;
        w->finish();
    }
}

// Each row sets version, key length, passwords or recipients and names the expected error, 0 for
// an accepted set. Neighbouring rows sit on either side of one rule: recipients fail at 1.4 and
// pass at 1.5, and a 128 bit key fails at 1.3 where 40 bits pass. Under PDF/A and PDF/X any
// encryption is refused, but the last row shows that it is the key length that counts: with 0,
// passwords and recipients are simply dropped.
TEST_F(PDFWriterTest, EncryptionCombinations) {
    KPL::shared_ptr<KPL::IRAInputStream> certificate;  // the writer copies, never reads, them
    IPDFOutput::Recipients recipients(1);
    recipients[0].certificates.push_back(certificate);
    recipients[0].permissions = 4;
    struct Case {
        const char* what;
        int32_t version;
        int32_t keyLength;
        bool withRecipients;
        const char* owner;
        const char* user;
        bool encryptMetadata;
        int error;
    } cases[] = {
        {"40 without encrypted metadata", kPDF17, 40, false, "o", "", false, KPL::KPL_ERR_CONFIGURATION},
        {"128 at 1.3", kPDF13, 128, false, "", "u", true, KPL::KPL_ERR_UNSUPPORTED},
        {"40 at 1.3", kPDF13, 40, false, "", "u", true, 0},
        {"128 without passwords", kPDF17, 128, false, "", "", true, KPL::KPL_ERR_CONFIGURATION},
        {"recipients at 1.4", kPDF14, 128, true, "", "", true, KPL::KPL_ERR_CONFIGURATION},
        {"recipients at 1.5", kPDF15, 128, true, "", "", true, 0},
        {"recipients with 40", kPDF17, 40, true, "", "", true, KPL::KPL_ERR_CONFIGURATION},
        {"passwords and PDF/A", kPDFA2b, 128, false, "o", "u", true, KPL::KPL_ERR_CONFIGURATION},
        {"passwords and PDF/X", kPDFX4, 256, false, "o", "u", true, KPL::KPL_ERR_CONFIGURATION},
        {"recipients and PDF/A", kPDFA1b, 128, true, "", "", true, KPL::KPL_ERR_CONFIGURATION},
        {"no key length", kPDFA2b, 0, true, "o", "u", true, 0},
    };
    for (const Case& c : cases) {
        KPL::PDFOutputJobOptions record;
        const int code = openWith(
            [&](CPDFOutput& out) {
                out.setVersion(c.version);
                out.setParameter("keylength", std::to_string(c.keyLength));
                out.setParameter("ownerpassword", c.owner);
                out.setParameter("userpassword", c.user);
                out.setParameter("encryptmetadata", c.encryptMetadata ? "true" : "false");
                if (c.withRecipients) {
                    out.setPublicKeyEncryption(128, recipients, c.encryptMetadata);
                    // Set a second time because setPublicKeyEncryption has just put 128 in its
                    // place. Without this line the rows "recipients with 40" and "no key length"
                    // would both be tried with 128 bits.
                    out.setParameter("keylength", std::to_string(c.keyLength));
                }
            },
            &record);
        EXPECT_EQ(code, c.error) << c.what;
        // A refused case never filled the record, so there is nothing further to compare.
        if (code) continue;
        EXPECT_EQ(record.keyLength, uint32_t(c.keyLength)) << c.what;
        if (c.keyLength == 0) {
            // No encryption at all: recipients and passwords are ignored.
            EXPECT_TRUE(record.ownerPassword.empty()) << c.what;
            EXPECT_TRUE(record.userPassword.empty()) << c.what;
            EXPECT_TRUE(record.recipients.empty()) << c.what;
        } else if (c.withRecipients) {
            // The one recipient must arrive with its permissions. The count is asserted first,
            // since the next line indexes into the list.
            ASSERT_EQ(record.recipients.size(), 1u) << c.what;
            EXPECT_EQ(record.recipients[0].permissions, 4);
            EXPECT_TRUE(record.userPassword.empty()) << c.what;
        }
    }
}

// The same password becomes different bytes depending on the key length: with 128 bits it goes
// into PDFDocEncoding where that can hold it and into UTF-16BE otherwise, with 256 bits it stays
// UTF-8. A key derived from the wrong bytes would not open the file with the password the user
// typed.
TEST_F(PDFWriterTest, PasswordBytesByKeyLength) {
    // Five bytes of UTF-8 for three characters. The letter t is no hexadecimal digit, so it also
    // ends the escape before it.
    const std::string utf8 = "\xC3\xA9t\xC3\xA9";  // U+00E9 t U+00E9
    KPL::PDFOutputJobOptions record;
    ASSERT_EQ(openWith([&](CPDFOutput& out) { out.setEncryption(128, 0, true, utf8, utf8); }, &record), 0);
    // Three bytes instead of five: each C3 A9 pair has shrunk to the single code E9.
    EXPECT_EQ(std::string(record.userPassword), "\xE9t\xE9");  // PDFDocEncoding
    EXPECT_EQ(std::string(record.ownerPassword), "\xE9t\xE9");
    ASSERT_EQ(openWith([&](CPDFOutput& out) { out.setEncryption(256, 0, true, "", utf8); }, &record), 0);
    EXPECT_EQ(std::string(record.userPassword), utf8);  // UTF-8 kept
    EXPECT_TRUE(record.ownerPassword.empty());
    // A character PDFDocEncoding lacks: UTF-16BE with its mark.
    ASSERT_EQ(openWith([&](CPDFOutput& out) { out.setEncryption(128, 0, true, "", "\xE2\x82\xAC"); }, &record), 0);
    // U+20AC arrives as the three bytes E2 82 AC and leaves as the one byte A0, so it does not
    // need the UTF-16 form.
    EXPECT_EQ(std::string(record.userPassword), std::string("\xA0", 1));  // the euro sign has a code
    ASSERT_EQ(openWith([&](CPDFOutput& out) { out.setEncryption(128, 0, true, "", "\xE4\xB8\x80"); }, &record), 0);
    // U+4E00 has no code in PDFDocEncoding, so the whole password becomes FE FF followed by 4E 00.
    // The length 4 must be given, because the last byte is zero and would otherwise end the
    // literal early.
    EXPECT_EQ(std::string(record.userPassword), std::string("\xFE\xFF\x4E\x00", 4));
    // Bytes that are not UTF-8 are not a password.
    EXPECT_EQ(openWith([&](CPDFOutput& out) { out.setEncryption(128, 0, true, "", "\xFF\xFE"); }),
              KPL::KPL_ERR_INVALID_UNICODE);
}

// A standard overrules the options only in the copy the writer took when it opened. The output
// keeps what the caller set, so it can serve another version afterwards without having to be set
// up again.
TEST_F(PDFWriterTest, StandardsAdjustTheWritersCopy) {
    output->setPreset("PDF/X-1a");  // target space stays DeviceRGB in the output
    KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({document(0)}));
    auto* writer = dynamic_cast<CPDFOutputWriter*>(w.get());
    EXPECT_EQ(writer->options().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
    // The writer's copy went to DeviceCMYK for PDF/X-1a while the output, asked again after
    // opening, still answers DeviceRGB.
    EXPECT_EQ(output->snapshot().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB);
    w->finish();

    output->setPreset("PDF/A-2b");
    // The font lists are one string split at semicolons, two names here. Under PDF/A both lists
    // must come out empty: every font is embedded, so neither an exception nor a special wish has
    // a meaning. The same list under "Preserve" reaches the record with 2 entries.
    output->setParameter("alwaysembed", "Arial;Courier");
    output->setParameter("neverembed", "Symbol");
    KPL::PDFOutputJobOptions record;
    w = open(assemblyOf({document(0)}));
    EXPECT_TRUE(jobs.log->record.alwaysEmbed.empty());
    EXPECT_TRUE(jobs.log->record.neverEmbed.empty());
    EXPECT_TRUE(jobs.log->record.embedBase14Fonts);
    w->finish();

    output->setPreset("Preserve");
    output->setParameter("alwaysembed", "Arial;Courier");
    output->setParameter("pdfversion", "1.4");
    w = open(assemblyOf({document(0)}));
    EXPECT_EQ(jobs.log->record.alwaysEmbed.size(), 2u);
    EXPECT_FALSE(jobs.log->record.compressObjects);  // object streams need 1.5
    w->finish();
    // 1.5 is the first version that may compress objects, so this pair of openings stands on
    // either side of the limit: off at 1.4, on at 1.5.
    output->setParameter("pdfversion", "1.5");
    // Asked for on purpose, to show that the flag does not get through: a writer made by
    // openWriter starts a new file and has no earlier one to add to.
    output->setParameter("incrementaloutput", "true");
    w = open(assemblyOf({document(0)}));
    EXPECT_TRUE(jobs.log->record.compressObjects);
    EXPECT_FALSE(jobs.log->record.incrementalUpdate);  // openWriter never updates
    w->finish();
    EXPECT_FALSE(jobs.log->incremental);
}

// Follows a preset plus two single options into the job record. The compression of rendered images
// is set apart from that of the other images, so overriding it to "lzw" must leave colour and gray
// at "dct" and mono at "ccitt".
TEST_F(PDFWriterTest, RecordCarriesTheOptions) {
    output->setPreset("Print");
    output->setParameter("renderedimagecompression", "lzw");
    output->setPreferredCJKFormLanguage(1);  // Korean
    KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({document(0)}));
    // A reference into the log, not a copy: it must be read before another writer is opened, which
    // would replace the values.
    const KPL::PDFOutputJobOptions& r = jobs.log->record;
    EXPECT_EQ(r.colorImageCompression, "dct");
    EXPECT_EQ(r.grayImageCompression, "dct");
    EXPECT_EQ(r.monoImageCompression, "ccitt");
    EXPECT_EQ(r.renderedImageCompression, "lzw");
    EXPECT_EQ(r.jpegQuality, 4);
    EXPECT_FALSE(r.jpegChromaSubsampling);
    EXPECT_TRUE(r.embedFonts);
    EXPECT_TRUE(r.forceEmitPageGroup);
    EXPECT_TRUE(r.retainClippedContent);
    EXPECT_TRUE(r.subsetFonts);
    EXPECT_EQ(jobs.log->stream.get(), stream.get());
    w->finish();
    // The option and the job number the languages differently: the 1 set above arrives as 3.
    EXPECT_EQ(jobs.log->cjkFormLanguage, 3);  // Korea1
    EXPECT_EQ(CPDFOutputWriter::compressionFilterName(3), std::string("lzw"));
    // A code outside the table of filters is an error of configuration rather than an empty name.
    EXPECT_EQ(errorCodeOf([] { CPDFOutputWriter::compressionFilterName(6); }), KPL::KPL_ERR_CONFIGURATION);
}

// The bridge's set-up text from the record the writer fills: its items
// follow the output's options (the defaults, "Print" and "Web").
TEST_F(PDFWriterTest, TheBridgesSetUpFollowsTheWritersRecord) {
    // Each item is a piece of text to be found somewhere in the set-up text. The order of the
    // items is not checked, just their presence, so a row names only what its preset changes.
    struct Case {
        const char* preset;
        std::vector<std::string> items;
    };
    // These pieces do not depend on the options and must appear in the text of every row.
    const std::vector<std::string> always = {
        "<</OutputDevice (dist;filename=%kpl%out.pdf)>> setpagedevice\n",
        " /DisableType42Hints true /TrueTypeNotDef true /AllowUnembeddedIdentityCidFonts false>> setuserparams\n"};
    const Case cases[] = {
        {"", {"<< /ForceEmitPageGroup true /UCRandBGInfo /Preserve",
              " /SubsetFonts true /EmbedBase14Fonts false /EmbedAllFonts false /CompressPages true"
              " /CompressObjects /All /AutoRotatePages false /Optimize false /CompatibilityLevel 1.7"
              " /OffTulnOptimizations 8196",
              " /ColorACSImageDict <</QFactor 0.15 /SubSampleChroma false>>\n",
              " /EncodeColorImages true /AutoFilterColorImages true"}},
        {"Print", {" /EmbedAllFonts true", " /CompressObjects /Off", " /CompatibilityLevel 1.4",
                   " /ColorImageDict <</QFactor 0.4 /SubSampleChroma false>>\n",
                   " /EncodeColorImages true /ColorImageFilter /DCTEncode"}},
        {"Web", {" /Optimize true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
        // The empty name stands for an output left at its defaults; setPreset is not called for
        // it.
        if (*c.preset) out->setPreset(c.preset);
        KPL::shared_ptr<IOutputWriter> w = out->openWriter(assemblyOf({document(0)}), stream);
        const std::string text(KPL::pdfOutputSetupText(jobs.log->record));
        for (const std::string& item : always) EXPECT_NE(text.find(item), std::string::npos) << item << "\n" << text;
        for (const std::string& item : c.items) EXPECT_NE(text.find(item), std::string::npos) << item << "\n" << text;
        // The document information comes last, as the writer made it.
        const std::string docInfo(jobs.log->record.docInfoPdfmark.data(), jobs.log->record.docInfoPdfmark.size());
        ASSERT_FALSE(docInfo.empty());
        // Compares the last docInfo.size() characters of the text: for a text of 1000 characters
        // and a document information of 200, those from 800 to the end. A plain search would also
        // accept it in the middle.
        EXPECT_EQ(text.compare(text.size() - docInfo.size(), docInfo.size(), docInfo), 0) << text;
        w->finish();
    }
}

// Walks a writer through its states, opened, document begun, document ended and finished, and
// tries the wrong calls at each. A refused call must not change the state, since the right
// sequence goes on afterwards and still gives a clean log. A call at the wrong time gives
// KPL_ERR_UNDEFINED, a missing argument KPL_ERR_BAD_ARGUMENTS.
TEST_F(PDFWriterTest, CallsOutOfOrder) {
    KPL::shared_ptr<IDocument> d = document(2);
    KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
    EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(0)); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { w->endDocument(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { w->beginDocument(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // No document has been begun here either, yet the error is that of the argument: null is
    // tested before the state.
    EXPECT_EQ(errorCodeOf([&] { w->writePage(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    w->beginDocument(d);
    EXPECT_EQ(errorCodeOf([&] { w->beginDocument(d); }), KPL::KPL_ERR_UNDEFINED);
    w->writePage(d->getPage(0));
    // An open document blocks finish, so a document cannot be cut short unnoticed; endDocument has
    // to come first.
    EXPECT_EQ(errorCodeOf([&] { w->finish(); }), KPL::KPL_ERR_UNDEFINED);
    w->endDocument();
    EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(1)); }), KPL::KPL_ERR_UNDEFINED);
    w->finish();
    // Only the page written while the document was open reached the job.
    EXPECT_EQ(jobs.log->joined(), "begin prepare page objects end");
    // One close for the one successful finish; the refused finish before it must not have closed
    // the stream.
    EXPECT_EQ(stream->closes, 1);
    // After finish the writer is spent, and all four calls are refused, a new document included.
    // Another file needs another writer.
    for (auto call : std::initializer_list<std::function<void()>>{[&] { w->finish(); }, [&] { w->beginDocument(d); },
                                                                  [&] { w->endDocument(); },
                                                                  [&] { w->writePage(d->getPage(0)); }})
        EXPECT_EQ(errorCodeOf(call), KPL::KPL_ERR_UNDEFINED);
}

// Each failing init must leave the writer as unset as it found it, since the complete call that
// follows has to succeed on the same object. Once that has worked, a further init is refused, so a
// writer serves exactly one job.
TEST_F(PDFWriterTest, InitRefusesMissingArguments) {
    KPL::shared_ptr<CPDFOutputWriter> writer = KPL::makeObject<CPDFOutputWriter>();
    const CPDFOutputOptions options = output->snapshot();
    KPL::shared_ptr<IDocumentAssembly> a = assemblyOf({document(0)});
    EXPECT_EQ(errorCodeOf([&] { writer->init(nullptr, nullptr, a, false, options, stream); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { writer->init(root, nullptr, nullptr, false, options, stream); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { writer->init(root, nullptr, a, false, options, nullptr); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    writer->init(root, nullptr, a, false, options, stream);
    EXPECT_EQ(errorCodeOf([&] { writer->init(root, nullptr, a, false, options, stream); }), KPL::KPL_ERR_UNDEFINED);
    writer->finish();
    // One job for five calls of init: neither the refused arguments nor the second start reached
    // the job factory.
    EXPECT_EQ(jobs.log->jobsMade, 1);
}

// Pages wait in a queue and go to the job when it reaches the set maximum, with the rest at the
// end. With "2" and five pages the job has 0, 2, 2, 4 and 4 pages after each call and 5 after
// finish; with "0" each page goes out at once.
TEST_F(PDFWriterTest, PagesAccumulate) {
    struct Case {
        const char* max;
        uint32_t pages;
        std::vector<size_t> distilledAfterEach;  // checked after these page numbers (1-based), then at finish
        std::vector<size_t> counts;
    } cases[] = {
        {"0", 3, {1, 2, 3}, {1, 2, 3}},
        {"30", 31, {29, 30, 31}, {0, 30, 30}},
        {"2", 5, {1, 2, 3, 4, 5}, {0, 2, 2, 4, 4}},
    };
    for (const Case& c : cases) {
        output->setParameter("maxaccumulatedpages", c.max);
        KPL::shared_ptr<IDocument> d = document(c.pages);
        // The log runs on over all writers of the test, so the pages of the case before must go or
        // the counts would add up.
        jobs.log->pages.clear();
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
        w->beginDocument(d);
        size_t k = 0;
        for (uint32_t i = 0; i < c.pages; ++i) {
            w->writePage(d->getPage(i));
            // The index k moves only when its page number comes up, so a row can check a few
            // chosen pages: the second row looks after pages 29, 30 and 31 and skips the rest. The
            // page number is i + 1, because the table counts from 1.
            if (k < c.distilledAfterEach.size() && c.distilledAfterEach[k] == i + 1) {
                EXPECT_EQ(jobs.log->pages.size(), c.counts[k]) << c.max << " after page " << i + 1;
                ++k;
            }
        }
        w->endDocument();
        w->finish();
        EXPECT_EQ(jobs.log->pages.size(), c.pages) << c.max;
    }
}

// Between writePage and finish the page just waits. If the queue held the caller's page instead of
// a copy, an edit made in that time would change what is written.
TEST_F(PDFWriterTest, PagesAreCopiedWhenAccepted) {
    KPL::shared_ptr<IDocument> d = document(1);
    KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
    w->beginDocument(d);
    KPL::shared_ptr<IPage> page = d->getPage(0);
    w->writePage(page);
    // The caller's later change does not reach the queued copy.
    page->edit()->setWidth(100);
    w->endDocument();
    w->finish();
    ASSERT_EQ(jobs.log->pages.size(), 1u);
    // The width at the time of writePage, not the 100 set afterwards.
    EXPECT_DOUBLE_EQ(jobs.log->pages[0]->getWidth(), 816);
}

// A user unit of 2 means that one unit of the page is 2/72 inch. PDF 1.6 brought the entry that
// says so, and from then on the content is shrunk to match: 816 / 2 = 408 wide and 408 * 1056 /
// 816 = 528 high, under a group that scales by 0.5. For 1.5 the page passes as it is.
TEST_F(PDFWriterTest, UserUnitsScaleTheContent) {
    struct Case {
        const char* version;
        double width;
        bool grouped;
    } cases[] = {{"1.7", 408, true}, {"1.5", 816, false}};
    for (const Case& c : cases) {
        output->setParameter("pdfversion", c.version);
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        d->appendPage(letterPage(2.0f), nullptr);
        jobs.log->pages.clear();
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
        w->beginDocument(d);
        w->writePage(d->getPage(0));
        w->endDocument();
        w->finish();
        ASSERT_EQ(jobs.log->pages.size(), 1u);
        const KPL::shared_ptr<KPL::IDOMFixedPage>& content = jobs.log->pages[0];
        EXPECT_DOUBLE_EQ(content->getWidth(), c.width) << c.version;
        EXPECT_DOUBLE_EQ(content->getHeight(), c.width * 1056 / 816) << c.version;
        auto group = KPL::dynamicCast<KPL::IDOMGroup>(content->getFirstChild());
        ASSERT_TRUE(group);
        // The first child is a group in both cases: the added one with 0.5, or the page's own with
        // a scale of 1.
        EXPECT_EQ(group->getTransform().xx, c.grouped ? 0.5 : 1.0) << c.version;
        // The page's own group sits inside the scaling one.
        EXPECT_EQ(bool(group->getFirstChild()), c.grouped) << c.version;
        KPL::PValue x;
        // The left edge of the media box travels with the page as a property, 0 here because the
        // box starts at the origin.
        ASSERT_TRUE(content->getProperty("MediaBoxOriginX", x));
        EXPECT_EQ(x.getDouble(), 0.0);
    }
}

// writeAssembly does the whole sequence of an open writer by itself. Two documents must still make
// one job: a second "prepare" or "objects" in the log would mean that the tables of the catalog
// were begun again for the second document.
TEST_F(PDFWriterTest, WholeAssemblyOfTwoDocuments) {
    // Without a queue each page reaches the job in its own call, so the log shows the order in
    // which the pages were written.
    output->setParameter("maxaccumulatedpages", "0");
    output->writeAssembly(assemblyOf({document(2), document(3)}), stream);
    // One job, one set of job-level objects, five pages in order.
    EXPECT_EQ(jobs.log->joined(), "begin prepare page page page page page objects end");
    // The same table object is prepared before the pages and written after them, so what the pages
    // register in between is not lost.
    EXPECT_EQ(jobs.log->prepared.get(), jobs.log->written.get());
    // The page counter goes on across the documents: 2 from the first and 3 from the second make
    // 5.
    EXPECT_EQ(jobs.log->written->getCurrentPageNumber(), 5);
    EXPECT_EQ(stream->closes, 1);
}

// An abort raised in the middle of a job comes back from whichever call runs next, and the writer
// then has to be let go without finish. The log must still show the job ended, but neither pages
// nor job-level objects.
TEST_F(PDFWriterTest, AbortDuringWritePage) {
    auto abort = KPL::makeObject<CTestAbort>();
    auto out = CPDFOutput::create(root, IProgressMonitor::create(abort));
    // With room for two, the first page only waits, and the second fills the queue and sets off
    // the conversion, which is where the abort is noticed.
    out->setParameter("maxaccumulatedpages", "2");
    KPL::shared_ptr<IDocument> d = document(2);
    {
        KPL::shared_ptr<IOutputWriter> w = out->openWriter(assemblyOf({d}), stream);
        w->beginDocument(d);
        w->writePage(d->getPage(0));
        abort->aborted = true;
        // The page is taken and the full queue flushed; the content transforms
        // stop at the abort as the writer does.
        EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(1)); }), KPL::KPL_ERR_JOB_ABORTED);
        // The abort is thrown before the document is closed. That is why finish on the next line
        // fails with KPL_ERR_UNDEFINED for a document still open, and not with the abort.
        EXPECT_EQ(errorCodeOf([&] { w->endDocument(); }), KPL::KPL_ERR_JOB_ABORTED);
        EXPECT_EQ(errorCodeOf([&] { w->finish(); }), KPL::KPL_ERR_UNDEFINED);  // the document is still open
    }
    // Releasing the writer ended the job without finishing the file.
    EXPECT_EQ(jobs.log->joined(), "begin prepare end");
    abort->aborted = true;
    // With the flag already up, the whole-assembly form reports the abort as well instead of
    // writing part of a file.
    EXPECT_EQ(errorCodeOf([&] { out->writeAssembly(assemblyOf({d}), stream); }), KPL::KPL_ERR_JOB_ABORTED);
}

// Global because the callback is a plain function, which cannot capture a string of the test.
std::string g_warning;
int recordWarning(void*, const char* function, const char* message) {
    g_warning = std::string(function) + ": " + message;
    return 0;
}

// A writer dropped without finish must end its job in the destructor, and without document or page
// the log holds just "begin end". If ending the job throws there, the exception has to be caught
// and turned into a warning, since one leaving a destructor terminates the program.
TEST_F(PDFWriterTest, ReleasedWriterEndsItsJob) {
    KPL::setWarningCallback(&recordWarning, nullptr);
    g_warning.clear();
    {
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({document(0)}));
    }
    EXPECT_EQ(jobs.log->joined(), "begin end");
    // An orderly release is silent; the warning is kept for an end that failed.
    EXPECT_TRUE(g_warning.empty());
    jobs.log->failEndJob = true;
    {
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({document(0)}));
    }
    EXPECT_EQ(g_warning, "TulnOrvo::CPDFOutputWriter::~CPDFOutputWriter: Exception thrown shutting down tuln");
    // Takes the callback out again, so that warnings of later tests do not land in g_warning.
    KPL::setWarningCallback(nullptr, nullptr);
}

// The page joins the queue before the conversion is tried, so an error from writePage does not
// mean that the page was refused. It stays in the queue, and a caller that goes on gets it written
// at finish; handing the page over a second time would write it twice.
TEST_F(PDFWriterTest, FailingPageStaysQueued) {
    output->setParameter("maxaccumulatedpages", "0");
    KPL::shared_ptr<IDocument> d = document(1);
    KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
    w->beginDocument(d);
    jobs.log->failDistill = true;
    EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(0)); }), KPL::KPL_ERR_GENERAL);
    jobs.log->failDistill = false;
    w->endDocument();
    w->finish();
    // The page is written at finish; the packer's record was not made twice.
    EXPECT_EQ(jobs.log->pages.size(), 1u);
    // The page number still is 1: the second try used the record of the first instead of adding
    // another.
    EXPECT_EQ(jobs.log->written->getCurrentPageNumber(), 1);
}

// Two different failures of the same step: with no factory set the output is not supported, and
// with a factory that gives back an empty pointer the error is KPL_ERR_UNDEFINED.
TEST_F(PDFWriterTest, NoJobWithoutAFactory) {
    // Setting a factory hands back the one before it. It is kept here and put back at the end,
    // because the setting is shared beyond this test.
    CPDFOutputJobFactory mine = setPDFOutputJobFactory(nullptr);
    EXPECT_EQ(errorCodeOf([&] { open(assemblyOf({document(0)})); }), KPL::KPL_ERR_UNSUPPORTED);
    setPDFOutputJobFactory([](const KPL::shared_ptr<ITulnOrvo>&) { return std::unique_ptr<IPDFOutputJob>(); });
    EXPECT_EQ(errorCodeOf([&] { open(assemblyOf({document(0)})); }), KPL::KPL_ERR_UNDEFINED);
    setPDFOutputJobFactory(std::move(mine));
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// Adds output intents to the writer fixture: a CMYK profile read from the source tree, a short way
// to make an intent and a start that returns the error with its message.
class PDFIntentsTest : public PDFWriterTest {
protected:
    KPL::shared_ptr<KPL::IDOMICCProfile> cmykProfile() {
        const std::string path = ORVO_SOURCE_DIR "/common/libcmm/profiles/builtin-cmyk.icc";
        return KPL::IDOMICCProfile::create(f(), KPL::IInputStream::createFromFile(f(), path), 0, KPL::sysStr(path));
    }
    KPL::shared_ptr<IOutputIntent> intent(const char* subtype, const KPL::shared_ptr<KPL::IDOMICCProfile>& profile,
                                          const char* registry = "", const char* info = "") {
        // Condition and identifier are fixed, and only subtype, profile, registry and info vary.
        // Dictionaries relies on "Cond" when it reads the entries back.
        return IOutputIntent::create(root, subtype, "Cond", "Id", registry, info, profile, "", {}, 0, "", "", {});
    }
    // The code and first parameter of opening a writer with these intents.
    std::pair<int, std::string> start(int32_t version, const IPDFOutput::OutputIntents& intents) {
        output->setVersion(version);
        output->setOutputIntents(intents);
        std::string text;
        const int code = errorCodeOf(
            [&] {
                KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({document(0)}));
                // Kept in the fixture so that the caller can look at the writer afterwards. A
                // failed opening does not get here and leaves the writer of an earlier start in
                // place.
                writer = w;
            },
            &text);
        // Drops the first line of the error text. Without a line break, find gives npos and npos +
        // 1 wraps to 0, so the whole text is returned, an empty one included.
        return {code, text.substr(text.find('\n') + 1)};
    }
    KPL::shared_ptr<IOutputWriter> writer;
};

// A standard looks among the intents for its own subtype: GTS_PDFX for PDF/X and GTS_PDFA1 for
// PDF/A and PDF/UA. None or two of that subtype is an error, while a plain version does not search
// and takes duplicates. The profile is demanded for PDF/A-2b, PDF/UA and PDF/X-4, whereas PDF/A-1b
// and PDF/X-1a start without one.
TEST_F(PDFIntentsTest, StartUpFindsTheStandardsIntent) {
    const auto profile = cmykProfile();
    struct Case {
        const char* what;
        int32_t version;
        std::vector<KPL::shared_ptr<IOutputIntent>> intents;
        int code;
        const char* message;
    } cases[] = {
        {"two GTS_PDFX", kPDFX4, {intent("GTS_PDFX", profile), intent("GTS_PDFX", profile)}, KPL::KPL_ERR_GENERAL,
         "Multiple output intents for the same output condition found"},
        {"only GTS_PDFX for PDF/A-2b", kPDFA2b, {intent("GTS_PDFX", profile)}, KPL::KPL_ERR_GENERAL,
         "Failed to find an output intent for the current output PDF standard"},
        {"PDF/A-2b without profile", kPDFA2b, {intent("GTS_PDFA1", nullptr)}, KPL::KPL_ERR_PDFA_INCOMPATIBLE,
         "Provided Output Intent does not specify a profile"},
        {"PDF/UA without profile", kPDFUA, {intent("GTS_PDFA1", nullptr)}, KPL::KPL_ERR_PDFA_INCOMPATIBLE,
         "Provided Output Intent does not specify a profile"},
        {"PDF/X-4 without profile", kPDFX4, {intent("GTS_PDFX", nullptr)}, KPL::KPL_ERR_PDFX_INCOMPATIBLE,
         "Provided Output Intent does not specify a profile"},
        {"PDF/A-1b without profile", kPDFA1b, {intent("GTS_PDFA1", nullptr)}, 0, ""},
        {"PDF/X-1a without profile", kPDFX1a, {intent("GTS_PDFX", nullptr)}, 0, ""},
        {"plain 1.7 with two", kPDF17, {intent("GTS_PDFX", nullptr), intent("GTS_PDFX", nullptr)}, 0, ""},
        {"PDF/A-2b with both", kPDFA2b, {intent("GTS_PDFX", nullptr), intent("GTS_PDFA1", profile)}, 0, ""},
    };
    for (const Case& c : cases) {
        IPDFOutput::OutputIntents intents;
        for (const auto& i : c.intents) intents.push_back(i);
        const auto [code, message] = start(c.version, intents);
        EXPECT_EQ(code, c.code) << c.what;
        if (c.code) { EXPECT_EQ(message, c.message) << c.what; }
    }
    // The standard's profile became the target space.
    auto* w = dynamic_cast<CPDFOutputWriter*>(writer.get());
    // The last row opened without error, so the fixture holds its writer: PDF/A-2b with both
    // subtypes. The order of the table matters for the checks that follow.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
    // The search picks one intent for the target space but throws none away; both stay with the
    // writer.
    EXPECT_EQ(w->outputIntents().size(), 2u);
}

// An empty list that was set differs from no list at all. The first is a wish for a file without
// intents, so the checks that would otherwise fail for a standard are skipped and the writer
// raises noOutputIntents.
TEST_F(PDFIntentsTest, EmptyListsAndTheirFlag) {
    output->setTargetColorSpace(KPL::IDOMColorSpaceDeviceGray::create(f()));
    // The empty list asked for: no search, no error, the target kept, the flag set.
    for (int32_t version : {kPDFA2b, kPDFX4}) {
        EXPECT_EQ(start(version, {}).first, 0);
        auto* w = dynamic_cast<CPDFOutputWriter*>(writer.get());
        EXPECT_TRUE(w->noOutputIntents());
        EXPECT_EQ(w->options().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceGray);
    }
    // An empty list never set: no flag.
    output->setTargetColorSpace(KPL::IDOMColorSpaceDeviceGray::create(f()));
    output->setVersion(kPDFX4);
    writer = open(assemblyOf({document(0)}));
    // The same output was given empty lists in the loop above. Setting the target space again has
    // withdrawn that wish, so the flag must be down although the list is still empty.
    EXPECT_FALSE(dynamic_cast<CPDFOutputWriter*>(writer.get())->noOutputIntents());
}

// Turns intents into PDF dictionaries and reads them back from a store of the test's own. It
// covers the text entries, a profile shared by two intents, the default intents of the standard
// colour spaces and the inputs that are refused.
TEST_F(PDFIntentsTest, Dictionaries) {
    writer = open(assemblyOf({document(0)}));
    auto* w = dynamic_cast<CPDFOutputWriter*>(writer.get());
    KPL::shared_ptr<IPDFObjectStore> store = IPDFObjectStore::create(f(), 7);
    const auto profile = cmykProfile();
    IPDFOutput::OutputIntents intents;
    intents.push_back(intent("GTS_PDFX", profile, "http://example.org", "caf\xC3\xA9"));
    intents.push_back(intent("GTS_PDFA1", profile));
    intents.push_back(intent("Custom", nullptr));
    KPL::shared_ptr<IPDFArray> array = w->makeOutputIntentsArray(intents, store);
    ASSERT_EQ(array->getSize(), 3u);
    auto entry = [&](uint32_t i) { return KPL::dynamicCast<IPDFDictionary>(array->get(i)); };
    // Gives "(none)" both for a missing key and for a value that is no string, so one comparison
    // checks that an entry was left out.
    auto text = [](const KPL::shared_ptr<IPDFDictionary>& d, const char* key) {
        KPL::KPLSysString s;
        KPL::shared_ptr<IPDFObject> o = d->get(key);
        if (!o || !o->getString(s)) return std::string("(none)");
        return std::string(s);
    };
    EXPECT_EQ(text(entry(0), "Type"), "OutputIntent");
    EXPECT_EQ(text(entry(0), "S"), "GTS_PDFX");
    EXPECT_EQ(text(entry(0), "OutputCondition"), "Cond");
    EXPECT_EQ(text(entry(0), "RegistryName"), "http://example.org");
    EXPECT_EQ(text(entry(0), "Info"), "caf\xE9");  // PDFDocEncoding
    // No RegistryName key for an empty one, no profile without one.
    EXPECT_EQ(text(entry(1), "RegistryName"), "(none)");
    EXPECT_FALSE(entry(2)->get("DestOutputProfile"));
    // One profile stream for both intents that carry it.
    auto first = KPL::dynamicCast<IPDFFarReference>(entry(0)->get("DestOutputProfile"));
    auto second = KPL::dynamicCast<IPDFFarReference>(entry(1)->get("DestOutputProfile"));
    ASSERT_TRUE(first && second);
    // Both intents were made with one profile object, and their references must point to the same
    // stream. Without sharing, the file would carry the profile once per intent.
    EXPECT_TRUE(first->getFarReference() == second->getFarReference());
    auto stream = KPL::dynamicCast<IPDFStream>(store->resolve(first));
    ASSERT_TRUE(stream);
    int32_t n = 0;
    // The stream has to state the number of components, 4 for CMYK, since a reader without colour
    // management picks its fallback space by it.
    ASSERT_TRUE(stream->get("N") && stream->get("N")->getInt(n));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(text(stream, "Alternate"), "DeviceCMYK");

    // The default intents of the standard spaces and of a profile of their own.
    struct Default {
        KPL::shared_ptr<KPL::IDOMColorSpace> space;
        const char* condition;
        const char* identifier;
        bool registry;
    } defaults[] = {
        {KPL::IDOMColorSpaceDeviceRGB::create(f()), "sRGB IEC61966-2.1", "sRGB IEC61966-2.1", true},
        {KPL::IDOMColorSpacesRGB::create(f()), "sRGB IEC61966-2.1", "sRGB IEC61966-2.1", true},
        {KPL::IDOMColorSpaceDeviceCMYK::create(f()), "CGATS TR 001 (SWOP)", "CGATS TR 001", true},
    };
    for (const Default& d : defaults) {
        // Each space is asked under the same subtype. The device RGB and the sRGB space must give
        // the same entries, because the first is converted as the second by default.
        KPL::shared_ptr<IPDFDictionary> made = w->makeDefaultOutputIntents(d.space, "GTS_PDFX", store);
        EXPECT_EQ(text(made, "OutputCondition"), d.condition);
        EXPECT_EQ(text(made, "OutputConditionIdentifier"), d.identifier);
        EXPECT_EQ(text(made, "RegistryName") != "(none)", d.registry);
        // A registered condition explains itself, so Info is left out. The gray case further down
        // has no such condition and must give Info instead.
        EXPECT_EQ(text(made, "Info"), "(none)");
        EXPECT_TRUE(made->get("DestOutputProfile"));
    }
    KPL::shared_ptr<IPDFDictionary> gray =
        w->makeDefaultOutputIntents(KPL::IDOMColorSpaceDeviceGray::create(f()), "GTS_PDFA1", store);
    // There is no registered condition for gray. The entry is left out, and the identifier, which
    // may not be missing, takes the profile's own description.
    EXPECT_EQ(text(gray, "OutputCondition"), "(none)");
    EXPECT_NE(text(gray, "OutputConditionIdentifier"), "(none)");  // the profile's description
    EXPECT_EQ(text(gray, "Info"), text(gray, "OutputConditionIdentifier"));
    EXPECT_EQ(errorCodeOf([&] { w->makeDefaultOutputIntents(nullptr, "S", store); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // An empty subtype is refused just like a missing space, as the dictionary would have no value
    // for its S entry.
    EXPECT_EQ(errorCodeOf([&] { w->makeDefaultOutputIntents(KPL::IDOMColorSpaceDeviceGray::create(f()), "", store); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);

    // A profile of two components has no alternate space: 100.
    std::string twoColour(132, '\0');
    // The start of an ICC header: its size as a big-endian number, 0x84 = 132, which is the length
    // of the string, and from byte 16 the colour space signature "2CLR", then "Lab ". The 132
    // bytes are the 128 of the header and a tag count of 0.
    const unsigned char header[] = {0, 0, 0, 0x84, 'n', 'o', 'n', 'e', 2, 0x10, 0, 0, 'p', 'r', 't', 'r',
                                    '2', 'C', 'L', 'R', 'L', 'a', 'b', ' '};
    twoColour.replace(0, sizeof header, reinterpret_cast<const char*>(header), sizeof header);
    // Byte 36 holds the signature by which an ICC profile is recognised.
    twoColour.replace(36, 4, "acsp");
    auto twoStream = KPL::IInputStream::createFromMemory(f(), twoColour.data(), int32_t(twoColour.size()), true, true);
    auto twoProfile = KPL::IDOMICCProfile::create(f(), twoStream, 0, KPL::sysStr("two"));
    // Alternate spaces exist for 1, 3 and 4 components, the device spaces gray, RGB and CMYK. With
    // 2 there is none to name, so no dictionary is made.
    EXPECT_EQ(errorCodeOf([&] { w->makeOutputIntentDict(intent("GTS_PDFX", twoProfile), store); }),
              KPL::KPL_ERR_UNSUPPORTED);

    EXPECT_EQ(errorCodeOf([&] { w->makeOutputIntentsArray({}, store); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { w->makeOutputIntentDict(nullptr, store); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // The byte FF starts no UTF-8 sequence, so the info text cannot be converted and is refused
    // rather than written damaged.
    EXPECT_EQ(errorCodeOf([&] { w->makeOutputIntentDict(intent("S", nullptr, "", "\xFF"), store); }),
              KPL::KPL_ERR_INVALID_UNICODE);
    writer->finish();
}

// The default intent of a device space is made for what the colour manager
// converts that space as: with another RGB substitute than sRGB, its profile
// and description, not the sRGB condition.
TEST_F(PDFIntentsTest, DefaultIntentOfTheManagersSubstitute) {
    writer = open(assemblyOf({document(0)}));
    auto* w = dynamic_cast<CPDFOutputWriter*>(writer.get());
    KPL::shared_ptr<IPDFObjectStore> store = IPDFObjectStore::create(f(), 7);
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    // Primaries and white point are those of sRGB, and only the tone curve is another. The profile
    // is thus a plausible RGB one that must still not be taken for sRGB.
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    // One curve serves all three channels, so it is freed once. That may happen now, because the
    // profile keeps copies of the curves it was given.
    cmsFreeToneCurve(linear);
    cmsSetProfileVersion(p, 2.1);
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "Linear test RGB");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, description);
    cmsMLUfree(description);
    cmsUInt32Number n = 0;
    // The first call has no buffer and just tells the size; the second fills a string of that
    // size.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::string bytes(n, '\0');
    cmsSaveProfileToMem(p, bytes.data(), &n);
    cmsCloseProfile(p);
    auto profile = KPL::IDOMICCProfile::create(
        f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, true), 0,
        KPL::sysStr("linear"));
    KPL::shared_ptr<KPL::IColorManager> manager = KPL::IColorManager::create(f());
    // Set on a manager made here and still seen by the writer, so the substitute is shared through
    // the factory and not kept by one manager object.
    manager->setRGBSubstitute(KPL::IDOMColorSpaceICCBased::create(f(), profile, nullptr));
    KPL::shared_ptr<IPDFDictionary> made =
        w->makeDefaultOutputIntents(KPL::IDOMColorSpaceDeviceRGB::create(f()), "GTS_PDFX", store);
    // Put back straight after the dictionary was made. The last check needs the usual substitute
    // again, and so does whatever uses the shared setting later.
    manager->setRGBSubstitute(KPL::IDOMColorSpacesRGB::create(f()));
    auto text = [](const KPL::shared_ptr<IPDFDictionary>& d, const char* key) {
        KPL::KPLSysString s;
        KPL::shared_ptr<IPDFObject> o = d ? d->get(key) : nullptr;
        if (!o || !o->getString(s)) return std::string("(none)");
        return std::string(s);
    };
    // The substitute is no registered condition, so the entries are those of an unknown space: no
    // condition, no registry, and the profile's description as identifier and as Info.
    EXPECT_EQ(text(made, "OutputCondition"), "(none)");
    EXPECT_EQ(text(made, "RegistryName"), "(none)");
    EXPECT_EQ(text(made, "OutputConditionIdentifier"), "Linear test RGB");
    EXPECT_EQ(text(made, "Info"), "Linear test RGB");
    auto reference = KPL::dynamicCast<IPDFFarReference>(made->get("DestOutputProfile"));
    ASSERT_TRUE(reference);
    auto stream = KPL::dynamicCast<IPDFStream>(store->resolve(reference));
    ASSERT_TRUE(stream);
    EXPECT_EQ(text(stream, "Alternate"), "DeviceRGB");
    // The manager's own substitute back: the sRGB condition again.
    EXPECT_EQ(text(w->makeDefaultOutputIntents(KPL::IDOMColorSpaceDeviceRGB::create(f()), "GTS_PDFX", store),
                   "OutputCondition"),
              "sRGB IEC61966-2.1");
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// Adds document information to the writer fixture. Tests fill the metadata of a job, open a writer
// over an empty document and read what the writer has made of the entries, either as properties or
// as the pdfmark text in the job record.
class PDFDocInfoTest : public PDFWriterTest {
protected:
    // A writer over one empty document whose job metadata holds the entries.
    CPDFOutputWriter& startWith(const std::function<void(KPL::IDOMMetadata&)>& fill,
                                const KPL::shared_ptr<KPL::IInputStream>& jobStream = nullptr) {
        KPL::shared_ptr<KPL::IDOMMetadata> metadata = KPL::IDOMMetadata::create(f());
        fill(*metadata);
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, {document(0)}, nullptr, jobStream);
        // The metadata must be in the assembly before the writer opens, because the Info entries
        // and their text in the record are made at that moment.
        a->setJobMetadata(metadata);
        writer = open(a);
        // The reference belongs to the writer in the fixture and is good until the next startWith
        // replaces it.
        return *dynamic_cast<CPDFOutputWriter*>(writer.get());
    }
    // Turns an entry into comparable text: strings as UTF-8, dates with "date " before them,
    // "(other)" for the remaining kinds and "(none)" for a missing key. A date can therefore not
    // be mistaken for a string that looks the same.
    static std::string entry(const CPDFOutputWriter& w, const char* key, uint32_t category = 1) {
        KPL::PValue v;
        if (!w.documentInfo()->getProperty(category, key, v)) return "(none)";
        if (v.getTag() == KPL::PValue::kString) return std::string(KPL::toUTF8SysString(v.getString()));
        if (auto t = KPL::dynamicCast<KPL::IKPLTime>(v.getKPLObject())) return "date " + t->toPDFString(true);
        return "(other)";
    }
    static KPL::shared_ptr<KPL::IKPLTime> date(KPL::IKPLClassFactory* factory, const char* text) {
        KPL::shared_ptr<KPL::IKPLTime> t = KPL::IKPLTime::create(factory, nullptr);
        // Fails the test if the text cannot be read, since a date left unset would make the later
        // comparisons meaningless.
        EXPECT_TRUE(t->fromPDFString(text));
        return t;
    }
    KPL::shared_ptr<IOutputWriter> writer;
};

// Without entries from the job the writer makes its own, with one moment for both dates. With
// entries, Creator and CreationDate belong to the source and stay, while Producer and ModDate
// describe this writing and are replaced. The two GTS entries claim a standard this file does not
// follow and are dropped.
TEST_F(PDFDocInfoTest, ProducerCreatorAndDates) {
    CPDFOutputWriter& w = startWith([](KPL::IDOMMetadata&) {});
    EXPECT_EQ(entry(w, "Producer"), "Orvo V8.0.0");
    EXPECT_EQ(entry(w, "Creator"), "Orvo V8.0.0");
    // Equal as text, so the clock is read once for both entries; two readings could fall into
    // different seconds.
    EXPECT_EQ(entry(w, "CreationDate"), entry(w, "ModDate"));
    writer->finish();

    output->setProducer("Maker 2");
    const auto old = date(f(), "D:20010203040506Z");
    CPDFOutputWriter& kept = startWith([&](KPL::IDOMMetadata& m) {
        m.setProperty(1, "Creator", KPL::PValue(KPL::kplStr(u"Writer")));
        m.setProperty(1, "Producer", KPL::PValue(KPL::kplStr(u"Old")));
        m.setProperty(1, "CreationDate", KPL::PValue(KPL::shared_ptr<KPL::IKPLObject>(old)));
        m.setProperty(1, "ModDate", KPL::PValue(KPL::shared_ptr<KPL::IKPLObject>(date(f(), "D:20010203040506Z"))));
        m.setProperty(1, "GTS_PDFXVersion", KPL::PValue(KPL::kplStr(u"PDF/X-4")));
        m.setProperty(1, "GTS_PDFXConformance", KPL::PValue(KPL::kplStr(u"PDF/X-4")));
    });
    EXPECT_EQ(entry(kept, "Producer"), "Maker 2");
    EXPECT_EQ(entry(kept, "Creator"), "Writer");
    EXPECT_EQ(entry(kept, "CreationDate"), "date " + old->toPDFString(true));
    // Both entries came in with the same date. They differ now because ModDate was set to the time
    // of writing.
    EXPECT_NE(entry(kept, "ModDate"), entry(kept, "CreationDate"));
    EXPECT_EQ(entry(kept, "GTS_PDFXVersion"), "(none)");
    EXPECT_EQ(entry(kept, "GTS_PDFXConformance"), "(none)");
    // The record carries the text the distiller writes the Info dictionary from.
    const std::string pdfmark(jobs.log->record.docInfoPdfmark);
    EXPECT_EQ(pdfmark.substr(0, 1), "[");
    // Keys and values are hexadecimal strings, so brackets or other special characters in a text
    // cannot upset the PostScript. The key is "Producer", made a name by cvn, and the value is
    // "Maker 2".
    EXPECT_NE(pdfmark.find("<50726f6475636572> cvn <4d616b65722032> "), std::string::npos) << pdfmark;  // Producer
    // The closing operator is 17 characters long with its line break, and nothing may follow it.
    EXPECT_EQ(pdfmark.substr(pdfmark.size() - 17), "/DOCINFO pdfmark\n");
    writer->finish();
}

// A Trapped entry of the job is dropped under PDF/A and kept in a plain file.
TEST_F(PDFDocInfoTest, TrappedByStandard) {
    auto trapped = [](KPL::IDOMMetadata& m) { m.setProperty(1, "Trapped", KPL::PValue(KPL::kplStr(u"False"))); };
    output->setVersion(kPDFA2b);
    CPDFOutputWriter& pdfa = startWith(trapped);
    EXPECT_EQ(entry(pdfa, "Trapped"), "(none)");
    writer->finish();
    output->setVersion(kPDF17);
    CPDFOutputWriter& plain = startWith(trapped);
    EXPECT_EQ(entry(plain, "Trapped"), "False");
    // Here the value gets a cvn too, since Trapped takes the name False and not a string; other
    // texts are left as strings.
    EXPECT_NE(std::string(jobs.log->record.docInfoPdfmark).find("<54726170706564> cvn <46616c7365> cvn "),
              std::string::npos);
    writer->finish();
}

// One entry at a time in category 3, which keeps it apart from the entries the writer makes itself
// in category 1. Texts take PDFDocEncoding where it suffices, so the last letter of "café" is the
// one byte e9, and UTF-16BE with the mark feff otherwise, as for U+4E00. Numbers give no text at
// all.
TEST_F(PDFDocInfoTest, PdfmarkTextOfEachEntry) {
    struct Case {
        const char* key;
        KPL::PValue value;
        const char* text;
    } cases[] = {
        {"Title", KPL::PValue(KPL::kplStr(u"Report")), "<5469746c65> cvn <5265706f7274> "},
        {"Trapped", KPL::PValue(KPL::kplStr(u"True")), "<54726170706564> cvn <54727565> cvn "},
        {"Subject", KPL::PValue(KPL::kplStr(u"caf\u00e9")), "<5375626a656374> cvn <636166e9> "},
        {"Author", KPL::PValue(KPL::kplStr(u"\u4e00")), "<417574686f72> cvn <feff4e00> "},
        {"Pages", KPL::PValue(int32_t(3)), ""},  // numbers are left out
        {"Ratio", KPL::PValue(2.5), ""},
    };
    for (const Case& c : cases) {
        CPDFOutputWriter& w = startWith([&](KPL::IDOMMetadata& m) { m.setProperty(3, c.key, c.value); });
        EXPECT_EQ(std::string(w.serializeDocumentInfo(3)), c.text) << c.key;
        writer->finish();
    }
    CPDFOutputWriter& w = startWith([&](KPL::IDOMMetadata& m) {
        m.setProperty(3, "D", KPL::PValue(KPL::shared_ptr<KPL::IKPLObject>(date(f(), "D:20200102030405Z"))));
    });
    const std::string dated(w.serializeDocumentInfo(3));
    // Twelve characters: the key "D" is <44>, then cvn, then the start of the value, whose first
    // letter is a D as well.
    EXPECT_EQ(dated.substr(0, 12), "<44> cvn <44");  // "D:" of the date text, hexadecimal
    EXPECT_EQ(std::string(w.serializeDocumentInfo(4)), "");  // an empty category
    writer->finish();
    // Two lower-case digits for each byte, the zero byte included, which is why the string is made
    // with its length.
    EXPECT_EQ(std::string(toHexString(std::string("\x00\xff\x10", 3))), "00ff10");
    EXPECT_EQ(std::string(toHexString("")), "");
}

std::string serialized(const KPL::shared_ptr<KPL::IXmp>& xmp) {
    KPL::shared_ptr<KPL::IInputStream> s = xmp->serialize(0);
    std::string text;
    char buffer[4096];
    s->open();
    // Reads in blocks of up to 4096 bytes until read gives 0 or a negative number, so a packet of
    // any length is collected whole.
    for (int32_t n; (n = s->read(buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
}

// XMP came with PDF 1.4, so a 1.3 file gets none although the job brings a packet. From then on
// the job's packet is kept and brought into line with the Info entries, unless the option to
// ignore it is set; then a new one is made.
TEST_F(PDFDocInfoTest, XmpByVersionAndOption) {
    const std::string packet =
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:source='MarkerWord'/></rdf:RDF>";
    // A new stream for every writer, since each reads its own from the start.
    auto job = [&] { return KPL::IInputStream::createFromMemory(f(), packet.data(), int32_t(packet.size()), true, true); };
    output->setVersion(kPDF13);
    EXPECT_FALSE(startWith([](KPL::IDOMMetadata&) {}, job()).xmp());  // no XMP below 1.4
    writer->finish();
    output->setVersion(kPDF17);
    CPDFOutputWriter& kept = startWith([](KPL::IDOMMetadata&) {}, job());
    ASSERT_TRUE(kept.xmp());
    EXPECT_NE(serialized(kept.xmp()).find("MarkerWord"), std::string::npos);
    EXPECT_NE(serialized(kept.xmp()).find("Orvo V8.0.0"), std::string::npos);  // in line with the Info entries
    writer->finish();
    output->setIgnoreXMP(true);
    CPDFOutputWriter& fresh = startWith([](KPL::IDOMMetadata&) {}, job());
    // The packet exists but lacks the marker, so it was made anew and not copied from the job.
    EXPECT_EQ(serialized(fresh.xmp()).find("MarkerWord"), std::string::npos);
    writer->finish();
}

// An Info text that is no valid UTF-16 cannot be written (error 2); below
// PDF 1.4 no packet takes it first.
TEST_F(PDFDocInfoTest, InvalidInfoTextRefused) {
    output->setVersion(kPDF13);
    // D800 is the first half of a surrogate pair and needs a second half after it. Here the text
    // ends instead, so it names no character and cannot be converted.
    const char16_t lone[] = {u'a', char16_t(0xD800), 0};
    // The same broken text once as a string and once as a qualified name, as both kinds of value
    // are written as text.
    const KPL::PValue values[] = {KPL::PValue(KPL::KPLString(lone)),
                                  KPL::PValue(KPL::CQName(nullptr, std::u16string_view(lone)))};
    for (const KPL::PValue& value : values) {
        EXPECT_EQ(errorCodeOf([&] { startWith([&](KPL::IDOMMetadata& m) { m.setProperty(1, "Title", value); }); }),
                  KPL::KPL_ERR_UNDEFINED)
            << value.getTag();
        // The log is still empty: the Info entries are converted before the job is begun, so bad
        // metadata leaves no half-started file.
        EXPECT_EQ(jobs.log->joined(), "");  // no job begun
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// Looks at the transforms a writer sets up for its pages: which there are, in what order and with
// what switches. Nothing needs to be written for that, as the chain is complete once the writer is
// open.
class PDFChainTest : public PDFWriterTest {
protected:
    // The reference stays good until the next start, which lets go of the writer held before.
    CPDFOutputWriter& start() {
        writer = open(assemblyOf({document(0)}));
        return *dynamic_cast<CPDFOutputWriter*>(writer.get());
    }
    // Names each transform of the chain by the interface it offers, so a whole chain can be
    // compared as a list of words. A kind without a word of its own, such as the notdef processor,
    // shows as "other".
    static std::vector<std::string> kinds(const CPDFOutputWriter& w) {
        std::vector<std::string> out;
        for (const auto& t : w.transformChain()->getTransforms()) {
            ITransform* p = t.get();
            out.push_back(dynamic_cast<IOptionalContentFixerTransform*>(p)       ? "fixer"
                          : dynamic_cast<ITrueTypeGlyphNamerTransform*>(p)       ? "namer"
                          : dynamic_cast<ITrueTypeHintProcessorTransform*>(p)    ? "hints"
                          : dynamic_cast<IImageDownsamplerTransform*>(p)         ? "downsampler"
                          : dynamic_cast<IColorConverterTransform*>(p)           ? "converter"
                          : dynamic_cast<IRendererTransform*>(p)                 ? "renderer"
                          : dynamic_cast<IInvisibleTextUnicodeGlyphRepeater*>(p) ? "repeater"
                                                                                 : "other");
        }
        return out;
    }
    // The converter's switch for the type codes 0 to 10, so position in the list is the type code
    // and a list always has 11 entries.
    static std::vector<bool> types(const CPDFOutputWriter& w) {
        std::vector<bool> out;
        for (uint32_t type = 0; type <= 10; ++type) out.push_back(w.colorConverter()->getConvertColorSpaceType(type));
        return out;
    }
    KPL::shared_ptr<IOutputWriter> writer;
};

using Kinds = std::vector<std::string>;

// The chain and the highest ICC profile version both follow from the PDF version. Optional content
// came with PDF 1.5, so files below that get the fixer, and it goes first, before any other
// transform sees the page. The profile limit falls step by step from 4.3 at PDF 2.0 to 2.1 at PDF
// 1.3.
TEST_F(PDFChainTest, OrderAndICCVersionByVersion) {
    struct Case {
        const char* version;
        Kinds kinds;
        std::pair<uint8_t, uint8_t> icc;
    } cases[] = {
        {"2.0", {"namer", "renderer", "converter", "repeater"}, {4, 3}},
        {"1.7", {"namer", "renderer", "converter", "repeater"}, {4, 2}},
        {"1.6", {"namer", "renderer", "converter", "repeater"}, {4, 1}},
        {"1.5", {"namer", "renderer", "converter", "repeater"}, {4, 0}},
        {"1.4", {"fixer", "namer", "renderer", "converter", "repeater"}, {2, 2}},
        {"1.3", {"fixer", "namer", "renderer", "converter", "repeater"}, {2, 1}},
    };
    for (const Case& c : cases) {
        output->setParameter("pdfversion", c.version);
        CPDFOutputWriter& w = start();
        EXPECT_EQ(kinds(w), c.kinds) << c.version;
        EXPECT_EQ(w.maximumICCVersion(), c.icc) << c.version;
        // No resolution was asked for, so the writer makes no downsampler at all rather than one
        // that does nothing.
        EXPECT_FALSE(w.downsampler()) << c.version;
        writer->finish();
    }
    output->setParameter("pdfversion", "2.0");
    output->setParameter("overridemaximumiccversionmajor", "2");
    // Only the major number is overridden. The minor one then is 0 and not the 3 that belongs to
    // PDF 2.0.
    EXPECT_EQ(start().maximumICCVersion(), (std::pair<uint8_t, uint8_t>{2, 0}));
    writer->finish();
}

// One resolution is enough to put the downsampler into the chain, and stripping hints adds its own
// transform. The order is part of the check: images are made smaller before the renderer and the
// colour converter work on them.
TEST_F(PDFChainTest, DownsamplerAndHints) {
    output->setParameter("monoimagedownsamplingresolution", "300");
    output->setParameter("monoimagedownsamplingthreshold", "450");
    output->setParameter("monoimagedownsamplingmethod", "subsample");
    output->setParameter("colorimagedownsamplingthreshold", "999");  // no resolution: not set
    output->setParameter("ttfinvalidhints", "strip");
    CPDFOutputWriter& w = start();
    EXPECT_EQ(kinds(w), (Kinds{"namer", "hints", "downsampler", "renderer", "converter", "repeater"}));
    ASSERT_TRUE(w.downsampler());
    EXPECT_FLOAT_EQ(w.downsampler()->getMonoImageDownsamplingResolution(), 300);
    EXPECT_FLOAT_EQ(w.downsampler()->getMonoImageDownsamplingThreshold(), 450);
    EXPECT_EQ(w.downsampler()->getMonoImageDownsamplingMethod(), kDownsampleSubsample);
    // A threshold means nothing without a resolution for the same kind of image, so the 999 is not
    // handed on.
    EXPECT_NE(w.downsampler()->getColorImageDownsamplingThreshold(), 999);
    writer->finish();
}

TEST_F(PDFChainTest, ColourConversionSwitches) {
    using Types = std::vector<bool>;
    CPDFOutputWriter& plain = start();
    // Only ICC-based spaces convert by default.
    EXPECT_EQ(types(plain), (Types{false, false, false, false, false, false, true, false, false, false, false}));
    EXPECT_EQ(plain.colorConverter()->getTargetColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB);
    writer->finish();
    output->setConvertAllColors(true);
    output->setConvertGray(false);
    EXPECT_EQ(types(start()), (Types{true, false, true, true, false, true, true, false, true, true, true}));
    writer->finish();
    output->setPreset("PDF/X-4");
    CPDFOutputWriter& x4 = start();
    // Under PDF/X-4 this converter changes nothing, and the profile limit of 0.0 on the next line
    // goes with it; the standard's own transforms take care of colour there.
    EXPECT_EQ(types(x4), Types(11, false));
    EXPECT_EQ(x4.maximumICCVersion(), (std::pair<uint8_t, uint8_t>{0, 0}));
    writer->finish();
    output->setPreset("PDF/X-1a");
    CPDFOutputWriter& x1 = start();
    EXPECT_EQ(types(x1), (Types{true, false, true, true, true, true, true, false, false, true, true}));
    EXPECT_EQ(x1.colorConverter()->getTargetColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
    writer->finish();
}

// Which members of the PDF-standard transform set each version code makes,
// with embedded files retained and not, and whether the notdef processor
// leads the chain.
TEST_F(PDFChainTest, StandardTransformSetByVersion) {
    // One row for each version code. The flags name members of the set, and "embeddedAlways" says
    // that the embedded-file member is made even when embedded files are retained, which holds for
    // PDF/A-3b.
    struct Case {
        int32_t version;
        bool notdef, alternates, colourantNames, type3, markedContent, embeddedAlways;
    } cases[] = {
        {kPDF13, false, false, false, false, false, false},  {kPDF14, false, false, false, false, false, false},
        {kPDF15, false, false, false, false, false, false},  {kPDF16, false, false, false, false, false, false},
        {kPDF17, false, false, false, false, false, false},  {kPDF20, false, false, false, false, false, false},
        {kPDFA1b, false, false, false, false, false, false}, {kPDFA2b, true, true, true, false, true, false},
        {kPDFA2u, true, true, true, false, true, false},     {kPDFA3b, true, true, true, false, true, true},
        {kPDFUA, true, true, true, false, true, false},      {kPDFX1a, true, false, false, false, false, false},
        {kPDFX4, true, true, true, true, false, false},
    };
    for (const Case& c : cases) {
        for (bool retain : {true, false}) {
            output->setVersion(c.version);
            output->setRetainEmbeddedFiles(retain);
            CPDFOutputWriter& w = start();
            const std::string what = std::to_string(c.version) + (retain ? " retained" : " not retained");
            const CTransformList chain = w.transformChain()->getTransforms();
            // Asserted, because the next line reads the first transform.
            ASSERT_FALSE(chain.empty()) << what;
            EXPECT_EQ(bool(dynamic_cast<INotdefProcessorTransform*>(chain[0].get())), c.notdef) << what;
            uint32_t notdefs = 0;
            // Counts over the whole chain. Together with the check of the first place it shows
            // that there is one processor, at the front, and not a second one further back.
            for (const auto& t : chain) notdefs += dynamic_cast<INotdefProcessorTransform*>(t.get()) != nullptr;
            EXPECT_EQ(notdefs, c.notdef ? 1u : 0u) << what;
            // A member is a transform and the implementation behind it. They must be made together
            // or not at all, as one without the other could not be used.
            auto made = [](const auto& member) {
                EXPECT_EQ(bool(member.transform), bool(member.implementation));
                return bool(member.transform);
            };
            EXPECT_EQ(made(w.alternateImageMember()), c.alternates) << what;
            EXPECT_EQ(made(w.colourantNameMember()), c.colourantNames) << what;
            EXPECT_EQ(made(w.type3GlyphNameMember()), c.type3) << what;
            EXPECT_EQ(made(w.markedContentXmpMember()), c.markedContent) << what;
            // Dropping the embedded files is work for this member, so it exists for every version
            // when they are not retained, plain ones included.
            EXPECT_EQ(made(w.embeddedFileMember()), c.embeddedAlways || !retain) << what;
            // The colour member and the scanner come with the colourant names.
            EXPECT_EQ(made(w.colourMember()), c.colourantNames) << what;
            EXPECT_EQ(made(w.scannerMember()), c.colourantNames) << what;
            // The DeviceGray replacement reaches the job record: the default
            // target is RGB, which under PDF/X-4 leaves DeviceGray uncovered.
            EXPECT_EQ(w.jobRecord().grayReplacementSpace.get(), w.grayReplacement().get()) << what;
            EXPECT_EQ(bool(w.grayReplacement()), c.version == kPDFX4) << what;
            writer->finish();
        }
    }
}

// Uses three codes whose chain starts with the notdef processor in the table above. Blocking the
// glyphs takes just that one away; the other members of the standard are still made.
TEST_F(PDFChainTest, BlockedNotdefGlyphsAddNoNotdefProcessor) {
    for (int32_t version : {kPDFX1a, kPDFA2b, kPDFX4}) {
        output->setVersion(version);
        output->setBlockNotdefGlyphs(true);
        CPDFOutputWriter& w = start();
        for (const auto& t : w.transformChain()->getTransforms())
            EXPECT_FALSE(dynamic_cast<INotdefProcessorTransform*>(t.get())) << version;
        EXPECT_EQ(bool(w.colourantNameMember().transform), version != kPDFX1a) << version;
        writer->finish();
    }
}

// A page painted in one colour space, its fill a path over the page.
KPL::shared_ptr<IPage> pagePaintedIn(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<KPL::IDOMColorSpace>& space) {
    KPL::IKPLClassFactory* f = root.get();
    KPL::shared_ptr<IPage> page = IPage::create(root);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
    content->setWidth(816);
    content->setHeight(1056);
    KPL::CKPLVector<float> v;
    // Every component is 0.5, for any number of inks. Tests can then check that the tints came
    // through a change of the space unaltered.
    for (uint8_t i = 0; i < space->getNumComponents(); ++i) v.push_back(0.5f);
    auto brush = KPL::IDOMSolidColorBrush::create(f, KPL::IDOMColor::createFromVector(f, space, 1.0f, v), 1.0f);
    auto geometry = KPL::IDOMPathGeometry::createFromRect(f, KPL::RectTmpl<double>(0, 0, 100, 100), true, {});
    content->appendChild(KPL::IDOMPathNode::createFilled(f, geometry, brush, {}, nullptr, 1.0f, 1, 0));
    dynamic_cast<CPage*>(page.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, 612, 792};
    return page;
}

// Makes a space whose colourants have a name and nothing else. A first space is built with full
// descriptions, but only its overall tint function is taken over. The colours given must have as
// many numbers as the alternate space has components, four for the CMYK that is taken when none is
// given.
KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> spotSpace(KPL::IKPLClassFactory* f,
                                                      const std::vector<std::pair<const char*, std::vector<float>>>& inks,
                                                      KPL::shared_ptr<KPL::IDOMColorSpace> alternate = nullptr) {
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> bare;
    for (const auto& [name, values] : inks) {
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = name;
        for (float x : values) info.values.push_back(x);
        infos.push_back(info);
        KPL::IDOMDeviceNColorant::Data d;
        d.name = name;
        // A bare colourant, without alternate space or tint function. Any description it has after
        // writing must therefore have been added by the writer.
        bare.push_back(KPL::createInstance<KPL::IDOMDeviceNColorant>(f, KPL::DOMClassID::CDOMDeviceNColorant, &d));
    }
    if (!alternate) alternate = KPL::IDOMColorSpaceDeviceCMYK::create(f);
    auto described = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(f, infos, alternate, nullptr);
    // The last argument is false for an ordinary DeviceN space; the NChannel test below passes
    // true in its place.
    return KPL::IDOMColorSpaceDeviceN::create(f, bare, alternate, described->getTintTransform(), nullptr, {}, {}, false);
}

// Compares functions by content, since the written page may hold another object than the test
// made. A missing function fails the test and gives 0.
uint64_t functionHash(const KPL::shared_ptr<KPL::IDOMFunction>& function) {
    uint64_t h = 0;
    EXPECT_TRUE(function && function->computeHash(h));
    return h;
}

// Three queued pages: the Separation met on page 3 gives its description to
// the two-colourant space of page 1, since the scanner sees the whole batch
// before page 1 is converted. Written one page at a time, each page is still
// scanned before it is converted.
TEST_F(PDFChainTest, ColourantsOfTheWholeBatchReachTheFirstPage) {
    // "Spot" has full magenta here and 0.7 magenta with 0.3 yellow in the Separation, so the hash
    // of its tint function tells which of the two descriptions was used.
    auto twoInks = spotSpace(f(), {{"Spot", {0, 1, 0, 0}}, {"Other", {1, 0, 0, 0}}});
    auto separation = spotSpace(f(), {{"Spot", {0, 0.7f, 0.3f, 0}}});
    // With "30" all three pages wait and form one batch; with "0" each page is converted before
    // the next is known.
    for (const char* max : {"30", "0"}) {
        output->setVersion(kPDFA2b);
        output->setParameter("maxaccumulatedpages", max);
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        d->appendPage(pagePaintedIn(root, twoInks), nullptr);
        d->appendPage(pagePaintedIn(root, KPL::IDOMColorSpaceDeviceCMYK::create(f())), nullptr);
        d->appendPage(pagePaintedIn(root, separation), nullptr);
        jobs.log->pages.clear();
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
        w->beginDocument(d);
        for (uint32_t i = 0; i < 3; ++i) w->writePage(d->getPage(i));
        w->endDocument();
        w->finish();
        ASSERT_EQ(jobs.log->pages.size(), 3u) << max;
        auto path = KPL::dynamicCast<KPL::IDOMPathNode>(jobs.log->pages[0]->getFirstChild());
        ASSERT_TRUE(path) << max;
        auto brush = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(path->getFill());
        ASSERT_TRUE(brush) << max;
        auto space = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(brush->getColor()->getColorSpace());
        ASSERT_TRUE(space) << max;
        auto spot = space->getColorant(0);
        // The colourant was bare when the page was made, so a tint function shows that the writer
        // has described it.
        ASSERT_TRUE(spot->getTintTransform()) << max;
        // In the batch the Separation's tint wins; page by page the first description stays.
        if (std::string(max) == "30")
            EXPECT_EQ(functionHash(spot->getTintTransform()), functionHash(separation->getTintTransform()));
        else
            EXPECT_NE(functionHash(spot->getTintTransform()), functionHash(separation->getTintTransform()));
        // DeviceCMYK under the default RGB intent becomes ICC-based.
        auto cmykPath = KPL::dynamicCast<KPL::IDOMPathNode>(jobs.log->pages[1]->getFirstChild());
        ASSERT_TRUE(cmykPath);
        EXPECT_EQ(KPL::dynamicCast<KPL::IDOMSolidColorBrush>(cmykPath->getFill())->getColor()->getColorSpace()->getColorSpaceType(),
                  KPL::eDOMColorSpaceICCBased);
        // The scanner still holds its table after finish. Each ink it met was painted with, so
        // none may be left marked as unused.
        for (const auto& [name, info] : dynamic_cast<CPDFOutputWriter&>(*w).scannerMember().implementation->table())
            EXPECT_TRUE(info.used) << name;
    }
}

// PDF/X-1a carries no RGB: a spot space over DeviceRGB keeps its inks and is
// moved to DeviceCMYK, its full tint the CMYK of the ink's RGB colour; one
// over DeviceCMYK stays as it came. Converting all colours gives the inks up.
TEST_F(PDFChainTest, PdfX1aMovesSpotAlternatesToCMYK) {
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(f());
    auto cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(f());
    // The three spaces cover one ink over RGB, two inks over RGB and one ink that is in CMYK
    // already and needs no change.
    auto plum = spotSpace(f(), {{"Plum", {0.4f, 0.1f, 0.5f}}}, rgb);
    auto duo = spotSpace(f(), {{"Teal", {0, 0.5f, 0.5f}}, {"Rose", {1, 0.6f, 0.7f}}}, rgb);
    auto gold = spotSpace(f(), {{"Gold", {0, 0.25f, 0.9f, 0}}}, cmyk);
    // Gives null if the page, its path or its solid brush is missing, so a wrong page fails the
    // assertion in the loop instead of crashing the test.
    auto fillOf = [](const KPL::shared_ptr<KPL::IDOMNode>& page) -> KPL::shared_ptr<KPL::IDOMColor> {
        auto path = KPL::dynamicCast<KPL::IDOMPathNode>(page ? page->getFirstChild() : nullptr);
        auto brush = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(path ? path->getFill() : nullptr);
        return brush ? brush->getColor() : nullptr;
    };
    for (bool all : {false, true}) {
        output->setPreset("PDF/X-1a");
        // Set after the preset, so the switch of the case holds whatever the preset says about it.
        output->setConvertAllColors(all);
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        for (const auto& space : {plum, duo, gold}) d->appendPage(pagePaintedIn(root, space), nullptr);
        jobs.log->pages.clear();
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
        w->beginDocument(d);
        for (uint32_t i = 0; i < 3; ++i) w->writePage(d->getPage(i));
        w->endDocument();
        w->finish();
        ASSERT_EQ(jobs.log->pages.size(), 3u) << all;
        std::vector<KPL::shared_ptr<KPL::IDOMColor>> fills;
        for (const auto& page : jobs.log->pages) {
            fills.push_back(fillOf(page));
            ASSERT_TRUE(fills.back()) << all;
        }
        if (all) {
            // With all colours converted the spot spaces are gone, and each fill is a plain
            // DeviceCMYK colour.
            for (const auto& fill : fills)
                EXPECT_EQ(fill->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
            continue;
        }
        const std::vector<std::vector<std::string>> inks = {{"Plum"}, {"Teal", "Rose"}, {"Gold"}};
        // The full-tint RGB of each space's first ink. The empty entry marks the gold space, which
        // was not moved and is compared by its tint function instead.
        const std::vector<std::vector<float>> full = {{0.4f, 0.1f, 0.5f}, {0, 0.5f, 0.5f}, {}};
        for (size_t p = 0; p < 3; ++p) {
            auto space = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(fills[p]->getColorSpace());
            ASSERT_TRUE(space) << p;
            ASSERT_EQ(space->getNumComponents(), inks[p].size()) << p;
            for (uint8_t i = 0; i < space->getNumComponents(); ++i) {
                const KPL::KPLSysString name = space->getColorantName(i);
                EXPECT_EQ(std::string(name.data(), name.size()), inks[p][i]) << p;
                // The tint is the one painted, 0.5: the move changes how an ink is described, not
                // how much of it is laid down.
                EXPECT_FLOAT_EQ(fills[p]->getComponent(i), 0.5f) << p;
            }
            ASSERT_TRUE(space->getAlternateSpace()) << p;
            EXPECT_EQ(space->getAlternateSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK) << p;
            auto tint = space->getTintTransform();
            ASSERT_TRUE(tint) << p;
            ASSERT_EQ(tint->getNumOutputs(), 4u) << p;
            if (full[p].empty()) {
                EXPECT_EQ(functionHash(tint), functionHash(gold->getTintTransform()));
                continue;
            }
            // No ink is paper; the first ink alone at full tint is its RGB colour in CMYK.
            std::vector<float> in(space->getNumComponents(), 0.0f), paper(4), solid(4);
            // All inks at 0 must give 0 in all four components, or unpainted paper would get a
            // colour.
            tint->evaluate(in.data(), paper.data());
            in[0] = 1.0f;
            tint->evaluate(in.data(), solid.data());
            auto expected = KPL::IDOMColor::createFromArray(f(), rgb, 1.0f, full[p].data());
            // The expected value takes the same conversion from RGB to CMYK with the space's
            // rendering intent. The tolerance of 0.02 leaves room for a tint function that only
            // comes close to it.
            expected->convertToColorSpace(cmyk, 0, uint32_t(rgb->getRenderingIntent()), f());
            for (uint8_t k = 0; k < 4; ++k) {
                EXPECT_NEAR(paper[k], 0.0f, 1e-3) << p << " component " << int(k);
                EXPECT_NEAR(solid[k], expected->getComponent(k), 0.02) << p << " component " << int(k);
            }
            // Guards against both sides being near zero, where the comparison above would pass
            // without any ink.
            EXPECT_GT(solid[1] + solid[2], 0.3f) << p;
        }
    }
}

// A DeviceN space over CMYK whose colourants are described in RGB (the
// Separations of its attributes) keeps its inks under PDF/X-1a, each ink
// described in CMYK by its RGB full tint converted: a file of that standard
// holds no RGB. Before, the descriptions stayed RGB.
TEST_F(PDFChainTest, PdfX1aDescribesDeviceNColorantsInCMYK) {
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(f());
    auto cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(f());
    const std::vector<std::pair<const char*, std::vector<float>>> inks = {{"Lime", {0.5f, 1, 0}},
                                                                           {"Navy", {0, 0, 0.5f}}};
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
    for (const auto& [name, values] : inks) {
        KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = name;
        for (float x : values) info.values.push_back(x);
        // The description of the single ink is in RGB although the space as a whole goes over
        // CMYK. Such a space looks fit for the standard until its colourants are examined.
        info.colorSpace = rgb;
        infos.push_back(info);
    }
    auto space = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(f(), infos, cmyk, nullptr);
    // Checks the starting point: without an RGB description here the rest of the test would prove
    // nothing.
    ASSERT_EQ(space->getColorant(0)->getAlternateSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB);
    output->setPreset("PDF/X-1a");
    KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
    d->appendPage(pagePaintedIn(root, space), nullptr);
    jobs.log->pages.clear();
    KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
    w->beginDocument(d);
    w->writePage(d->getPage(0));
    w->endDocument();
    w->finish();
    ASSERT_EQ(jobs.log->pages.size(), 1u);
    auto path = KPL::dynamicCast<KPL::IDOMPathNode>(jobs.log->pages[0]->getFirstChild());
    auto brush = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(path ? path->getFill() : nullptr);
    ASSERT_TRUE(brush && brush->getColor());
    auto written = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(brush->getColor()->getColorSpace());
    ASSERT_TRUE(written);
    ASSERT_EQ(written->getNumComponents(), 2u);
    ASSERT_TRUE(written->getAlternateSpace());
    EXPECT_EQ(written->getAlternateSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
    for (uint8_t i = 0; i < 2; ++i) {
        const KPL::KPLSysString name = written->getColorantName(i);
        EXPECT_EQ(std::string(name.data(), name.size()), inks[i].first);
        EXPECT_FLOAT_EQ(brush->getColor()->getComponent(i), 0.5f);
        auto expected = KPL::IDOMColor::createFromArray(f(), rgb, 1.0f, inks[i].second.data());
        expected->convertToColorSpace(cmyk, 0, uint32_t(rgb->getRenderingIntent()), f());
        // The ink alone at full tint, through the space and through its own description.
        auto tint = written->getTintTransform();
        ASSERT_TRUE(tint && tint->getNumOutputs() == 4);
        float in[2] = {}, solid[4] = {};
        // Just ink i at full strength. For "Lime" the result must be the CMYK of the RGB colour
        // 0.5, 1, 0.
        in[i] = 1.0f;
        tint->evaluate(in, solid);
        for (uint8_t k = 0; k < 4; ++k)
            EXPECT_NEAR(solid[k], expected->getComponent(k), 0.02) << int(i) << " " << int(k);
        auto colorant = written->getColorant(i);
        ASSERT_TRUE(colorant) << int(i);
        auto own = colorant->getAlternateSpace();
        // A colourant without a description of its own is accepted, as it then brings no RGB into
        // the file. If there is one, it must be in CMYK and give the same colour as the whole
        // space.
        if (!own) continue;
        EXPECT_EQ(own->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK) << int(i);
        auto description = colorant->getTintTransform();
        ASSERT_TRUE(description && description->getNumOutputs() == 4) << int(i);
        const float one = 1.0f;
        description->evaluate(&one, solid);
        for (uint8_t k = 0; k < 4; ++k)
            EXPECT_NEAR(solid[k], expected->getComponent(k), 0.02) << int(i) << " " << int(k);
    }
}

// An NChannel space over CMYK whose process space is RGB keeps its inks under
// PDF/X-1a, rebuilt over CMYK without the RGB process space (each colorant an
// ink of its full-tint colour); a gray process space, which the standard
// takes, stays as it came.
TEST_F(PDFChainTest, PdfX1aRebuildsNChannelSpacesOutOfAnRgbProcessSpace) {
    auto cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(f());
    const std::vector<std::pair<const char*, std::vector<float>>> inks = {
        {"Red", {0, 1, 1, 0}}, {"Green", {1, 0, 1, 0}}, {"Blue", {1, 1, 0, 0}}, {"Gold", {0, 0.2f, 1, 0}}};
    const auto described = spotSpace(f(), inks, cmyk);
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> bare;
    // Takes over the bare colourants, so the inks are described only through the overall tint
    // function and the process space.
    for (uint8_t i = 0; i < 4; ++i) bare.push_back(described->getColorant(i));
    for (const bool gray : {false, true}) {
        KPL::shared_ptr<KPL::IDOMColorSpace> process = KPL::IDOMColorSpaceDeviceRGB::create(f());
        if (gray) process = KPL::IDOMColorSpaceDeviceGray::create(f());
        KPL::CKPLVector<KPL::KPLSysString> processNames;
        // The process components take the first ink names: "Red", "Green" and "Blue" for RGB,
        // which leaves "Gold" as a spot ink, and just "Red" for gray.
        for (uint8_t i = 0; i < process->getNumComponents(); ++i) processNames.push_back(inks[i].first);
        auto space = KPL::IDOMColorSpaceDeviceN::create(f(), bare, cmyk, described->getTintTransform(), process,
                                                        processNames, {}, true);
        ASSERT_TRUE(space && space->getProcessColorSpace()) << gray;
        output->setPreset("PDF/X-1a");
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        d->appendPage(pagePaintedIn(root, space), nullptr);
        jobs.log->pages.clear();
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({d}));
        w->beginDocument(d);
        w->writePage(d->getPage(0));
        w->endDocument();
        w->finish();
        ASSERT_EQ(jobs.log->pages.size(), 1u) << gray;
        auto path = KPL::dynamicCast<KPL::IDOMPathNode>(jobs.log->pages[0]->getFirstChild());
        auto brush = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(path ? path->getFill() : nullptr);
        ASSERT_TRUE(brush && brush->getColor()) << gray;
        auto written = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(brush->getColor()->getColorSpace());
        ASSERT_TRUE(written) << gray;
        if (gray) {
            // The very same object, which is stricter than an equal one: a space that needs no
            // change must not be rebuilt.
            EXPECT_EQ(written.get(), space.get());
            continue;
        }
        ASSERT_EQ(written->getNumComponents(), 4u);
        EXPECT_FALSE(written->getProcessColorSpace());
        ASSERT_TRUE(written->getAlternateSpace());
        EXPECT_EQ(written->getAlternateSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
        auto tint = written->getTintTransform();
        ASSERT_TRUE(tint && tint->getNumOutputs() == 4);
        for (uint8_t i = 0; i < 4; ++i) {
            const KPL::KPLSysString name = written->getColorantName(i);
            EXPECT_EQ(std::string(name.data(), name.size()), inks[i].first);
            EXPECT_FLOAT_EQ(brush->getColor()->getComponent(i), 0.5f);
            float in[4] = {}, solid[4] = {};
            in[i] = 1.0f;
            tint->evaluate(in, solid);
            // Each ink alone must give the CMYK it was described with, so "Gold" comes out as 0,
            // 0.2, 1, 0 after the rebuilding.
            for (uint8_t k = 0; k < 4; ++k) EXPECT_NEAR(solid[k], inks[i].second[k], 0.02) << int(i) << " " << int(k);
        }
    }
}

// The members must exist when a page is converted or scanned.
TEST_F(PDFChainTest, StandardTransformsNeedTheirMembers) {
    // Begins with the complete set of PDF/X-4 and then rebuilds it for PDF/A-1b, which has no such
    // members, while the writer still stands at PDF/X-4. Converting or scanning a page must then
    // fail with a clear error rather than follow a null pointer.
    output->setVersion(kPDFX4);
    CPDFOutputWriter& w = start();
    EXPECT_EQ(errorCodeOf([&] { w.applyStandardTransforms(nullptr); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { w.scanPageForStandard(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    CPDFOutputOptions other = w.options();
    other.version = kPDFA1b;
    // Replaces the whole set of members, so those made when the writer opened are gone after this
    // call.
    w.buildStandardTransforms(other);
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { w.applyStandardTransforms(KPL::IDOMFixedPage::create(f(), 10, 10)); }, &text),
              KPL::KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Internal error: One or more NULL transforms encountered"), std::string::npos) << text;
    EXPECT_EQ(errorCodeOf([&] { w.scanPageForStandard(letterPage()); }), KPL::KPL_ERR_UNDEFINED);
    writer->finish();
}

// A member that hands back another page than the one it was given fails the
// page with error 2: every member edits the page below its root. One that
// leaves the root in place passes.
TEST_F(PDFChainTest, AMemberReplacingThePageRootFails) {
    // Gives back a new page of its own in place of the one it was given, and says that it has
    // changed something.
    struct Replacer : ICustomTransform::IImplementation {
        KPL::IKPLClassFactory* factory = nullptr;
        void transformFixedPage(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation*,
                                const KPL::shared_ptr<KPL::IDOMFixedPage>&, bool* changed, bool,
                                const CTransformState&) override {
            out = KPL::IDOMFixedPage::create(factory, 10, 10);
            if (changed) *changed = true;
        }
    } replacer;
    replacer.factory = f();
    // The base implementation leaves the page alone and serves as the counter-example. Both
    // objects are handed over by address, so they are declared outside the loop, where they
    // outlive each transform made from them.
    ICustomTransform::IImplementation nothing;
    for (int32_t version : {kPDFA2b, kPDFX4}) {
        output->setVersion(version);
        CPDFOutputWriter& w = start();
        // The members are the writer's own; the test swaps one for its own transform.
        auto& colour = const_cast<CPdfStandardMember<CPdfStandardColourTransformImplementation>&>(w.colourMember());
        // The writer's own transform is kept and put back before finish, so the writer does not
        // end its job with a member of the test in place.
        const KPL::shared_ptr<ICustomTransform> own = colour.transform;
        colour.transform =
            ICustomTransform::create(root, &nothing, nullptr, false, false, false, false, false, false, false, false);
        EXPECT_EQ(errorCodeOf([&] { w.applyStandardTransforms(KPL::IDOMFixedPage::create(f(), 10, 10)); }), 0)
            << version;
        colour.transform =
            ICustomTransform::create(root, &replacer, nullptr, false, false, false, false, false, false, false, false);
        EXPECT_EQ(errorCodeOf([&] { w.applyStandardTransforms(KPL::IDOMFixedPage::create(f(), 10, 10)); }),
                  KPL::KPL_ERR_UNDEFINED)
            << version;
        colour.transform = own;
        writer->finish();
    }
}

TEST_F(PDFChainTest, StandardTransformSetNeedsTheChain) {
    // A writer that was never initialised has no chain to put the notdef processor into, so
    // building the set is refused with a message that says so.
    KPL::shared_ptr<CPDFOutputWriter> bare = KPL::makeObject<CPDFOutputWriter>();
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { bare->buildStandardTransforms(CPDFOutputOptions{}); }, &text), KPL::KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Invalid transform chain"), std::string::npos) << text;
}

// Each document hands the alternate images its optional content and the
// marked-content XMP its object store.
TEST_F(PDFChainTest, StandardDocumentInputs) {
    output->setPreset("PDF/A-2b");
    CPDFOutputWriter& w = start();
    ASSERT_TRUE(w.markedContentXmpMember().implementation);
    EXPECT_EQ(errorCodeOf([&] { w.beginStandardDocument(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<IDocument> d = document(1);
    w.beginStandardDocument(d);
    // The very store of the document, not a copy, since objects looked up there must be those of
    // the source.
    EXPECT_EQ(w.markedContentXmpMember().implementation->documentStore.get(), d->getObjectStore().get());
    ASSERT_TRUE(w.alternateImageMember().implementation->fixer());
    writer->finish();
}

// The writer's font processor merges fonts but does not subset them. Subsetting is asked of the
// job instead, whose default set-up text says /SubsetFonts true.
TEST_F(PDFChainTest, FontProcessorSwitches) {
    CPDFOutputWriter& w = start();
    ASSERT_TRUE(w.fontProcessor());
    EXPECT_FALSE(w.fontProcessor()->getSubsetFonts());
    EXPECT_TRUE(w.fontProcessor()->getMergeFonts());
    writer->finish();
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

class RadialTest : public PDFWriterTest {
protected:
    // Opens a writer for the whole test, as the gradient test needs one to be asked with. The base
    // fixture with its output and stream is complete by then.
    RadialTest() : writer(open(assemblyOf({document(0)}))) {}
    ~RadialTest() override { writer->finish(); }
    KPL::shared_ptr<KPL::IDOMRadialGradientBrush> radial(uint32_t stops, int32_t spread, double radius = 50) {
        auto g = KPL::createInstance<KPL::IDOMRadialGradientBrush>(f());
        KPL::IDOMRadialGradientBrush::Data d;
        auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(f());
        // The stops lie evenly from 0 to 1 and alternate between two reds, so no two neighbours
        // are alike. A single stop is put at 0, which avoids dividing by stops - 1 = 0.
        for (uint32_t i = 0; i < stops; ++i)
            d.stops.push_back(KPL::IDOMGradientStop::create(
                f(), KPL::IDOMColor::createWith3Components(f(), rgb, 1, i % 2, 0, 0), stops > 1 ? double(i) / (stops - 1) : 0));
        d.spreadMethod = spread;
        // Centre and origin coincide and both radii are equal, so the gradient is made of plain
        // circles around 0, 0.
        d.center = {0, 0};
        d.gradientOrigin = {0, 0};
        d.radiusX = d.radiusY = radius;
        g->init(d);
        return g;
    }
    KPL::shared_ptr<KPL::IDOMPathNode> path(const KPL::shared_ptr<KPL::IDOMBrush>& fill, double side,
                                            const KPL::shared_ptr<KPL::IDOMBrush>& stroke = nullptr) {
        // A square around the centre of the gradient, 2 * side wide. The larger it is against the
        // radius, the more often a repeated gradient has to be unrolled to cover it.
        auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), {-side, -side, 2 * side, 2 * side}, true, {});
        auto node = KPL::IDOMPathNode::createFilled(f(), geometry, fill, {}, nullptr, 1.0f, 1, 0);
        if (stroke) node->setStroke(stroke);
        return node;
    }
    // Counts the simple pieces of a shading function. An exponential function is one piece, a
    // stitching function the sum of its parts at any depth, and anything else counts as 0.
    static uint32_t pieces(const KPL::shared_ptr<KPL::IDOMFunction>& function) {
        if (!function) return 0;
        if (function->getFunctionType() == KPL::eDOMExponentialFunction) return 1;
        auto* s = dynamic_cast<KPL::IDOMStitchingFunction*>(function.get());
        uint32_t n = 0;
        for (uint32_t i = 0; s && i < s->getNumFunctions(); ++i) n += pieces(s->getFunction(i));
        return n;
    }
    // Calls the static test with the fixture's writer, so the cases below differ only in the node.
    bool test(const KPL::shared_ptr<KPL::IDOMNode>& node) {
        return CPDFOutputWriter::radialGradientNeedsRendering(dynamic_cast<CPDFOutputWriter*>(writer.get()), node);
    }
    KPL::shared_ptr<IOutputWriter> writer;
};

TEST_F(RadialTest, StopsAndSpreads) {
    // The limit for stops lies between 100 and 101. The next line has a path twenty times the
    // radius and still answers false, so under pad the size of the path plays no part.
    EXPECT_TRUE(test(path(radial(101, KPL::eDOMSpreadPad), 10)));
    EXPECT_FALSE(test(path(radial(100, KPL::eDOMSpreadPad), 1000)));  // pad never unrolls
    // On the stroke, too.
    auto solid = KPL::IDOMSolidColorBrush::create(
        f(), KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1, 0, 0, 0), 1.0f);
    // A radial stroke alone is enough, even when the fill is a plain colour.
    EXPECT_TRUE(test(path(solid, 10, radial(101, KPL::eDOMSpreadPad))));
    EXPECT_FALSE(test(path(solid, 10)));
    EXPECT_EQ(errorCodeOf([&] { test(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { CPDFOutputWriter::radialGradientNeedsRendering(nullptr, path(solid, 1)); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(RadialTest, RepeatedGradientsByTheirUnrolledPieces) {
    // Find path sizes whose unrolled shading has 99 and 100 pieces, by the
    // brush's own conversion, and check the test either side of the limit.
    auto brush = radial(2, KPL::eDOMSpreadRepeat, 10);
    std::map<uint32_t, double> sideFor;
    // The sides grow by 0.5 against a radius of 10, a small part of one repetition, so the count
    // of pieces should rise slowly enough to hit 99 and 100. The assertion after the loop checks
    // that both were found, and the bound of 2000 ends a search that fails.
    for (double side = 10; side < 2000 && (!sideFor.count(99) || !sideFor.count(100)); side += 0.5) {
        auto node = path(brush, side);
        auto shading = brush->getEquivalentShadingBrush(f(), node->getBounds(true, true), true);
        ASSERT_TRUE(shading);
        const uint32_t n = pieces(shading->getFunction());
        // Keeps the first side that gives each count; later ones with the same count are passed
        // over.
        if ((n == 99 || n == 100) && !sideFor.count(n)) sideFor[n] = side;
    }
    ASSERT_TRUE(sideFor.count(99) && sideFor.count(100));
    EXPECT_FALSE(test(path(brush, sideFor[99])));
    // 100 pieces are already too many and 99 are not, whereas a padded gradient with 100 stops
    // still passes: the two limits differ by one.
    EXPECT_TRUE(test(path(brush, sideFor[100])));
    // Reflected gradients are unrolled as well. The doubled side puts the path well beyond the
    // limit, so the exact count does not matter here.
    EXPECT_TRUE(test(path(radial(2, KPL::eDOMSpreadReflect, 10), sideFor[100] * 2)));
}

TEST_F(RadialTest, OtherBrushesAndNodesNever) {
    auto linear = KPL::createInstance<KPL::IDOMLinearGradientBrush>(f());
    KPL::IDOMLinearGradientBrush::Data d;
    auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(f());
    // 150 repeated stops on a large path would be far too many for a radial brush. The answer is
    // still false, because the kind of brush is asked first.
    for (int i = 0; i < 150; ++i)
        d.stops.push_back(KPL::IDOMGradientStop::create(f(), KPL::IDOMColor::createWith3Components(f(), rgb, 1, 0, 0, 0),
                                                        i / 149.0));
    d.spreadMethod = KPL::eDOMSpreadRepeat;
    linear->init(d);
    EXPECT_FALSE(test(path(linear, 1000)));
    // A plain group holding such a path answers false: its children are asked on their own.
    auto group = KPL::IDOMGroup::create(f(), {}, nullptr);
    group->appendChild(path(radial(101, KPL::eDOMSpreadPad), 10));
    EXPECT_FALSE(test(group));
    // A transparency group is asked about its soft mask.
    EXPECT_TRUE(test(KPL::IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, radial(101, KPL::eDOMSpreadPad), 1,
                                                        nullptr, false, false)));
    EXPECT_FALSE(test(KPL::IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, nullptr, false, false)));
}

// Glyph runs are asked about their fill and their opacity mask, paths about
// their opacity mask too.
TEST_F(RadialTest, GlyphRunsAndOpacityMasks) {
    // A glyph run cannot be made without a font, so a real one is read; its glyphs play no part in
    // the answer.
    auto font = KPL::IDOMFontOpenType::create(f(), KPL::IInputStream::createFromFile(f(), KPL::test::dejaVuSans()));
    ASSERT_TRUE(font);
    auto solid = KPL::IDOMSolidColorBrush::create(
        f(), KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1, 0, 0, 0), 1.0f);
    auto glyphs = [&](const KPL::shared_ptr<KPL::IDOMBrush>& fill, const KPL::shared_ptr<KPL::IDOMBrush>& mask) {
        auto run = KPL::IDOMGlyphs::create(f(), KPL::KPLString(u"A"), 10, {5, 20}, fill, font, 0, 0, {}, nullptr, 1.0f);
        if (mask) run->setOpacityMask(mask);
        return run;
    };
    EXPECT_TRUE(test(glyphs(radial(101, KPL::eDOMSpreadPad), nullptr)));
    EXPECT_TRUE(test(glyphs(solid, radial(101, KPL::eDOMSpreadPad))));
    EXPECT_FALSE(test(glyphs(solid, nullptr)));
    // Fill and mask are judged each on its own: 100 stops in both are fine, and the two are not
    // added up to 200.
    EXPECT_FALSE(test(glyphs(radial(100, KPL::eDOMSpreadPad), radial(100, KPL::eDOMSpreadPad))));
    auto masked = path(solid, 10);
    masked->setOpacityMask(radial(101, KPL::eDOMSpreadPad));
    EXPECT_TRUE(test(masked));
}

// The chain's renderer by version: transparency is flattened where the file
// may carry none (PDF 1.3, PDF/A-1b, PDF/X-1a), the radial-gradient test is
// dropped for PDF/A and PDF/X-4, and the rendering space is the target's.
TEST_F(RadialTest, TheChainsRendererByVersion) {
    struct Case {
        const char* preset;  // a preset, or a version given as "pdfversion"
        bool flattens, radialTest;
        KPL::eDOMColorSpaceType space;
    } cases[] = {
        {"1.7", false, true, KPL::eDOMColorSpaceDeviceRGB},
        {"1.4", false, true, KPL::eDOMColorSpaceDeviceRGB},
        {"1.3", true, true, KPL::eDOMColorSpaceDeviceRGB},
        {"PDF/A-1b", true, false, KPL::eDOMColorSpaceDeviceRGB},
        {"PDF/A-2b", false, false, KPL::eDOMColorSpaceDeviceRGB},
        {"PDF/X-1a", true, true, KPL::eDOMColorSpaceDeviceCMYK},
        {"PDF/X-4", false, false, KPL::eDOMColorSpaceDeviceCMYK},
    };
    // Alpha in the colour is one of two ways to make a path translucent. The other is the opacity
    // 0.5 of the path itself below, and the renderer has to notice both.
    auto solid = [&](float alpha) {
        return KPL::IDOMSolidColorBrush::create(
            f(), KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), alpha, 1, 0, 0),
            1.0f);
    };
    auto translucentPath = [&] {
        auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), {0, 0, 20, 20}, true, {});
        return KPL::IDOMPathNode::createFilled(f(), geometry, solid(1), {}, nullptr, 0.5f, 1, 0);
    };
    for (const Case& c : cases) {
        // Presets begin with a P and versions with a digit, so the first letter tells how the row
        // is to be set.
        if (c.preset[0] == 'P')
            output->setPreset(c.preset);
        else
            output->setParameter("pdfversion", c.preset);
        KPL::shared_ptr<IOutputWriter> w = open(assemblyOf({document(0)}));
        const KPL::shared_ptr<IRendererTransform>& r = dynamic_cast<CPDFOutputWriter*>(w.get())->renderer();
        ASSERT_TRUE(r) << c.preset;
        EXPECT_EQ(r->needsRendering(translucentPath()), c.flattens) << c.preset;
        // This path has an opaque node and a colour with alpha 0.25, and must be treated like the
        // translucent node above. The opaque path on the next line needs no rendering under any
        // row.
        EXPECT_EQ(r->needsRendering(path(solid(0.25f), 10)), c.flattens) << c.preset;
        EXPECT_FALSE(r->needsRendering(path(solid(1), 10))) << c.preset;
        EXPECT_EQ(r->needsRendering(path(radial(101, KPL::eDOMSpreadPad), 10)), c.radialTest) << c.preset;
        EXPECT_EQ(r->getColorSpace()->getColorSpaceType(), c.space) << c.preset;
        // The prefix takes in both PDF/A rows and leaves out PDF/X, so 600 holds for PDF/A only
        // and 300 for everything else.
        EXPECT_EQ(r->getResolution(), std::string_view(c.preset).starts_with("PDF/A") ? 600u : 300u) << c.preset;
        w->finish();
        // Takes the options of this row back before the next one is set.
        output->setPreset("Preserve");
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// Suite files through the PDF input and the writer: every page reaches the
// job with its page object registered in the catalog table.
TEST_F(PDFWriterTest, SuiteFilesReachTheJob) {
    for (const char* name : {"std14-helvetica-symbol.pdf", "truetype-text-cairo.pdf", "flate-rgb-smask.pdf"}) {
        // The job log lasts for the whole test, so calls and pages of the file before are removed
        // first.
        jobs.log->calls.clear();
        jobs.log->pages.clear();
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        KPL::shared_ptr<IDocumentAssembly> assembly = input->open(std::string(ORVO_TESTFILES "/pdf-suite/") + name);
        ASSERT_TRUE(assembly) << name;
        uint32_t pages = 0;
        // The assembly gives no number of documents here, so they are asked for by index until one
        // does not exist, and their pages are added up.
        for (uint32_t d = 0; assembly->documentExists(d); ++d) pages += assembly->getDocument(d)->getNumPages();
        // Without this a file that opened with no pages would pass all the later checks.
        ASSERT_GT(pages, 0u) << name;
        output->writeAssembly(assembly, stream);
        EXPECT_EQ(jobs.log->pages.size(), pages) << name;
        EXPECT_EQ(jobs.log->written->getCurrentPageNumber(), int32_t(pages)) << name;
        // The table numbers pages from 1. A missing reference would mean that a page was written
        // without being registered.
        for (uint32_t p = 1; p <= pages; ++p) EXPECT_TRUE(jobs.log->written->getPageReference(int32_t(p))) << name;
        EXPECT_EQ(jobs.log->calls.back(), "end") << name;
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// Notes each total it is told and ignores the ticks, so a test can see both the number and how
// often it was set.
class CTestTick : public IProgressTick {
public:
    void setTotal(uint64_t total) override { totals.push_back(total); }
    void tick() override {}
    void tickPage() override {}
    std::vector<uint64_t> totals;
};

TEST_F(PDFWriterTest, FileFormsAndTheProgressTotal) {
    // The file forms make a file stream with the root and hand it to the stream forms.
    jobs.log->writeOnBegin = "%PDF";
    const std::string path = scratch.sub("out.pdf");
    KPL::shared_ptr<IOutputWriter> w = output->openWriterToFile(assemblyOf({document(1)}), std::string_view(path));
    ASSERT_TRUE(jobs.log->stream);
    w->finish();
    // The file is there although the test never made a stream: the recording job's first write
    // through the one it was handed has created it.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // The path as UTF-16 with a letter outside ASCII. The file must turn up under the UTF-8 form
    // of the name, C3 A9 for the letter, which the next check looks for.
    const KPL::KPLString wide = KPL::toKPLString(scratch.sub("")) + KPL::kplStr(u"wide-\u00e9.pdf");
    output->writeAssemblyToFile(assemblyOf({document(2)}), std::u16string_view(wide));
    EXPECT_EQ(access((scratch.sub("") + "wide-\xC3\xA9.pdf").c_str(), F_OK), 0);
    EXPECT_EQ(jobs.log->calls.back(), "end");
    // A folder that does not exist: the file stream's error when the job opens it.
    EXPECT_NE(errorCodeOf([&] {
                  output->writeAssemblyToFile(assemblyOf({document(1)}), std::string_view(scratch.sub("no/such/x.pdf")));
              }),
              0);
    jobs.log->writeOnBegin.clear();

    // writeAssembly counts the pages of every document for the progress tick.
    auto tick = KPL::makeObject<CTestTick>();
    auto out = CPDFOutput::create(root, IProgressMonitor::createWithContext(tick, nullptr));
    out->writeAssembly(assemblyOf({document(2), document(3)}), stream);
    // A list with the one entry 5, for 2 + 3 pages: the total is set once for the whole assembly,
    // not once for each document.
    EXPECT_EQ(tick->totals, std::vector<uint64_t>{5});
}

// The writer to a file keeps the file only once finish returns. A page that
// fails when handed over stays queued and is written at finish, and the file
// with it; a failed finish, or a writer released unfinished (after a failed
// page or none), removes the file its job opened.
TEST_F(PDFWriterTest, FileWriterKeepsOnlyAFinishedFile) {
    // With no queue the page is converted inside writePage, so a failure shows there and not first
    // at finish.
    output->setParameter("maxaccumulatedpages", "0");
    jobs.log->writeOnBegin = "%PDF";
    const std::string path = scratch.sub("paged.pdf");
    KPL::shared_ptr<IDocument> d = document(1);
    // All cases write to one path, so each begins with whatever file the case before has left.
    auto openFile = [&] {
        KPL::shared_ptr<IOutputWriter> w = output->openWriterToFile(assemblyOf({d}), std::string_view(path));
        w->beginDocument(d);
        return w;
    };
    {
        KPL::shared_ptr<IOutputWriter> w = openFile();
        jobs.log->failDistill = true;
        EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(0)); }), KPL::KPL_ERR_GENERAL);
        jobs.log->failDistill = false;
        // The failed page has not cost the file: it is still open, and the writer can go on to a
        // good end.
        EXPECT_EQ(access(path.c_str(), F_OK), 0);  // open while the page waits
        w->endDocument();
        w->finish();
    }
    EXPECT_EQ(jobs.log->pages.size(), 1u);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    struct Case {
        const char* name;
        bool failPage;
        bool finish;
    };
    for (const Case c : {Case{"released after a failed page", true, false}, Case{"released unfinished", false, false},
                         Case{"failed finish", true, true}}) {
        {
            // Each case has a block of its own, because two of the three depend on the writer
            // being released at its end.
            KPL::shared_ptr<IOutputWriter> w = openFile();
            jobs.log->failDistill = c.failPage;
            EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(0)); }), c.failPage ? KPL::KPL_ERR_GENERAL : 0)
                << c.name;
            if (c.finish) {
                w->endDocument();
                // The page fails again at finish; the writer is then spent.
                EXPECT_EQ(errorCodeOf([&] { w->finish(); }), KPL::KPL_ERR_GENERAL) << c.name;
                // The failed finish removes the file at once, before the writer is released.
                EXPECT_NE(access(path.c_str(), F_OK), 0) << c.name;
                EXPECT_EQ(errorCodeOf([&] { w->finish(); }), KPL::KPL_ERR_UNDEFINED) << c.name;
                EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(0)); }), KPL::KPL_ERR_UNDEFINED) << c.name;
            }
            jobs.log->failDistill = false;
        }
        // Checked after the block, when the destructor has run: the removal on release is part of
        // what is tested.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << c.name;
        EXPECT_EQ(jobs.log->calls.back(), "end") << c.name;
    }

    {
        KPL::shared_ptr<IOutputWriter> w = openFile();
        w->endDocument();
        w->finish();
        // A second finish is refused as the output's writer refuses it; the file stays.
        EXPECT_EQ(errorCodeOf([&] { w->finish(); }), KPL::KPL_ERR_UNDEFINED);
    }
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // A file the job never opened stays when its writer is released unfinished.
    jobs.log->writeOnBegin.clear();
    {
        KPL::shared_ptr<IOutputWriter> w = openFile();
    }
    // With nothing to write at the start, the job never opened the stream. The file belongs to the
    // block before, and a writer that has not touched it may not remove it on release.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// The source's link annotation reaches the catalog table the job reads the
// pages' Annots from.
TEST_F(PDFWriterTest, ASuiteFilesLinkAnnotationReachesTheCatalogTable) {
    // Annotations are looked up by the page object in the table, so the test first gets the
    // reference of page 1 and then asks for the array stored under it.
    KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    KPL::shared_ptr<IDocumentAssembly> assembly =
        input->open(std::string(ORVO_TESTFILES "/pdf-suite/truetype-text-cairo.pdf"));
    ASSERT_TRUE(assembly);
    output->writeAssembly(assembly, stream);
    ASSERT_TRUE(jobs.log->written);
    KPL::shared_ptr<IPDFReference> page =
        KPL::dynamicCast<IPDFReference>(jobs.log->written->getPageReference(1));
    ASSERT_TRUE(page);
    KPL::shared_ptr<IPDFArray> annots = jobs.log->written->getPageAnnotsArray(page->getReference());
    ASSERT_TRUE(annots);
    EXPECT_EQ(annots->getSize(), 1u);
    // The page the job writes is the page of that record.
    EXPECT_EQ(jobs.log->written->getCurrentOutputPage().objectNumber, page->getReference().objectNumber);
    EXPECT_EQ(jobs.log->written->getCurrentOutputPage().generation, page->getReference().generation);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// The document's bookmarks reach the catalog table under every version and
// standard: PDF/A and PDF/X files keep their outline too.
TEST_F(PDFWriterTest, OutlineKeptUnderEveryStandard) {
    for (int32_t version : {int32_t(kPDF17), int32_t(kPDFA1b), int32_t(kPDFA2b), int32_t(kPDFX1a), int32_t(kPDFX4)}) {
        // Outline and document are made anew in each round, so no round gets objects that an
        // earlier writing has already worked on.
        KPL::IDOMOutlineEntry::Data data;
        data.description = u"Intro";
        KPL::shared_ptr<KPL::IDOMOutlineTreeNode> node = KPL::IDOMOutlineNode::create(f());
        node->setValue(KPL::IDOMOutlineEntry::create(f(), &data));
        KPL::shared_ptr<KPL::IDOMOutline> outline = KPL::IDOMOutline::create(f());
        ASSERT_TRUE(outline->getTree()->getRoot()->appendChild(node));
        KPL::shared_ptr<IDocument> d = document(1);
        d->setOutline(outline);
        output->setVersion(version);
        // Cleared so that the table found after writing can only come from this round.
        jobs.log->written.reset();
        output->writeAssembly(assemblyOf({d}), stream);
        ASSERT_TRUE(jobs.log->written) << std::hex << version;
        KPL::shared_ptr<IPDFObject> entry = jobs.log->written->getCatalog()->get("Outlines");
        ASSERT_TRUE(entry) << std::hex << version;
        // The catalog holds a reference to the outline, which has to be resolved before its
        // entries can be read.
        auto top = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(entry));
        ASSERT_TRUE(top) << std::hex << version;
        auto count = KPL::dynamicCast<IPDFInteger>(top->get("Count"));
        ASSERT_TRUE(count) << std::hex << version;
        // One top-level bookmark, "Intro", gives a count of 1.
        EXPECT_EQ(count->getValue(), 1) << std::hex << version;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
