// The PostScript output: its options by key, setter and preset; the writer
// against a recording job (start-up record, chain, calling order, batching
// and image counting, release without finish); the must-rasterise and
// injection callbacks.
#include <lcms2.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "assembly.h"
#include "dombrush.h"
#include "domclassids.h"
#include "domsecurity.h"
#include "domstructure.h"
#include "domcolor.h"
#include "domgroup.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "dompath.h"
#include "kplcolormanager.h"
#include "page.h"
#include "pagecropper.h"
#include "psoutput.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// One log takes the calls of all the jobs made while a fixture lives, in the order they happen, so
// two open writers show up interleaved, as in "begin begin end end". It is held through shared
// pointers because a job may still write to it while its writer is being released.
struct CJobLog {
    std::vector<std::string> calls;  // "begin", "count", "page", "end"
    // Overwritten at each begin, so it describes the job started last.
    KPL::PSOutputJobOptions record;
    // Grows across jobs and is not emptied together with calls; its size also gives the page index
    // passed to the injection callback.
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
    std::vector<KPL::shared_ptr<KPL::IDOMImageBrush>> counted;
    int jobsMade = 0;
    bool failEndJob = false;
    // Each translated page runs the injection events 4 to 6 as the
    // translator does, through a writer that collects into this text.
    bool runPageEvents = false;
    // Filled by collect, which gets this string's address disguised as the translator's context
    // pointer.
    std::string injected;
    // Joins with single spaces and no leading one, so that a whole calling sequence compares as
    // one string; with no calls it gives an empty string.
    std::string joined() const {
        std::string s;
        for (const auto& c : calls) s += (s.empty() ? "" : " ") + c;
        return s;
    }
};

// The context is in truth a std::string, so every caller that pairs it with this function has to
// pass the address of one. Returning 0 reports the bytes as taken; a nonzero return makes the
// handler's write fail.
int collect(XlatWriterContext* context, const uint8_t* bytes, int32_t length) {
    reinterpret_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), size_t(length));
    return 0;
}

// Stands in for the translator behind the writer. It paints nothing: it notes each call in the
// shared log, keeps what it was given, and can be told through the log to run page events or to
// fail at the end.
class CRecordingJob : public IPSOutputJob {
public:
    explicit CRecordingJob(std::shared_ptr<CJobLog> log) : m_log(std::move(log)) {}
    void beginPSOutputJob(const KPL::PSOutputJobOptions& options, const KPL::shared_ptr<KPL::IOutputStream>&) override {
        m_log->calls.push_back("begin");
        m_log->record = options;
    }
    void countImageUse(const KPL::shared_ptr<KPL::IDOMImageBrush>& brush) override {
        m_log->calls.push_back("count");
        // Keeping the brush holds a reference to it after the writer has moved on.
        m_log->counted.push_back(brush);
    }
    void translatePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) override {
        m_log->calls.push_back("page");
        m_log->pages.push_back(page);
        if (m_log->runPageEvents) {
            // Zero-based, and right because the page was pushed just above: after the first push
            // the size is 1 and the index 0.
            const int32_t index = int32_t(m_log->pages.size()) - 1;
            for (int32_t event = 4; event <= 6; ++event) {
                // The callback and its user pointer come from the record stored by
                // beginPSOutputJob, so a job has to have begun before a page is translated with
                // runPageEvents on. It goes through the same entry point and user value that the
                // real translator would receive.
                const int r = m_log->record.injectionCallback(m_log->record.injectionCallbackUser, event, index,
                                                              reinterpret_cast<XlatWriterContext*>(&m_log->injected),
                                                              &collect);
                // A refusal is the translator's ioerror.
                if (r != 0) KPL::throwKPLError(KPL::KPL_ERR_INTERNAL_RIP, "test", event);
            }
        }
    }
    void endJob() override {
        // Logged before the failure below, so "end" appears in the log even when ending throws.
        m_log->calls.push_back("end");
        if (m_log->failEndJob) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "test", 2);
    }

private:
    std::shared_ptr<CJobLog> m_log;
};

// Puts a factory for recording jobs in place for its own lifetime and gives back the previous one
// at the end, so that one test's factory does not leak into the next.
class CRecordingJobs {
public:
    CRecordingJobs() {
        // The lambda captures this local shared pointer and not the object itself, so the factory
        // stays valid without referring back to this instance. The log already exists here, since
        // member initialisers run before the constructor body.
        std::shared_ptr<CJobLog> l = log;
        m_previous = setPSOutputJobFactory([l](const KPL::shared_ptr<ITulnOrvo>&) {
            ++l->jobsMade;
            return std::make_unique<CRecordingJob>(l);
        });
    }
    ~CRecordingJobs() { setPSOutputJobFactory(m_previous); }
    std::shared_ptr<CJobLog> log = std::make_shared<CJobLog>();

private:
    CPSOutputJobFactory m_previous;
};

// Lets a test raise the abort in the middle of a job, between two calls on a writer that is
// already open.
class CTestAbort : public IAbort {
public:
    bool isAborted() override { return aborted.load(); }
    std::atomic<bool> aborted{false};
};

// An output that discards its bytes. Tests use it to see how often the writer closes the stream,
// not what was written.
class CNullStream : public KPL::IOutputStream {
public:
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override {}
    void close() override { ++closes; }
    bool isOpen() const override { return true; }
    int64_t getPos() const override { return 0; }
    // Reports the full length as written, so that no caller sees a short write.
    int32_t write(const void*, uint32_t length) override { return int32_t(length); }
    void flush() override {}
    int closes = 0;
};

class PSOutputTest : public RootTest {
protected:
    // The null second argument means no progress monitor; the abort test makes its own output with
    // one.
    PSOutputTest() : output(CPSOutput::create(root, nullptr)) {}

