// The PDF output job's paint flags and distiller set-up text.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "domadapter.h"
#include "pagedevice.h"
#include "domcatalog.h"
#include "vmcore.h"
#include "xlattranslator.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "domimagedata.h"
#include "kpltempstore.h"
#include "pdfoutputtext.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

// The table pins down how the version code and the two switches act together. With code 0x17 the
// plain result is 0xF1; image re-encoding brings it down to 0x1, and blocking notdef glyphs raises
// it to 0x6F1, which is 0xF1 with 0x600 added. With 0x5816114 re-encoding takes away just 0x80,
// from 0x8B to 0xB.
TEST(PdfOutputJob, PaintFlags) {
    struct Case {
        int32_t code;
        bool reencode, blockNotdef;
        uint32_t flags;
    };
    const Case cases[] = {
        {0x17, false, false, 0xF1},      {0x13, false, false, 0xC9},     {0x14, false, false, 0xD1},
        {0x20, false, false, 0xF1},      {0x4116214, false, false, 0x9D}, {0x5840016, false, false, 0x3B3},
        {0x4125517, false, false, 0x3B5}, {0x5816114, true, false, 0xB},  {0x17, true, false, 0x1},
        {0x4136217, true, false, 0x305},  {0x17, false, true, 0x6F1},    {0x5816114, false, false, 0x8B},
    };
    for (const Case& c : cases) {
        // The trace prints the code in decimal, so 0x17 shows as 23. Some codes have more than one
        // row, so a failure may need the switches as well to find its row.
        SCOPED_TRACE(c.code);
        PDFOutputJobOptions o;
        o.versionCode = c.code;
        o.reencodeImages = c.reencode;
        o.blockNotdefGlyphs = c.blockNotdef;
        EXPECT_EQ(pdfOutputPaintFlags(o), c.flags);
    }
}

class PdfOutputText : public BridgeTest {};

// The whole text is compared, so a changed space, line break or order of keys fails here, while
// EachOption looks only at fragments. This also fixes the order of the PostScript steps: page
// device, font substitution, user parameters, distiller parameters, and the caller's pdfmark text
// last.
TEST_F(PdfOutputText, TheDefaultsInOrder) {
    PDFOutputJobOptions o;
    o.docInfoPdfmark = "[ /Title (t) /DOCINFO pdfmark\n";
    const std::string expected =
        "<</OutputDevice (dist;filename=%kpl%out.pdf)>> setpagedevice\n"
        "$error /SubstituteFont{pop /Courier} bind put\n"
        "<< /DisableType42Hints true /TrueTypeNotDef false /AllowUnembeddedIdentityCidFonts true>> setuserparams\n"
        "<< /UCRandBGInfo /Preserve /OPM 0 /PreserveOverprintSettings true /TransferFunctionInfo /Preserve"
        " /ASCII85EncodePages false /ImageMemory 8 1024 1024 mul mul /SubsetFonts true /EmbedBase14Fonts false"
        " /EmbedAllFonts true /CompressPages true /CompressObjects /Off /AutoRotatePages false /Optimize false"
        " /CompatibilityLevel 1.7 /OffTulnOptimizations 73732"
        " /ColorACSImageDict <</QFactor 0.60 /SubSampleChroma false>>\n"
        " /GrayACSImageDict <</QFactor 0.60>>\n"
        " /ColorImageDict <</QFactor 0.60 /SubSampleChroma false>>\n"
        " /GrayImageDict <</QFactor 0.60>>\n"
        " /RenderedImageDict <</QFactor 0.60>>\n"
        " /EncodeColorImages false /EncodeGrayImages false /EncodeMonoImages false"
        "/ImageDirectIndexed true >> setdistillerparams\n"
        "[ /Title (t) /DOCINFO pdfmark\n";
    EXPECT_EQ(std::string(pdfOutputSetupText(o)), expected);
}