    // A one-row image of a red and a blue pixel: 2 pixels of 3 components at 8 bits make the 6
    // bytes of samples. Each call makes a new image, so pages built in a loop do not share one.
    KPL::shared_ptr<KPL::IDOMImageBrush> imageBrush() {
        const uint8_t samples[6] = {255, 0, 0, 0, 0, 255};
        KPL::shared_ptr<KPL::IDOMImage> image =
            KPL::IDOMTrivialImage::create(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 2, 1, 6, 8, samples, 6,
                                          KPL::eImageExtraChannelNone, KPL::eDITNone);
        return KPL::IDOMImageBrush::create(f(), image, {0, 0, 2, 1}, {10, 20, 20, 10}, {}, 1, KPL::eDOMTileNone, {},
                                           nullptr, nullptr);
    }
    KPL::shared_ptr<KPL::IDOMPathNode> rect(const KPL::shared_ptr<KPL::IDOMBrush>& fill) {
        auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), {10, 10, 100, 100}, true, {});
        return KPL::IDOMPathNode::createFilled(f(), geometry, fill, {}, nullptr, 1.0f, 1, 0);
    }
    // A letter page, with an image-filled square when images is set.
    KPL::shared_ptr<IPage> page(int images = 0) {
        // Two units are in play: the content is 816 by 1056, which is 8.5 by 11 inches at 96 to
        // the inch, while the media box is 612 by 792, the same size at 72 to the inch. Changing
        // one without the other would make the page and its box disagree.
        KPL::shared_ptr<IPage> p = IPage::create(root);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = p->edit();
        content->setWidth(816);
        content->setHeight(1056);
        for (int i = 0; i < images; ++i) content->appendChild(rect(imageBrush()));
        dynamic_cast<CPage*>(p.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, 612, 792};
        return p;
    }
    // With 0 pages it gives an empty document, enough for tests that look at an open writer and
    // paint nothing. The images argument is per page, so document(3, 1) holds three images in all.
    KPL::shared_ptr<IDocument> document(uint32_t pages, int images = 0) {
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        for (uint32_t i = 0; i < pages; ++i) d->appendPage(page(images), nullptr);
        return d;
    }
    // Builds the assembly from documents alone, with no document sequence. The permission test
    // cannot use it, because the security record travels on the sequence.
    KPL::shared_ptr<IDocumentAssembly> assemblyOf(const KPL::CKPLVector<KPL::shared_ptr<IDocument>, 1>& documents) {
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, documents, nullptr, nullptr);
        return a;
    }
    // Opening already starts the job, so "begin" is in the log when this returns. The cast to the
    // concrete writer gives tests its transform chain, its renderer and its static callbacks,
    // which the interface type is not used for here.
    KPL::shared_ptr<CPSOutputWriter> open(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        return KPL::dynamicCast<CPSOutputWriter>(output->openWriter(assembly, stream));
    }

    // Declared before output on purpose: members are built in this order and destroyed in reverse,
    // so the recording factory is in place before the output exists and is taken away after the
    // output is gone.
    CRecordingJobs jobs;
    KPL::shared_ptr<CPSOutput> output;
    KPL::shared_ptr<CNullStream> stream = KPL::makeObject<CNullStream>();
};

// --- Options ---------------------------------------------------------------------------------