// Each row changes a few options on top of the defaults and is judged by fragments of the text or
// by an error code. A row may rely on the defaults: one that leaves versionCode alone runs with
// the code that gives CompatibilityLevel 1.7.
TEST_F(PdfOutputText, EachOption) {
    using O = PDFOutputJobOptions;
    struct Case {
        const char* what;
        std::function<void(O&)> set;
        std::vector<std::string> present;  // in this order
        std::vector<std::string> absent = {};
        // Nonzero means that building the text must fail with this code; present and absent are
        // then not looked at.
        int error = 0;
    };
    // Font names are written as hex strings that cvn turns into names, so a name can hold a space:
    // "Times New" becomes 54696d6573204e6577. The OffTulnOptimizations values differ by single
    // bits. The default 73732 loses 65536 and becomes 8196 with 3,0 cmap subtables and in the
    // PDF/X-1a row; it gains 67108864 and becomes 67182596 when base 14 fonts are embedded for
    // PDF/A. Without a standard the base 14 option leaves it at 73732.
    const std::vector<Case> cases = {
        {"always embed", [](O& o) { o.alwaysEmbed = {"Arial", "Times New"}; },
         {" /Optimize false /AlwaysEmbed [ <417269616c> cvn <54696d6573204e6577> cvn] /CompatibilityLevel"}, {"NeverEmbed"}},
        {"never embed", [](O& o) { o.neverEmbed = {"A"}; }, {" /NeverEmbed [ <41> cvn]"}, {"AlwaysEmbed"}},
        {"base 14 for PDF/A", [](O& o) { o.versionCode = 0x4116214; o.embedBase14Fonts = 1; },
         {" /CompatibilityLevel 1.4 /OffTulnOptimizations 67182596"}},
        {"base 14 without a standard", [](O& o) { o.embedBase14Fonts = 1; }, {" /OffTulnOptimizations 73732"}},
        {"3,0 cmap subtables", [](O& o) { o.emit30CmapSubtable = 1; }, {" /OffTulnOptimizations 8196"}},
        {"PDF/X-1a", [](O& o) { o.versionCode = 0x5816114; o.enableTrueTypeNotDef = 1; },
         {"/TrueTypeNotDef true", " /OffTulnOptimizations 8196"}},
        {"PDF/X-4", [](O& o) { o.versionCode = 0x5840016; }, {"/TrueTypeNotDef true", " /CompatibilityLevel 1.6"}},
        {"block notdef", [](O& o) { o.blockNotdefGlyphs = 1; }, {"/TrueTypeNotDef true"}},
        {"identity CID fonts", [](O& o) { o.embedIdentityCidFonts = 1; }, {"/AllowUnembeddedIdentityCidFonts false"}},
        {"page group", [](O& o) { o.forceEmitPageGroup = 1; }, {"<< /ForceEmitPageGroup true /UCRandBGInfo"}},
        {"page group below 1.4", [](O& o) { o.forceEmitPageGroup = 1; o.versionCode = 0x13; }, {}, {"ForceEmitPageGroup"}},
        {"chroma", [](O& o) { o.jpegChromaSubsampling = 1; o.jpegQuality = 5; },
         {" /ColorACSImageDict <</QFactor 0.15 /SubSampleChroma true /Blend 1>>\n",
          " /RenderedImageDict <</QFactor 0.15 /Blend 1>>\n"}},
        {"filters", [](O& o) {
             // The name auto switches on the automatic choice and names no filter, while rle,
             // ccitt and lzw name RunLengthEncode, CCITTFaxEncode and LZWEncode. A name that does
             // not suit the kind of image, such as dct for mono or ccitt for colour in the next
             // row, turns encoding off for that kind and raises no error.
             o.colorImageCompression = "auto"; o.grayImageCompression = "rle"; o.monoImageCompression = "ccitt";
             o.renderedImageCompression = "lzw"; o.allowTransparency = 1; },
         {" /EncodeColorImages true /AutoFilterColorImages true /EncodeGrayImages true /GrayImageFilter /RunLengthEncode"
          " /EncodeMonoImages true /MonoImageFilter /CCITTFaxEncode /RenderedImageFilter /LZWEncode /AllowTransparency true"}},
        {"mono dct", [](O& o) { o.monoImageCompression = "dct"; o.colorImageCompression = "ccitt"; },
         {" /EncodeColorImages false", " /EncodeMonoImages false"}},
        {"no security without a key length", [](O& o) { o.userPassword = "u"; o.permissions = 0x800; }, {}, {"Security"}},
        {"passwords", [](O& o) { o.userPassword = "u"; o.ownerPassword = "o"; o.permissions = 0x800; o.keyLength = 128; },
         {" /Security << /UserPassword <75> /OwnerPassword <6f> /Permissions [ /CanPrint /CanPrintHiRes ] "
          "/EncryptMetadata true /KeyLength 128 >>/ImageDirectIndexed true"}},
        {"recipients", [this](O& o) {
             // Certificates are written as the hex of their stream bytes, so 01 AB becomes <01ab>.
             // The permissions of a set are a signed decimal: -4 stays -4 and 0x800 becomes 2048,
             // whereas the passwords row spells the same 0x800 as /CanPrint /CanPrintHiRes.
             o.keyLength = 128; o.encryptMetadata = 0;
             o.recipients = {{{memoryStream("\x01\xAB"), memoryStream("C")}, -4}, {{memoryStream("D")}, 0x800}}; },
         {" /Security <<\n/KeyLength 128 /EncryptMetadata false /Recipients [ [ [ <01ab> <43> ] -4 ] [ [ <44> ] 2048 ] "
          "] >> /ImageDirectIndexed"}},
        {"a set without certificates", [](O& o) { o.keyLength = 128; o.recipients = {{{}, 4}}; }, {}, {},
         KPL_ERR_BAD_ARGUMENTS},
        {"jpeg quality 0", [](O& o) { o.jpegQuality = 0; }, {}, {}, KPL_ERR_CONFIGURATION},
        {"jpeg quality 6", [](O& o) { o.jpegQuality = 6; }, {}, {}, KPL_ERR_CONFIGURATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PDFOutputJobOptions o;
        // The options are made anew for each row, so no setting carries over to the next.
        c.set(o);
        if (c.error) {
            EXPECT_EQ(errorCodeOf([&] { pdfOutputSetupText(o); }), c.error);
            continue;
        }
        const std::string text(pdfOutputSetupText(o));
        // Each search starts where the last found fragment ended, so the fragments must come in
        // the listed order and without overlap. A missing fragment leaves the position as it is,
        // and those after it are still checked.
        size_t at = 0;
        for (const std::string& piece : c.present) {
            const size_t found = text.find(piece, at);
            EXPECT_NE(found, std::string::npos) << piece << "\nin\n" << text;
            if (found != std::string::npos) at = found + piece.size();
        }
        for (const std::string& piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << piece;
    }
}

TEST_F(PdfOutputText, InputLengthsAndTickCounts) {
    EXPECT_EQ(getInputStreamLength(memoryStream(std::string(10000, 'x'))), 10000);
    EXPECT_EQ(getInputStreamLength(memoryStream("a")), 1);
    // A null stream is an I/O error and not a length of 0.
    EXPECT_EQ(errorCodeOf([&] { getInputStreamLength(nullptr); }), KPL_ERR_IO);
    struct Case {
        int64_t length, ticks;
    };
    // The counts fit 2 plus the number of 4096-byte blocks begun: 10000 bytes begin 3 blocks and
    // give 5, 4096 bytes fill one and give 3, 4097 bytes begin a second and give 4, and an empty
    // input gives 2.
    for (const Case& c : {Case{10000, 5}, Case{0, 2}, Case{1, 3}, Case{4096, 3}, Case{4097, 4}})
        EXPECT_EQ(distillTickCount(c.length), c.ticks) << c.length;
}

class PdfOutputJobTest : public BridgeTest {
protected:
    // The order matters: the instance is made from root, so root is declared first and is
    // destroyed last.
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
};

// The quality is refused only after the instance has moved to ePDFOutput, and the failed call does
// not step back by itself. A caller that gets the error must still call endJob, which returns the
// instance to eIdle and drops the adapter state.
TEST_F(PdfOutputJobTest, AJpegQualityOutOfRangeFailsOnceTheJobHasBegun) {
    for (uint8_t quality : {0, 6}) {
        // Without the cast a uint8_t would print as a character.
        SCOPED_TRACE(int(quality));
        PDFOutputJobOptions o;
        o.jpegQuality = quality;
        o.retainClippedContent = 1;
        o.incrementalUpdate = 1;
        shared_ptr<IRAInputStream> reader;
        shared_ptr<IOutputStream> out;
        session()->getTempStore()->createTempStreams(reader, out);
        EXPECT_EQ(errorCodeOf([&] { instance->beginPDFOutputJob(o, out); }), KPL_ERR_CONFIGURATION);
        EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFOutput);
        instance->endJob();
        EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
        EXPECT_EQ(domAdapterStateOf(instance->getInterpreterContext()), nullptr);
    }
}

// An "xlat" that records its option string and gives a plain page device.
std::string gXlatOptions;
VmValue recordingXlat(VmContext* ctx, const char* options) {
    // The device maker is a plain function with no room for test data, so the options go out
    // through a global. The string takes a copy, which stays readable after this call.
    gXlatOptions = options;
    return pageNewDevice(ctx, 612, 792, 72, 72, 1, 0);
}

TEST_F(PdfOutputJobTest, ThePostScriptJobCountsImageUses) {
    ASSERT_TRUE(pageRegisterOutputDevice("xlat", recordingXlat));
    // Registers the usual translator again on leaving the test, also when a failed ASSERT returns
    // from the middle of it. Without this, later tests in the same process would still get the
    // recorder.
    struct Restore {
        ~Restore() { xlatRegister(); }
    } restore;
    EXPECT_FALSE(instance->isPDFResourceLimitExceeded());
    PSOutputJobOptions o;
    o.colorImageCompression = o.grayImageCompression = o.renderedImageCompression = "flate";
    o.monoImageCompression = "ccitt";
    // The PostScript job takes 80 here, while the PDF job already refuses 6: the two options share
    // a name but not a scale.
    o.jpegQuality = 80;
    o.reusableImages = 1;
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> out;
    session()->getTempStore()->createTempStreams(reader, out);
    shared_ptr<IDOMImage> image;
    // One red and one blue pixel: 2 pixels of 3 components at 8 bits make 6 bytes.
    const uint8_t samples[6] = {255, 0, 0, 0, 0, 255};
    image = IDOMTrivialImage::create(f(), IDOMColorSpaceDeviceRGB::create(f()), 2, 1, 6, 8, samples, 6,
                                     eImageExtraChannelNone, eDITNone);
    ASSERT_TRUE(image);
    const shared_ptr<IDOMImageBrush> brush =
        IDOMImageBrush::create(f(), image, {0, 0, 2, 1}, {10, 20, 20, 10}, {}, 1, eDOMTileNone, {}, nullptr, nullptr);
    EXPECT_EQ(errorCodeOf([&] { instance->countImageUse(brush); }), KPL_ERR_UNDEFINED);  // no job
    std::string text;
    ASSERT_EQ(errorCodeOf([&] { instance->beginPSOutputJob(o, out); }, &text), 0) << text;
    EXPECT_EQ(instance->getJobState(), CTulnInstance::ePSOutput);
    // The translator was given the option string of the template.
    EXPECT_EQ(gXlatOptions.rfind("xlat;level3;injectioncallback=", 0), 0u) << gXlatOptions;
    // The suffix tells which option a name came from: _m mono, _c colour, _g gray and _s rendered
    // images.
    EXPECT_NE(gXlatOptions.find(";ccitt_m;flate_c;flate_g;flate_s;jpegquality=80;"), std::string::npos) << gXlatOptions;
    EXPECT_NE(gXlatOptions.find("reusableimages;filename=%kpl%out.ps"), std::string::npos);
    // The same brush counted twice must give one entry with a count of 2, not two entries.
    instance->countImageUse(brush);
    instance->countImageUse(brush);
    // The state lasts only as long as the job: endJob removes it, so s must not be used after that
    // call.
    DomAdapterState* s = domAdapterStateOf(instance->getInterpreterContext());
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->imageUses, nullptr);
    ASSERT_EQ(s->imageUses->counts.size(), 1u);
    EXPECT_EQ(s->imageUses->counts.begin()->second, 2u);
    EXPECT_EQ(s->imageDataBudget, 0u);
    instance->endJob();
    EXPECT_EQ(domAdapterStateOf(instance->getInterpreterContext()), nullptr);
}

// The set-up text carries just the address of this function, so the body can be a stub.
int inject(void*, int32_t, int32_t, XlatWriterContext*, PSInjectionWrite) { return 0; }

TEST(PsOutputJob, TheOptionStringFromItsTemplate) {
    PSOutputJobOptions o;
    o.resolution = 600;
    o.monoImageCompression = "ccitt";
    o.colorImageCompression = "dct";
    o.grayImageCompression = "flate";
    o.renderedImageCompression = "lzw";
    o.jpegQuality = 80;
    o.injectionCallback = inject;
    int user = 0;
    o.injectionCallbackUser = &user;
    char pointers[128];
    // The form of %p is up to the C library, so the expected pointers are printed the same way and
    // not spelled out.
    std::snprintf(pointers, sizeof pointers, "injectioncallback=%p;injectioncallbackusr=%p;",
                  reinterpret_cast<void*>(&inject), static_cast<void*>(&user));
    EXPECT_EQ(std::string(psOutputSetupText(o)),
              std::string("<<\n   /OutputDevice\n   (xlat;level3;") + pointers +
                  "type42;embedallfonts;usebmask;ccitt_m;dct_c;flate_g;lzw_s;jpegquality=80;subsample_m;bicubic_c;"
                  "bicubic_g;dpi=600.000000;res=600.000000;filename=%kpl%out.ps)\n>> setpagedevice\n");
    o.streamable = o.reusableImages = 1;
    EXPECT_NE(std::string(psOutputSetupText(o)).find("res=600.000000;streamable;reusableimages;filename="),
              std::string::npos);
    // A compression name goes into a PostScript string of options parted by semicolons. A
    // semicolon would begin another option and a closing parenthesis would end the string, so such
    // names, and one with a space, are refused and not written.
    for (const char* bad : {"a;b", "x)y", "flate dct"}) {
        SCOPED_TRACE(bad);
        PSOutputJobOptions b = o;
        b.colorImageCompression = bad;
        EXPECT_EQ(errorCodeOf([&] { psOutputSetupText(b); }), KPL_ERR_CONFIGURATION);
    }
    // Past the 512 bytes of the text.
    PSOutputJobOptions wide = o;
    // The two names bring 300 characters to a text that already takes a few hundred. A text that
    // is too long is an error and is not cut short; with only the gray name still long it fits
    // again.
    wide.colorImageCompression = wide.grayImageCompression = KPLSysString(150, 'x');
    EXPECT_EQ(errorCodeOf([&] { psOutputSetupText(wide); }), KPL_ERR_CONFIGURATION);
    wide.colorImageCompression = "flate";
    EXPECT_EQ(errorCodeOf([&] { psOutputSetupText(wide); }), 0);
}