TEST_F(PSOutputTest, ANewOutputHoldsThePreserveValues) {
    const CPSOutputOptions o = output->snapshot();
    // In PDF permission flags this is bit 12, high-quality printing;
    // TheSourcesPermissionsAreCheckedAtOpen relies on this default being refused by a source that
    // grants less.
    EXPECT_EQ(o.allowedPermissions, 0x800u);
    EXPECT_EQ(o.maxAccumulatedPages, 30u);
    EXPECT_EQ(o.maxImageCacheMB, 150u);
    EXPECT_TRUE(o.streamingOutput);
    EXPECT_TRUE(o.convertAllObjects);
    EXPECT_TRUE(o.ignoreDeviceGray);
    EXPECT_FALSE(o.allowReusableImages);
    EXPECT_EQ(o.resolution, 600.0f);
    ASSERT_TRUE(o.targetColorSpace);
    EXPECT_EQ(o.targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
    EXPECT_EQ(o.injector, nullptr);
    // The compression codes become names in the job record: 1 is dct, 2 is lzw and 3 is ccitt, as
    // TheRecordFollowsTheOptions checks from these same defaults.
    EXPECT_EQ(o.colorImageCompression, 1u);
    EXPECT_EQ(o.grayImageCompression, 1u);
    EXPECT_EQ(o.monoImageCompression, 3u);
    EXPECT_EQ(o.renderedImageCompression, 2u);
    EXPECT_EQ(o.jpegQuality, 3u);
    for (const CPSDownsampling& d : {o.colorDownsampling, o.grayDownsampling, o.monoDownsampling}) {
        // With a resolution of 0 for all three kinds of image the writer puts no downsampler in
        // its chain, which leaves four transforms instead of five.
        EXPECT_EQ(d.resolution, 0.0f);
        EXPECT_EQ(d.threshold, 0.0f);
        EXPECT_EQ(d.method, 2);
    }
    // Only the SDK's own root.
    EXPECT_EQ(errorCodeOf([] { CPSOutput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// Preset names must match exactly, so "preserve" is refused, while option keys are taken in any
// mix of cases.
TEST_F(PSOutputTest, ThePresetKeepsItsCaseAndTheKeysDoNot) {
    EXPECT_EQ(errorCodeOf([&] { output->setPreset("preserve"); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setPreset("Preserve2"); }), KPL::KPL_ERR_CONFIGURATION);
    output->setParameter("StreamingOUTPUT", "false");
    EXPECT_FALSE(output->snapshot().streamingOutput);
    // The preset puts every field back, but not the injector.
    struct CNone : IPSInjector {
        void writeJobStart(const KPL::shared_ptr<KPL::IOutputStream>&) override {}
        void writeDocumentStart(const KPL::shared_ptr<KPL::IOutputStream>&) override {}
        void writeSetupStart(const KPL::shared_ptr<KPL::IOutputStream>&) override {}
        void writeSetupEnd(const KPL::shared_ptr<KPL::IOutputStream>&) override {}
        void writePageSetupStart(uint32_t, const KPL::shared_ptr<KPL::IOutputStream>&) override {}
        void writePageSetupEnd(uint32_t, const KPL::shared_ptr<KPL::IOutputStream>&) override {}
        void writePageEnd(uint32_t, const KPL::shared_ptr<KPL::IOutputStream>&) override {}
        void writeJobEnd(const KPL::shared_ptr<KPL::IOutputStream>&) override {}
    } none;
    // The output holds the plain address, as the last check shows, so the handler has to stay
    // alive for as long as a writer may call it.
    output->setInjector(&none);
    // Both values are moved away from the preset, 3 against 30 and LZW (2) against 1, so that the
    // reset below has something visible to undo.
    output->setParameter("MaxAccumulatedPages", "3");
    output->setParameter("ColorImageCompression", "LZW");
    output->setPreset("Preserve");
    const CPSOutputOptions o = output->snapshot();
    EXPECT_TRUE(o.streamingOutput);
    EXPECT_EQ(o.maxAccumulatedPages, 30u);
    EXPECT_EQ(o.colorImageCompression, 1u);
    EXPECT_EQ(o.injector, &none);
}

// Each key with a value it takes and one it refuses; a refused value leaves
// the whole record as it was.
TEST_F(PSOutputTest, KeysValuesAndRefusals) {
    // A code of 0 means the value is accepted and a positive code must match exactly. A code of -1
    // takes whatever nonzero error comes back, for the missing profile file, where the exact error
    // is not part of the check.
    struct Case {
        const char* key;
        const char* value;
        int code;
    };
    // Colour space names keep their case, so "devicecmyk" fails and "DeviceCMYK" passes, while
    // compression names do not: "Flate" and "flate" both pass. "graydownsamplingresolution" lacks
    // "image" and so is an unknown key, refused like an empty one. 1e300 is a fine double but far
    // beyond the largest float, about 3.4e38, and is refused rather than stored as infinity.
    const Case cases[] = {
        {"targetcolorspace", "devicecmyk", KPL::KPL_ERR_CONFIGURATION},
        {"targetcolorspace", "srgb", KPL::KPL_ERR_CONFIGURATION},
        {"targetcolorspace", "DeviceCMYK", 0},
        {"targetcolorspace", "sGray", 0},
        {"monoimagecompression", "DCT", KPL::KPL_ERR_CONFIGURATION},
        {"monoimagecompression", "CCITT", 0},
        {"renderedimagecompression", "ccitt", KPL::KPL_ERR_CONFIGURATION},
        {"renderedimagecompression", "dct", KPL::KPL_ERR_CONFIGURATION},
        {"renderedimagecompression", "flate", 0},
        {"renderedimagecompression", "lzw", 0},
        {"colorimagecompression", "ccitt", KPL::KPL_ERR_CONFIGURATION},
        {"colorimagecompression", "rle", KPL::KPL_ERR_CONFIGURATION},
        {"grayimagecompression", "Flate", 0},
        {"colorimagedownsamplingresolution", "-1", KPL::KPL_ERR_CONFIGURATION},
        {"graydownsamplingresolution", "1", KPL::KPL_ERR_CONFIGURATION},
        {"monoimagedownsamplingthreshold", "nan", KPL::KPL_ERR_CONFIGURATION},
        {"monoimagedownsamplingmethod", "banana", KPL::KPL_ERR_CONFIGURATION},
        {"resolution", "0", KPL::KPL_ERR_CONFIGURATION},
        {"resolution", "-72", KPL::KPL_ERR_CONFIGURATION},
        {"resolution", "1e300", KPL::KPL_ERR_CONFIGURATION},
        {"jpegquality", "0", KPL::KPL_ERR_CONFIGURATION},
        {"jpegquality", "6", KPL::KPL_ERR_CONFIGURATION},
        {"jpegquality", "259", KPL::KPL_ERR_CONFIGURATION},  // would wrap to 3
        {"jpegquality", "5", 0},
        {"maxaccumulatedpages", "-1", KPL::KPL_ERR_CONFIGURATION},
        {"streamingoutput", "perhaps", KPL::KPL_ERR_CONFIGURATION},
        {"targetprofile", "/nonexistent/profile.icc", -1},
        {"pdfversion", "1.7", KPL::KPL_ERR_CONFIGURATION},
        {"", "1", KPL::KPL_ERR_CONFIGURATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Each row starts from the same state, so an accepted value such as jpegquality 5 does not
        // carry over into the next row's comparison.
        output->setPreset("Preserve");
        // Moves the target off the preset's DeviceCMYK, so a refusal that fell back to the preset
        // would be caught by the pointer comparison below.
        output->setParameter("targetcolorspace", "DeviceRGB");
        const CPSOutputOptions before = output->snapshot();
        const int code = errorCodeOf([&] { output->setParameter(c.key, c.value); });
        if (c.code < 0) EXPECT_NE(code, 0);
        else EXPECT_EQ(code, c.code);
        if (code != 0) {
            const CPSOutputOptions after = output->snapshot();
            // Compares all three downsampling records as one block of bytes. This relies on them
            // lying next to each other in the options, starting with colorDownsampling; a member
            // inserted between them would change what is compared.
            EXPECT_EQ(std::memcmp(&after.colorDownsampling, &before.colorDownsampling, 3 * sizeof(CPSDownsampling)), 0);
            // Compares the objects and not just their types: a refused value must leave the very
            // same colour space in place, not an equal new one.
            EXPECT_EQ(after.targetColorSpace.get(), before.targetColorSpace.get());
            EXPECT_EQ(after.resolution, before.resolution);
            EXPECT_EQ(after.jpegQuality, before.jpegQuality);
            EXPECT_EQ(after.monoImageCompression, before.monoImageCompression);
            EXPECT_EQ(after.renderedImageCompression, before.renderedImageCompression);
            EXPECT_EQ(after.maxAccumulatedPages, before.maxAccumulatedPages);
            EXPECT_EQ(after.streamingOutput, before.streamingOutput);
        }
    }
    output->setParameter("monoimagecompression", "CCITT");
    EXPECT_EQ(output->snapshot().monoImageCompression, 3u);
    // The three values land in one record, and "average" is stored as method 1. Both 150 and 1.5
    // are exact in binary floating point, so plain equality is enough.
    output->setParameter("GrayImageDownsamplingResolution", "150");
    output->setParameter("grayimagedownsamplingthreshold", "1.5");
    output->setParameter("grayimagedownsamplingmethod", "average");
    EXPECT_EQ(output->snapshot().grayDownsampling.resolution, 150.0f);
    EXPECT_EQ(output->snapshot().grayDownsampling.threshold, 1.5f);
    EXPECT_EQ(output->snapshot().grayDownsampling.method, 1);
    output->setParameter("allowreusableimagestreams", "true");
    // Zero is a real setting here and not an error: it turns image counting off, as the last row
    // of the batching test shows.
    output->setParameter("maximagecachemb", "0");
    output->setParameter("allowedpermissions", "4");
    EXPECT_TRUE(output->snapshot().allowReusableImages);
    EXPECT_EQ(output->snapshot().maxImageCacheMB, 0u);
    EXPECT_EQ(output->snapshot().allowedPermissions, 4u);
}

// A two-colorant output profile (2CLR to Lab) made by Little CMS.
std::vector<uint8_t> twoColourProfile() {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSig2colorData);
    cmsSetPCS(p, cmsSigLabData);
    // Two channels in for the colorants and three out for Lab, matching the two colour spaces set
    // above.
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 2, 3);
    // With 2 grid points on each of 2 inputs and 3 outputs the table has 2 x 2 x 3 = 12 entries.
    // No values are given, because the tests use the profile for its number of components and not
    // for its colours.
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocCLut16bit(nullptr, 2, 2, 3, nullptr));
    // Little CMS stores its own copy of the pipeline in the tag, so the original still has to be
    // freed here.
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    cmsUInt32Number n = 0;
    // With a null buffer the call only works out the size in n; the second call then fills a
    // vector of exactly that size.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> bytes(n);
    cmsSaveProfileToMem(p, bytes.data(), &n);
    cmsCloseProfile(p);
    return bytes;
}

TEST_F(PSOutputTest, ATwoComponentICCSpaceIsRefused) {
    // Static storage keeps the bytes in place until the program ends, so the memory stream made
    // from them cannot outlive its data.
    static const std::vector<uint8_t> bytes = twoColourProfile();
    // An ICC header alone takes 128 bytes, so a larger size shows that tags were saved after it.
    ASSERT_GT(bytes.size(), 128u);
    KPL::shared_ptr<KPL::IDOMICCProfile> profile = KPL::IDOMICCProfile::create(
        f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), false, false), 0, "2CLR");
    KPL::shared_ptr<KPL::IDOMColorSpace> space = KPL::IDOMColorSpaceICCBased::create(f(), profile, nullptr);
    // Settles that the profile was read and does have two components, so the refusals below come
    // from that count and not from a broken profile.
    ASSERT_EQ(space->getNumComponents(), 2u);
    EXPECT_EQ(errorCodeOf([&] { output->setTargetColorSpace(space); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setTargetProfile(profile); }), KPL::KPL_ERR_CONFIGURATION);
    // Neither refused call touched the target, which is still the preset's. A space of three
    // components is then accepted.
    EXPECT_EQ(output->snapshot().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
    output->setTargetColorSpace(KPL::IDOMColorSpaceDeviceCMY::create(f()));
    EXPECT_EQ(output->snapshot().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMY);
}

TEST_F(PSOutputTest, AWriterIsInitialisedOnce) {
    KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({document(0)}));
    // The writer was already initialised by open, so a second init is refused as a call out of
    // order even though its arguments are good.
    EXPECT_EQ(errorCodeOf([&] { w->init(root, nullptr, assemblyOf({}), output->snapshot(), stream); }),
              KPL::KPL_ERR_UNDEFINED);
    CPSOutputOptions bad = output->snapshot();
    // Writing into the copied record goes past the setters, which would refuse 7. The writer
    // therefore has to check the codes again itself.
    bad.colorImageCompression = 7;
    KPL::shared_ptr<CPSOutputWriter> other = KPL::makeObject<CPSOutputWriter>();
    EXPECT_EQ(errorCodeOf([&] { other->init(root, nullptr, assemblyOf({}), bad, stream); }),
              KPL::KPL_ERR_CONFIGURATION);
    bad = output->snapshot();
    bad.targetColorSpace.reset();
    // The same object is tried a second time and is refused for its argument, not as already
    // initialised, so a failed init does not use the writer up. A missing colour space is a bad
    // argument here, whereas the setter reports null as a configuration error.
    EXPECT_EQ(errorCodeOf([&] { other->init(root, nullptr, assemblyOf({}), bad, stream); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    // The one job belongs to w: the refused calls stopped before the factory was asked for a job.
    EXPECT_EQ(jobs.log->jobsMade, 1);
    w->finish();
}

// Describes a source opened with user access whose permissions grant plain printing and nothing
// more.
class CPrintOnlySecurity : public KPL::IDOMStandardPDFSecurityInfo {
public:
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    KPL::KPLSysString getHandlerName() const override { return "Standard"; }
    int32_t getVersion() const override { return 2; }
    int32_t getKeyLength() const override { return 128; }
    int32_t getRevision() const override { return 3; }
    KPL::KPLSysString getPassword() const override { return {}; }
    bool getEncryptMetadata() const override { return true; }
    // In PDF, owner access lifts the permission limits, so this has to be false for the flags
    // below to count.
    bool hasOwnerAccess() const override { return false; }
    // Bit 3 alone. From revision 3 on this covers only ordinary printing; high-quality printing
    // also needs bit 12, 0x800, which is not set here.
    uint32_t getPermissions() const override { return 0x4; }
};

// "Preserve" asks for high-quality printing, which a source that grants
// plain printing at revision 3 refuses, before any job starts.
TEST_F(PSOutputTest, TheSourcesPermissionsAreCheckedAtOpen) {
    KPL::IDOMDocumentSequence::Data record;
    // The writer learns of the security through the sequence's source object. The assembly has no
    // documents at all, so the check at open cannot depend on a page being written.
    record.sourceObject = KPL::makeObject<CPrintOnlySecurity>();
    auto sequence =
        KPL::createInstance<KPL::IDOMDocumentSequence>(f(), KPL::DOMClassID::CDOMDocumentSequence, &record);
    auto assembly = KPL::makeObject<CDocAssembly>();
    assembly->initFromDocuments(root, nullptr, nullptr, {}, sequence, nullptr);
    EXPECT_EQ(errorCodeOf([&] { output->openWriter(assembly, stream); }), KPL::KPL_ERR_SECURITY_PERMISSIONS);
    EXPECT_EQ(jobs.log->jobsMade, 0);
    // Asking for 0x4 alone matches what the source grants, so the same assembly now opens. With no
    // documents, the finished job is just its begin and end.
    output->setParameter("allowedpermissions", "4");
    output->openWriter(assembly, stream)->finish();
    EXPECT_EQ(jobs.log->joined(), "begin end");
}

TEST_F(PSOutputTest, TypedSettersCheckTheirValues) {
    EXPECT_EQ(errorCodeOf([&] { output->setTargetColorSpace(nullptr); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setTargetProfile(nullptr); }), KPL::KPL_ERR_CONFIGURATION);
    output->setTargetColorSpace(KPL::IDOMColorSpaceDeviceCMY::create(f()));
    EXPECT_EQ(output->snapshot().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMY);
    KPL::CKPLVector<uint8_t> table;
    // A valid palette of two entries of 3 bytes, black and white. The refusal further down is
    // therefore for the kind of space and not for a faulty table.
    for (uint8_t b : {0, 0, 0, 255, 255, 255}) table.push_back(b);
    KPL::shared_ptr<KPL::IDOMColorSpace> indexed =
        KPL::IDOMColorSpaceIndexed::createFromTable(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), table);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(errorCodeOf([&] { output->setTargetColorSpace(indexed); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setTargetColorSpace(KPL::IDOMColorSpacescRGB::create(f())); }),
              KPL::KPL_ERR_CONFIGURATION);
    // Still the CMY space set earlier: the refused indexed and scRGB spaces did not replace it.
    EXPECT_EQ(output->snapshot().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMY);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(KPL::getBuiltInsRGBProfile(data, length));
    // A profile is not stored as such but becomes an ICC-based target colour space, which the next
    // line reads back.
    output->setTargetProfile(KPL::IDOMICCProfile::create(
        f(), KPL::IInputStream::createFromMemory(f(), data, int32_t(length), false, false), 0, "sRGB"));
    EXPECT_EQ(output->snapshot().targetColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);

    // The allowed codes differ by image kind: 3 (ccitt) is refused for colour and gray, 1 (dct)
    // for rendered and mono images, and 4 lies outside the known codes.
    EXPECT_EQ(errorCodeOf([&] { output->setColorImageCompression(3); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setGrayImageCompression(3); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setRenderedImageCompression(1); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setMonoImageCompression(1); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setMonoImageCompression(4); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setJPEGQuality(0); }), KPL::KPL_ERR_CONFIGURATION);
    // Any ordered comparison with NaN is false, so a test such as "not above zero" and one such as
    // "zero or below" give different answers for it; NaN has to end up refused.
    EXPECT_EQ(errorCodeOf([&] { output->setResolution(std::nanf("")); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setColorImageDownsampling(-1, 0, 0); }), KPL::KPL_ERR_CONFIGURATION);
    // The resolution is fine and the threshold is not; one bad argument is enough to refuse the
    // whole call.
    EXPECT_EQ(errorCodeOf([&] { output->setMonoImageDownsampling(72, -0.5f, 0); }), KPL::KPL_ERR_CONFIGURATION);
    const CPSOutputOptions o = output->snapshot();
    EXPECT_EQ(o.colorImageCompression, 1u);
    EXPECT_EQ(o.renderedImageCompression, 2u);
    EXPECT_EQ(o.monoImageCompression, 3u);
    EXPECT_EQ(o.resolution, 600.0f);
    EXPECT_EQ(o.colorDownsampling.resolution, 0.0f);
    output->setMonoImageDownsampling(300, 1.5f, 0);
    EXPECT_EQ(output->snapshot().monoDownsampling.resolution, 300.0f);
}

// --- The writer -------------------------------------------------------------------------------

TEST_F(PSOutputTest, TheRecordFollowsTheOptions) {
    {
        KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({document(0)}));
        // A reference into the log and not a copy: the next writer to open overwrites it, so
        // everything about this job is read before then.
        const KPL::PSOutputJobOptions& r = jobs.log->record;
        EXPECT_EQ(r.resolution, 600.0f);
        EXPECT_EQ(std::string(r.colorImageCompression), "dct");
        EXPECT_EQ(std::string(r.grayImageCompression), "dct");
        EXPECT_EQ(std::string(r.monoImageCompression), "ccitt");
        EXPECT_EQ(std::string(r.renderedImageCompression), "lzw");
        EXPECT_EQ(r.imageCacheMB, 150u);
        EXPECT_EQ(r.jpegQuality, 3u);
        EXPECT_EQ(r.streamable, 1u);
        EXPECT_EQ(r.reusableImages, 0u);
        EXPECT_EQ(r.injectionCallback, &CPSOutputWriter::injectionCallback);
        // The callback gets the writer back through this plain pointer, so the record may be used
        // for callbacks only while the writer is alive.
        EXPECT_EQ(r.injectionCallbackUser, static_cast<void*>(w.get()));
        // The text the bridge sends from this record: the Preserve items in order.
        const std::string text(KPL::psOutputSetupText(r));
        // The search wants one unbroken run of text, so a missing, added or reordered item makes
        // it fail, as does a change in how 600 is printed.
        EXPECT_NE(text.find(";type42;embedallfonts;usebmask;ccitt_m;dct_c;dct_g;lzw_s;jpegquality=3;subsample_m;"
                            "bicubic_c;bicubic_g;dpi=600.000000;res=600.000000;streamable;filename=%kpl%out.ps)"),
                  std::string::npos)
            << text;
        w->finish();
    }
    output->setParameter("maximagecachemb", "0");
    output->setParameter("streamingoutput", "false");
    // The two settings above stay in force for both rounds; only the reusable flag changes.
    // Comparing "found" with the flag itself checks that the item appears when it is on and is
    // absent when it is off.
    for (bool reusable : {false, true}) {
        output->setAllowReusableImageStreams(reusable);
        KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({document(0)}));
        const std::string text(KPL::psOutputSetupText(jobs.log->record));
        EXPECT_EQ(text.find("reusableimages;") != std::string::npos, reusable) << text;
        EXPECT_EQ(text.find("streamable;"), std::string::npos);
        w->finish();
    }
    // A code outside 0 to 3 that reached the record is refused at open, before any job.
    EXPECT_EQ(errorCodeOf([] { CPSOutputWriter::compressionName(4); }), KPL::KPL_ERR_CONFIGURATION);
}

TEST_F(PSOutputTest, CallsOutOfOrderAndMissingArguments) {
    EXPECT_EQ(errorCodeOf([&] { output->openWriter(nullptr, stream); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { output->openWriter(assemblyOf({}), nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Missing arguments are refused before the factory is called.
    EXPECT_EQ(jobs.log->jobsMade, 0);
    KPL::shared_ptr<IDocument> d = document(1);
    KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({d}));
    EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(0)); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { w->endDocument(); }), KPL::KPL_ERR_UNDEFINED);
    // A refused beginDocument leaves the writer as it was: the proper call right after it
    // succeeds, as it would not if a document counted as open.
    EXPECT_EQ(errorCodeOf([&] { w->beginDocument(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    w->beginDocument(d);
    EXPECT_EQ(errorCodeOf([&] { w->beginDocument(d); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { w->writePage(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Finishing with a document still open is refused but does not close the writer, so the page
    // and the rest of the sequence still go through.
    EXPECT_EQ(errorCodeOf([&] { w->finish(); }), KPL::KPL_ERR_UNDEFINED);
    w->writePage(d->getPage(0));
    w->endDocument();
    w->finish();
    // The refused calls left no trace: the one accepted page was painted once.
    EXPECT_EQ(jobs.log->joined(), "begin page end");
    EXPECT_EQ(stream->closes, 1);
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and the braced list would have none to deduce.
    for (auto call : {+[](CPSOutputWriter& x) { x.finish(); }, +[](CPSOutputWriter& x) { x.endDocument(); }})
        EXPECT_EQ(errorCodeOf([&] { call(*w); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { w->beginDocument(d); }), KPL::KPL_ERR_UNDEFINED);
}

// Pages queue until the limit; a batch is prepared (and its images counted)
// before any of its pages is painted.
TEST_F(PSOutputTest, BatchesArePreparedBeforeTheyArePainted) {
    struct Case {
        const char* limit;
        const char* cache;
        const char* calls;
    };
    // With a limit of 2, pages one and two fill the queue, so both are counted and then both
    // painted; the third waits and goes through alone at the end. A limit of 0 behaves like 1,
    // each page being counted and painted at once. With the cache at 0 nothing is counted, though
    // the pages hold images.
    const Case cases[] = {
        {"30", "150", "begin count count count page page page end"},
        {"2", "150", "begin count count page page count page end"},
        {"1", "150", "begin count page count page count page end"},
        {"0", "150", "begin count page count page count page end"},
        {"30", "0", "begin page page page end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " " + c.cache);
        // Only the calls are emptied; the pages stay and are looked at after the loop.
        jobs.log->calls.clear();
        output->setParameter("maxaccumulatedpages", c.limit);
        output->setParameter("maximagecachemb", c.cache);
        // One image on each page, so the number of "count" entries in a batch equals its number of
        // pages.
        KPL::shared_ptr<IDocument> d = document(3, 1);
        KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({d}));
        w->beginDocument(d);
        for (uint32_t i = 0; i < 3; ++i) w->writePage(d->getPage(i));
        w->endDocument();
        w->finish();
        EXPECT_EQ(jobs.log->joined(), c.calls);
    }
    // The painted pages are prepared copies: the source pages keep their own content.
    ASSERT_FALSE(jobs.log->pages.empty());
    KPL::shared_ptr<IDocument> d = document(1, 1);
    KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({d}));
    w->beginDocument(d);
    w->writePage(d->getPage(0));
    w->endDocument();
    w->finish();
    // Comparing addresses is enough: had the writer painted the source content directly, both
    // would be the same object.
    EXPECT_NE(jobs.log->pages.back().get(), d->getPage(0)->getContent().get());
}

TEST_F(PSOutputTest, TheChainInItsOrder) {
    // One resolution above 0 is what brings the downsampler into the chain, at the third place.
    output->setGrayImageDownsampling(150, 1.5f, 1);
    output->setParameter("convertallobjectstotargetcolorspace", "false");
    // Zero is accepted as a size of its own, unlike the malformed values further down, which fall
    // back to 20.
    ScopedEnv cache("ORVO_PSOUTPUT_RASTER_IMAGE_REUSE_CACHE_SIZE", "0");
    EXPECT_EQ(CPSOutputWriter::rasterReuseCacheSize(), 0u);
    KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({document(0)}));
    const CTransformList list = w->transformChain()->getTransforms();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(KPL::dynamicCast<IOptionalContentFixerTransform>(list[0]));
    EXPECT_TRUE(KPL::dynamicCast<IPageCropperTransform>(list[1]));
    // Both sides are compared as ITransform pointers, since with several base classes the address
    // of one object can depend on the type it is seen through.
    EXPECT_EQ(list[2].get(), static_cast<ITransform*>(w->downsampler().get()));
    EXPECT_EQ(w->downsampler()->getGrayImageDownsamplingResolution(), 150.0f);
    EXPECT_EQ(w->downsampler()->getGrayImageDownsamplingMethod(), 1u);
    EXPECT_EQ(list[3].get(), static_cast<ITransform*>(w->renderer().get()));
    EXPECT_EQ(w->renderer()->getResolution(), 600u);
    EXPECT_EQ(w->renderer()->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
    EXPECT_EQ(list[4].get(), static_cast<ITransform*>(w->colorConverter().get()));
    // Converting all objects off: only ICC-based content converts, Indexed never.
    for (uint32_t type = 0; type <= 9; ++type)
        EXPECT_EQ(w->colorConverter()->getConvertColorSpaceType(type), type == 6) << type;
    w->finish();

    // Puts the downsampling resolution back to 0 and converting all objects back on, so the second
    // writer shows the preset's shorter chain.
    output->setPreset("Preserve");
    // A negative number, a word, and a number with something after it: each is refused as a whole,
    // so "12a" is not read as 12.
    for (const char* bad : {"-3", "x", "12a"}) {
        ScopedEnv other("ORVO_PSOUTPUT_RASTER_IMAGE_REUSE_CACHE_SIZE", bad);
        EXPECT_EQ(CPSOutputWriter::rasterReuseCacheSize(), 20u) << bad;
    }
    KPL::shared_ptr<CPSOutputWriter> p = open(assemblyOf({document(0)}));
    EXPECT_EQ(p->transformChain()->getTransforms().size(), 4u);  // no downsampler
    EXPECT_FALSE(p->downsampler());
    // Everything converts but DeviceGray content and Indexed spaces.
    for (uint32_t type = 0; type <= 9; ++type)
        EXPECT_EQ(p->colorConverter()->getConvertColorSpaceType(type), type != 1 && type != 7) << type;
    p->finish();
}

TEST_F(PSOutputTest, AnAbortStopsTheWriterAndAReleasedWriterEndsItsJob) {
    auto abort = KPL::makeObject<CTestAbort>();
    KPL::shared_ptr<CPSOutput> watched = CPSOutput::create(root, IProgressMonitor::create(abort));
    KPL::shared_ptr<IDocument> d = document(2);
    {
        KPL::shared_ptr<IOutputWriter> w = watched->openWriter(assemblyOf({d}), stream);
        w->beginDocument(d);
        // Raised after the document has begun, so the next call on the open writer is the one that
        // has to notice it.
        abort->aborted = true;
        EXPECT_EQ(errorCodeOf([&] { w->writePage(d->getPage(0)); }), KPL::KPL_ERR_JOB_ABORTED);
        // This call opens a writer of its own before it notices the abort, hence the second
        // "begin" below. That inner writer is released as the exception leaves the call, so the
        // first "end" is its own and the second belongs to w.
        EXPECT_EQ(errorCodeOf([&] { watched->writeAssembly(assemblyOf({d}), stream); }), KPL::KPL_ERR_JOB_ABORTED);
    }
    // Both writers were released unfinished: each ended its job.
    EXPECT_EQ(jobs.log->joined(), "begin begin end end");

    // Ending fails: a warning, nothing thrown.
    jobs.log->calls.clear();
    // The writer's destructor has to swallow this failure: an exception leaving a destructor would
    // by default terminate the program.
    jobs.log->failEndJob = true;
    // Static because the callback is a lambda without captures and can reach only variables of
    // static storage. It is cleared below so that repeated runs in one process start empty.
    static std::vector<std::string> warnings;
    warnings.clear();
    KPL::setWarningCallback(
        [](void*, const char* function, const char* message) {
            warnings.push_back(std::string(function) + ": " + message);
            return 0;
        },
        nullptr);
    {
        // Released at once, with no document begun; opening alone is enough to owe the job an end.
        KPL::shared_ptr<IOutputWriter> w = output->openWriter(assemblyOf({d}), stream);
    }
    // Taken off before the checks, so that later warnings do not end up in this list.
    KPL::setWarningCallback(nullptr, nullptr);
    EXPECT_EQ(jobs.log->joined(), "begin end");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "TulnOrvo::CPSOutputWriter::~CPSOutputWriter: Exception thrown shutting down tuln");
}

TEST_F(PSOutputTest, WriteAssemblyWritesEveryDocument) {
    // Both documents go into a single job, 2 + 1 pages between one begin and one end, and the
    // stream is closed once. The pages hold no images, so nothing is counted.
    output->writeAssembly(assemblyOf({document(2), document(1)}), stream);
    EXPECT_EQ(jobs.log->joined(), "begin page page page end");
    EXPECT_EQ(stream->closes, 1);
    EXPECT_EQ(errorCodeOf([&] { output->writeAssembly(nullptr, stream); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// --- The callbacks ----------------------------------------------------------------------------

class PSCallbackTest : public PSOutputTest {
protected:
    // Needs at least two stops, since the offsets are i / (stops - 1): for 101 stops they run 0,
    // 0.01 and so on up to 1. The colours alternate between black and red, so neighbouring stops
    // always differ.
    KPL::shared_ptr<KPL::IDOMRadialGradientBrush> radial(uint32_t stops, int32_t spread) {
        auto g = KPL::createInstance<KPL::IDOMRadialGradientBrush>(f());
        KPL::IDOMRadialGradientBrush::Data d;
        auto rgb = KPL::IDOMColorSpaceDeviceRGB::create(f());
        for (uint32_t i = 0; i < stops; ++i)
            d.stops.push_back(KPL::IDOMGradientStop::create(
                f(), KPL::IDOMColor::createWith3Components(f(), rgb, 1, i % 2, 0, 0), double(i) / (stops - 1)));
        d.spreadMethod = spread;
        d.radiusX = d.radiusY = 10;
        g->init(d);
        return g;
    }
    // The second argument is half the edge: 10 gives a square of 20 by 20 centred on the origin.
    KPL::shared_ptr<KPL::IDOMPathNode> square(const KPL::shared_ptr<KPL::IDOMBrush>& fill, double side) {
        auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), {-side, -side, 2 * side, 2 * side}, true, {});
        return KPL::IDOMPathNode::createFilled(f(), geometry, fill, {}, nullptr, 1.0f, 1, 0);
    }
};

TEST_F(PSCallbackTest, RadialGradientsThatMustBeRasterised) {
    KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({document(0)}));
    // The callback is static and receives the writer as an untyped pointer, so each question
    // passes w.get() just as the record's user value would.
    auto ask = [&](const KPL::shared_ptr<KPL::IDOMNode>& node) { return CPSOutputWriter::mustRasterise(w.get(), node); };
    auto solid = KPL::IDOMSolidColorBrush::create(
        f(), KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1, 0, 0, 0), 1.0f);
    auto stroked = square(solid, 10);
    // The fill is a solid colour, so a true answer can only come from the stroke: both brushes of
    // a path are looked at.
    stroked->setStroke(radial(101, KPL::eDOMSpreadPad));
    EXPECT_TRUE(ask(stroked));
    // The limit lies between 100 and 101 stops. With pad spread the size plays no part: 100 stops
    // pass on a large square, and 101 fail on a tiny one.
    EXPECT_FALSE(ask(square(radial(100, KPL::eDOMSpreadPad), 1000)));
    EXPECT_TRUE(ask(square(radial(101, KPL::eDOMSpreadPad), 1)));
    // A repeated two-stop gradient over a large square unrolls past 100 pieces.
    EXPECT_FALSE(ask(square(radial(2, KPL::eDOMSpreadRepeat), 20)));
    // The gradient's radius is 10, so from the middle to an edge this square spans 200 radii and
    // the one above only 2. Repeating fills that distance with copies, which makes the size matter
    // here.
    EXPECT_TRUE(ask(square(radial(2, KPL::eDOMSpreadRepeat), 2000)));
    // A group has no brush of its own to ask about, so the answer is no.
    EXPECT_FALSE(ask(KPL::IDOMGroup::create(f(), {}, nullptr)));
    EXPECT_EQ(errorCodeOf([&] { ask(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { CPSOutputWriter::mustRasterise(nullptr, stroked); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    w->finish();
}

// Writes a short mark for each operation, made of its event number and, where there is one, the
// page number, so the collected text shows which operations ran, in what order and for which page.
class CRecordingInjector : public IPSInjector {
public:
    void writeJobStart(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%J0\n"); }
    void writeDocumentStart(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%D1\n"); }
    void writeSetupStart(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%S2\n"); }
    void writeSetupEnd(const KPL::shared_ptr<KPL::IOutputStream>& s) override { put(s, "%S3\n"); }
    void writePageSetupStart(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& s) override {
        // Thrown before anything is put, so a failing page setup leaves no text behind.
        if (failAtPageSetup) KPL::throwKPLError(KPL::KPL_ERR_JOB_ABORTED, "test", 4);
        put(s, ("%P4 " + std::to_string(page) + "\n").c_str());
    }
    void writePageSetupEnd(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& s) override {
        put(s, ("%P5 " + std::to_string(page) + "\n").c_str());
    }
    void writePageEnd(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& s) override {
        put(s, ("%P6 " + std::to_string(page) + "\n").c_str());
    }
    void writeJobEnd(const KPL::shared_ptr<KPL::IOutputStream>& s) override {
        // Code 1 is the one error that the callback lets through as an exception; other codes come
        // back as the return value -1.
        if (failWithOne) KPL::throwKPLError(1, "test", 7);
        put(s, "%J7\n");
    }
    // Throws when the stream cannot take all the text, which is how a refusal by the translator's
    // writer gets back into the handler and out to the callback.
    static void put(const KPL::shared_ptr<KPL::IOutputStream>& s, const char* text) { s->completeWriteOrThrow(text); }
    bool failAtPageSetup = false;
    bool failWithOne = false;
};

TEST_F(PSCallbackTest, EveryEventReachesItsHandlerOperation) {
    CRecordingInjector injector;
    // Set before opening, because a writer works from the options it is given at initialisation.
    output->setInjector(&injector);
    KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({document(0)}));
    std::string text;
    auto* context = reinterpret_cast<XlatWriterContext*>(&text);
    // Page 2 is passed with every event, but the expected text shows it for events 4 to 6 alone;
    // the other operations take no page.
    for (int32_t event = 0; event <= 7; ++event)
        EXPECT_EQ(CPSOutputWriter::injectionCallback(w.get(), event, 2, context, &collect), 0) << event;
    EXPECT_EQ(text, "%J0\n%D1\n%S2\n%S3\n%P4 2\n%P5 2\n%P6 2\n%J7\n");
    // Events outside 0 to 7 return 1 without throwing and without reaching the handler, whereas
    // missing pointers below are thrown as bad arguments.
    EXPECT_EQ(CPSOutputWriter::injectionCallback(w.get(), 8, 0, context, &collect), 1);
    EXPECT_EQ(CPSOutputWriter::injectionCallback(w.get(), -1, 0, context, &collect), 1);
    EXPECT_EQ(errorCodeOf([&] { CPSOutputWriter::injectionCallback(nullptr, 0, 0, context, &collect); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { CPSOutputWriter::injectionCallback(w.get(), 0, 0, nullptr, &collect); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { CPSOutputWriter::injectionCallback(w.get(), 0, 0, context, nullptr); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    // An error of code 1 passes through; the others become -1.
    injector.failWithOne = true;
    // Checks a thrown error, not a returned 1: here the exception itself comes out of the
    // callback.
    EXPECT_EQ(errorCodeOf([&] { CPSOutputWriter::injectionCallback(w.get(), 7, 0, context, &collect); }), 1);
    injector.failAtPageSetup = true;
    EXPECT_EQ(CPSOutputWriter::injectionCallback(w.get(), 4, 0, context, &collect), -1);
    // A writer that refuses the bytes fails the handler's write.
    auto refuse = +[](XlatWriterContext*, const uint8_t*, int32_t) { return -2; };
    // The result is -1 and not the writer's own -2: the refusal turns into an exception in the
    // handler's write, and the callback reports that like other failures.
    EXPECT_EQ(CPSOutputWriter::injectionCallback(w.get(), 0, 0, context, refuse), -1);
    w->finish();
}

TEST_F(PSCallbackTest, AHandlerFailingAtPageSetupFailsThePagePainting) {
    CRecordingInjector injector;
    injector.failAtPageSetup = true;
    output->setInjector(&injector);
    jobs.log->runPageEvents = true;
    KPL::shared_ptr<IDocument> d = document(1);
    KPL::shared_ptr<CPSOutputWriter> w = open(assemblyOf({d}));
    w->beginDocument(d);
    // One page is far below the limit of 30, so it only waits in the queue. Neither this call nor
    // endDocument paints it, which is why the failure appears in finish.
    w->writePage(d->getPage(0));
    w->endDocument();
    // The handler's abort error becomes -1 at the callback, and the job turns that into this
    // error, so the caller sees the translator's code and not the handler's.
    EXPECT_EQ(errorCodeOf([&] { w->finish(); }), KPL::KPL_ERR_INTERNAL_RIP);
    // Event 4 failed before writing and the job stopped there, so events 5 and 6 did not run
    // either.
    EXPECT_EQ(jobs.log->injected, "");
}

TEST_F(PSCallbackTest, WithoutAHandlerNothingIsInjected) {
    // The job still calls the callback for events 4 to 6 on both pages. With no handler it has to
    // answer 0 each time, since any other value would make the job throw and the pages fail.
    jobs.log->runPageEvents = true;
    KPL::shared_ptr<IDocument> d = document(2);
    output->writeAssembly(assemblyOf({d}), stream);
    EXPECT_EQ(jobs.log->joined(), "begin page page end");
    EXPECT_EQ(jobs.log->injected, "");
}

}  // namespace
}  // namespace TulnOrvo::test