// Two PDF output jobs one after the other, each with its object table and
// document objects: the end of each leaves no adapter state, no stream
// binding and, once the instance is gone, no interpreter memory.
TEST_F(PdfOutputJobTest, EndJobLeavesNothingBehind) {
    // A baseline and not 0, so blocks counted before this test do not matter.
    const int64_t before = vmLeakedBlocks();
    {
        // The second round shows that endJob left the instance fit for another job.
        for (int job = 0; job < 2; ++job) {
            SCOPED_TRACE(job);
            shared_ptr<IRAInputStream> reader;
            shared_ptr<IOutputStream> out;
            session()->getTempStore()->createTempStreams(reader, out);
            PDFOutputJobOptions o;
            o.jpegQuality = 3;
            std::string text;
            ASSERT_EQ(errorCodeOf([&] { instance->beginPDFOutputJob(o, out); }, &text), 0) << text;
            // The set-up text sends the output to %kpl%out.pdf, so the stream must be bound under
            // this name while the job runs.
            EXPECT_TRUE(instance->getKPLFS()->hasStreamForFile("out.pdf"));
            shared_ptr<CPDFMetadataStorage> storage = makeObject<CPDFMetadataStorage>();
            CPDFMetadataStorage::Data data;
            data.session = session();
            ASSERT_TRUE(storage->init(data));
            // Taken before the job sees the storage. The same count after endJob shows that the
            // job has given back its references.
            const int32_t held = storage->getRefCount();
            ASSERT_EQ(errorCodeOf([&] { instance->prepareDocumentMetadata(storage); }, &text), 0) << text;
            ASSERT_EQ(errorCodeOf([&] { instance->writeDocumentObjects(storage, false, 0); }, &text), 0) << text;
            ASSERT_EQ(errorCodeOf([&] { instance->endJob(); }, &text), 0) << text;
            EXPECT_EQ(domAdapterStateOf(instance->getInterpreterContext()), nullptr);
            EXPECT_FALSE(instance->getKPLFS()->hasStreamForFile("out.pdf"));
            EXPECT_EQ(storage->getRefCount(), held);
            out->close();
        }
    }
    instance.reset();
    EXPECT_EQ(vmLeakedBlocks(), before);
}

}  // namespace
}  // namespace KPL::test
