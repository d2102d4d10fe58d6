// The interpreter instance: the SDK's handle on one interpreter context, the
// process-wide registry of contexts, the job framework every job kind uses
// (job states, owning thread, progress monitor, PostScript snippets, error
// translation, end of job), the record the SDK keeps in interpreter memory
// for the running job, and the host hooks of every context it makes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "distilltext.h"
#include "domform.h"
#include "kpltempstore.h"
#include "pdfmetadatastorage.h"
#include "kplcolormanager.h"
#include "kplcache.h"
#include "kplfs.h"
#include "pdfobjectaccessor.h"
#include "pdfobjects.h"
#include "kplsession.h"
#include "kplvector.h"
#include "orvojob.h"
#include "progressmonitor.h"
#include "tulnpage.h"
#include "tulnpdfjob.h"
#include "tulninstance.h"
#include "uniondevice.h"
#include "vmcontext.h"

struct VmContext;
struct PdfFile;

namespace KPL {
class IDOMSecurityInfo;
class IDOMICCProfile;
}

namespace KPL {

class CTulnInstance : public ITulnInstance {
public:
    enum EJobState : int32_t {
        eIdle = 0,
        eRender = 1,
        ePDFInput = 2,
        eDistill = 3,
        eDecompress = 4,
        ePSOutput = 5,
        ePDFOutput = 6,
        ePDFToDOM = 7,
    };

    // A new instance with its own context, bound to the session (error 16 for none).
    static shared_ptr<CTulnInstance> create(const shared_ptr<ISession>& session);

    CTulnInstance();
    ~CTulnInstance() override;

    // ITulnInstance
    void setTrueTypeNotDef(bool flag) override;
    void setCompressTemporaryRasters(bool flag) override { m_compressTemporaryRasters = flag; }
    void beginDecompressionJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) override;
    KPLSysString addDecompressionStream(const shared_ptr<IInputStream>& stream) override;
    shared_ptr<IKPLTempStoreObject> decompress(const CKPLVector<KPLSysString, 1>& names,
                                               const CKPLVector<KPLSysString, 1>& parameters,
                                               const shared_ptr<IInputStream>& input, int64_t expectedLength) override;
    void getJPXColorInfo(const shared_ptr<IInputStream>& input, const CKPLVector<KPLSysString, 1>& names,
                         const CKPLVector<KPLSysString, 1>& parameters, shared_ptr<IDOMColorSpace>& colorSpace,
                         int32_t& bitsPerComponent, int32_t softMaskMode,
                         const shared_ptr<IOutputStream>& softMaskOutput) override;
    void endJob() override;
    uint32_t getErrorCode() const override { return m_errorCode; }

    // The render job (tulnrender.cpp).
    void beginRenderJob() override;
    void renderPageToBuffer(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                            const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>& colorSpace,
                            void* buffer, uint32_t stride, uint32_t pixelStride, bool reverseComponents, uint32_t width,
                            uint32_t height, bool preserveBlackText, bool preserveBlackGraphics, bool usingOutputIntent,
                            const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                            int32_t optionalContentEvent) override;
    void renderPageToImage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                           const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                           const shared_ptr<IDOMColorSpace>& colorSpace, uint32_t resolution,
                           uint32_t bitsPerComponent, bool alpha, bool preserveBlackText, bool preserveBlackGraphics,
                           bool usingOutputIntent, const CKPLVector<KPLSysString>& retainedSpots,
                           const CKPLVector<KPLSysString>& droppedSpots,
                           const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                           int32_t optionalContentEvent) override;
    void renderAntiAliasedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                               const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                               uint32_t resolution, uint8_t superSample, bool preserveBlackText,
                               bool preserveBlackGraphics) override;
    void renderSeparatedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                             const shared_ptr<IDOMFixedPage>& page, CKPLVector<shared_ptr<IDOMImage>>& result,
                             const shared_ptr<IDOMColorSpace>& processColorSpace, uint8_t antiAliasFactor,
                             bool alphaPlane, bool alphaAsSpot, uint32_t width, uint32_t height, uint32_t resolution,
                             uint32_t bitsPerComponent, bool preserveBlackText, bool preserveBlackGraphics,
                             bool usingOutputIntent, const CKPLVector<KPLSysString>& retainedSpots,
                             const CKPLVector<KPLSysString>& droppedSpots,
                             const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                             int32_t optionalContentEvent, const CKPLVector<KPLSysString>& processColorNames,
                             uint64_t bandSize) override;
    void renderSeparatedPageToFrameBuffers(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                           const shared_ptr<IDOMFixedPage>& page,
                                           const CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo>& frameBuffers,
                                           const shared_ptr<IDOMColorSpace>& processColorSpace,
                                           uint32_t bitsPerComponent, bool byteSwap, uint8_t antiAliasFactor,
                                           uint32_t width, uint32_t height, bool preserveBlackText,
                                           bool preserveBlackGraphics, bool usingOutputIntent,
                                           const CKPLVector<KPLSysString>& retainedSpots,
                                           const CKPLVector<KPLSysString>& droppedSpots,
                                           const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                           int32_t optionalContentEvent,
                                           const CKPLVector<KPLSysString>& processColorNames, bool alphaAsSpot,
                                           uint64_t bandSize) override;
    void renderSeparatedPageToSize(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                   const shared_ptr<IDOMFixedPage>& page, CKPLVector<shared_ptr<IDOMImage>>& result,
                                   const shared_ptr<IDOMColorSpace>& processColorSpace, bool alphaAsSpot,
                                   uint32_t width, uint32_t height, uint32_t bitsPerComponent, bool preserveBlackText,
                                   bool preserveBlackGraphics, bool usingOutputIntent,
                                   const CKPLVector<KPLSysString>& retainedSpots,
                                   const CKPLVector<KPLSysString>& droppedSpots,
                                   const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                   int32_t optionalContentEvent, const CKPLVector<KPLSysString>& processColorNames,
                                   uint64_t bandSize) override;
    void renderSeparatedPageToImage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                    const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                    const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t resolution,
                                    uint32_t bitsPerComponent, bool alphaPlane, bool preserveBlackText,
                                    bool preserveBlackGraphics, bool usingOutputIntent,
                                    const CKPLVector<KPLSysString>& retainedSpots,
                                    const CKPLVector<KPLSysString>& droppedSpots,
                                    const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                    int32_t optionalContentEvent) override;
    void renderScreenedPageToBuffers(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                     const shared_ptr<IDOMFixedPage>& page,
                                     const shared_ptr<IDOMColorSpace>& processColorSpace,
                                     const CKPLVector<uint8_t*>& buffers, const CKPLVector<int32_t>& strides,
                                     uint32_t width, uint32_t height,
                                     const TulnOrvo::ITulnRenderer::IHalftone* halftone, bool colorManaged,
                                     bool preserveBlackText, bool preserveBlackGraphics, bool usingOutputIntent,
                                     const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                     int32_t optionalContentEvent) override;
    void renderScreenedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                            const shared_ptr<IDOMFixedPage>& page, CKPLVector<shared_ptr<IDOMImage>>& result,
                            const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t resolution,
                            const TulnOrvo::ITulnRenderer::IHalftone* halftone, bool colorManaged,
                            bool preserveBlackText, bool preserveBlackGraphics, bool usingOutputIntent,
                            const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                            int32_t optionalContentEvent) override;
    // The PostScript that installs the screen for a space of that many
    // components: error 16 without a screen, 99 naming what does not fit.
    static std::string halftoneSetup(const TulnOrvo::ITulnRenderer::IHalftone* halftone, uint32_t components);
    // A profile's hash file name ("%llx.icc") and its data stream: error 2
    // when it cannot be hashed, 2500 without a stream.
    void getProfileStreamAndName(const shared_ptr<IDOMICCProfile>& profile, shared_ptr<IInputStream>& stream,
                                 KPLSysString& name);
    // The same for the profile the colour manager converts the space with
    // (2500 for a space it has none for).
    void getProfileStreamAndNameForSpace(const shared_ptr<IDOMColorSpace>& space, shared_ptr<IInputStream>& stream,
                                         KPLSysString& name);
    uint32_t getPageCounter() const { return m_pageCounter; }
    bool getWrapRenderedImages() const { return m_wrapRenderedImages; }
    // The Gray, RGB, CMYK and XYZ profile names of the render job.
    const KPLSysString& getProcessProfileName(int index) const { return m_processProfiles[index & 3].name; }
    // The page set-up text the last render sent (or was about to send when it failed).
    const std::string& getLastPageSetup() const { return m_lastPageSetup; }
    // The PostScript texts beginRenderJob sent, in order.
    const std::string& getRenderJobSetup() const { return m_renderJobSetup; }

    // The job framework.
    void init(const shared_ptr<ISession>& session);
    // Starts (or, after a job, reboots) the context for the job about to begin.
    void startTuln(const char* fontDevice, const char* resourceDevice);
    void setProgressMonitor(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor);
    // Runs a PostScript fragment to its end; error 16 for null.
    void sendPostScript(const char* text);
    void checkForErrors(bool atEndOfJob);
    // The "%kpl%" file system; error 2 when there is none.
    CKPLFS* getKPLFS();
    // Pushes a host object holding a new reference to the object; error 2
    // outside a job, 6 when it cannot be made.
    void pushHostObject(const shared_ptr<IRCObject>& object);
    void createOrvoPrivate();
    // The messages and error state of the next snippet start empty.
    void clearMessages() { m_messageLog.clear(); }
    void freeOrvoPrivate();
    void freeDomPage();

    // The PDF input job (tulnpdfjob.cpp).
    struct PdfInputSettings {
        shared_ptr<IRAInputStream> stream;
        uint64_t sourceId = 0;
        std::string password;  // UTF-8
        shared_ptr<IRAInputStream> certificate;
        shared_ptr<IRCObject> base35Fonts;  // the input's base-35 font table, or null
        bool blockFontFallback = false;
        bool remapIdentityType11 = true;
        int32_t defaultRenderingIntent = 1;
        std::string fontFolder;  // the folder of the installed fonts' map, or empty
    };
    // Opens the PDF and answers its page count: 2300 for a file that is not a
    // PDF, 2301 for an encrypted one without a valid password or key.
    int32_t beginPDFInputJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor, const PdfInputSettings& settings);
    void beginPDFOutputJob(const PDFOutputJobOptions& options, const shared_ptr<IOutputStream>& output) override;
    void distillPage(const shared_ptr<IDOMFixedPage>& page) override;
    void prepareDocumentMetadata(const shared_ptr<CPDFMetadataStorage>& objects) override;
    void writeDocumentObjects(const shared_ptr<CPDFMetadataStorage>& objects, bool incrementalUpdate,
                              int32_t formFontLanguage) override;
    // The distill job (tulndistjob.cpp).
    void distillPostScript(const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output,
                           const DistillJobOptions& options) override;
    void writeDistillerStubs(const shared_ptr<TulnOrvo::CDistillerFontMap>& fontMap, std::string_view fontDevice,
                             std::string_view resourceDevice) override;
    // Ends the distill job: the interpreter's input ends, the PDF written so
    // far is copied to the job's output, and the instance is idle again;
    // with check the job's last errors raise before it is.
    void endDistillJob(bool check);
    void beginPSOutputJob(const PSOutputJobOptions& options, const shared_ptr<IOutputStream>& output) override;
    void translatePage(const shared_ptr<IDOMFixedPage>& page) override;
    void countImageUse(const shared_ptr<IDOMImageBrush>& brush) override;
    bool isPDFResourceLimitExceeded() const override;
    void deleteFont(std::string_view name, std::string_view fontDirectory, std::string_view cidFontDirectory) override;
    // Font-map fonts (fontmapfonts.cpp). Every font of the font map in the
    // folder ("FontMap" in it) becomes a font resource of the "%vdxfont%"
    // device; error 2 without that device.
    void installFontMapFonts(std::string_view fontFolder);
    // Binds the font file under the hexadecimal of the name and, under the
    // name, the program that defines the font from it (face -1: not a
    // collection; pfb: a PFB Type 1 file); error 2 when a binding is refused.
    void defineFontFileResource(CKPLFS& fs, std::string_view name, std::string_view path, int32_t face, bool pfb);
    // The text of that program.
    static std::string fontFileResourceText(std::string_view name, int32_t face, bool pfb);
    void beginPDFToDOMJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) override;
    shared_ptr<IDOMFontOpenType> findBase35Font(std::string_view name) override;
    bool standsForBase35Name(std::string_view name, std::string_view fontName);
    shared_ptr<IDOMFontOpenType> getCJKFallbackFont() override;
    // Form-field fonts (formfonts.cpp). Before the PDF output job writes its
    // forms: a composite font in the form's default resources for every
    // East Asian script of the field values (language numbers 0 Japan1, 1
    // GB1, 2 CNS1, 3 Korea1), and the Unicode CMaps loaded when the form has
    // composite fonts.
    void prepareForFormFonts(CPDFMetadataStorage* storage, int32_t preferredLanguage);
    void ensureFontsExistForAllCJKCharactersInForms(CPDFMetadataStorage* storage,
                                                    const shared_ptr<TulnOrvo::IPDFDictionary>& acroForm,
                                                    const shared_ptr<TulnOrvo::IPDFDictionary>& fonts,
                                                    int32_t preferredLanguage);
    // Adds the scripts of the fields' values (and their kids') to the set;
    // error 19 for a value that is not valid text.
    static void scanFormFieldsForUsedScripts(CPDFMetadataStorage* storage,
                                             const shared_ptr<TulnOrvo::IPDFArray>& fields, std::set<uint32_t>& scripts);
    // The ordering form text takes in this job ("" before the fonts were prepared).
    const std::string& getFormTextOrdering() const { return m_formTextOrdering; }
    // Runs page index (0-based) into the "domdv" device: the page it made.
    shared_ptr<IDOMFixedPage> getPage(uint32_t index);
    // The appearance forms of the page's annotations, one per appearance
    // stream in tree order (the page run in annotation mode); none, and no
    // run, when the page's Annots is absent or empty. The run's errors pass on.
    CKPLVector<shared_ptr<IDOMForm>, 1> getAnnotationForms(uint32_t index);
    // Rotation, boxes (absent ones (0, 0, -1, -1)) and user unit of page index.
    void getPageBoxes(uint32_t index, TulnOrvo::PageBoxes& boxes);
    // The page object's number and generation; false for a direct page object.
    bool getPageReference(uint32_t index, uint32_t& objectNumber, uint32_t& generation);
    // Whether the last open failed on the security handler.
    bool pdfDecryptionFailed() const;
    // How the open file is encrypted, from the reader's decryption state:
    // null for a file that is not. Error 2 outside the PDF input job (or
    // when no record can be made), 99 without the job's records.
    shared_ptr<IDOMSecurityInfo> getSecurityInfo();
    // Queries of the open PDF (the PDF input job), through the object accessor
    // made when the file opened: error 2 outside the job or without the
    // accessor, 16 for a null argument. Conversions take their two flags as
    // the accessor's readObject does (decoded streams, direct Flate).
    TulnOrvo::IPdfObjectAccessor& pdfAccessor();
    // The trailer's Root and the trailer, converted once per job; null when
    // not a dictionary.
    shared_ptr<TulnOrvo::IPDFDictionary> getCatalog();
    shared_ptr<TulnOrvo::IPDFDictionary> getTrailer();
    // Whether the referenced object is a dictionary of Type Page.
    bool isPageReference(const shared_ptr<TulnOrvo::IPDFReference>& reference);
    // The page with its inherited attributes; 2 when the reference is no page of the file.
    shared_ptr<TulnOrvo::IPDFDictionary> getPageDictionary(const shared_ptr<TulnOrvo::IPDFReference>& reference);
    // The object, converted one level deep; null when it is not there.
    shared_ptr<TulnOrvo::IPDFObject> getObject(uint32_t number, uint32_t generation, bool decodeStreams);
    // A reference resolved (resolveReference, flag false); anything else as it is; null is 2.
    shared_ptr<TulnOrvo::IPDFObject> resolveIfReference(const shared_ptr<TulnOrvo::IPDFObject>& object);
    shared_ptr<TulnOrvo::IPDFObject> resolveReference(const shared_ptr<TulnOrvo::IPDFReference>& reference,
                                                      bool directFlate);
    // Dictionaries (a stream's own) through the instance's cache.
    shared_ptr<TulnOrvo::IPDFDictionary> getDictionary(const shared_ptr<TulnOrvo::IPDFReference>& reference);
    // The value at the end of a path of keys (a null-terminated list) from the
    // referenced object; null where the walk meets no dictionary or no value.
    shared_ptr<TulnOrvo::IPDFObject> getObjectByPath(const shared_ptr<TulnOrvo::IPDFReference>& reference,
                                                     const char* const* keys);
    void getXRefLocation(int64_t& offset, bool& isStream);
    uint32_t getXRefSize();
    shared_ptr<IDOMMetadata> getFileInformation();
    shared_ptr<IInputStream> getMetadataStream();
    float getPDFVersion();
    // The fonts of the pages' resources as the accessor scans them; with
    // domFonts every record also gets the DOM font the interpreter-to-DOM
    // device makes for it (Type 3 fonts without resources of their own by
    // the first page that uses them, the others in one run). 99 with a text
    // when the scan's lists disagree, 2 for a run's answer of the wrong kind.
    CKPLVector<TulnOrvo::CPdfFontInfo, 1> getFonts(bool domFonts, TulnOrvo::IProgressMonitor* monitor);
    // "OrvoDOMGetFonts" over the fonts (keys "0", "1", ...) and the page number
    // (0 for the document's resources): the array it leaves; empty for no fonts.
    TulnOrvo::CTulnPtr<TulnOrvo::object> runOrvoDOMGetFonts(const CKPLVector<TulnOrvo::CTulnPtr<TulnOrvo::object>, 1>& fonts,
                                                           uint32_t page);
    // The end offsets of the file's revisions, oldest first, from an idle
    // instance that stays idle (its next job restarts the interpreter).
    void getIncrementalOffsets(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                               const shared_ptr<IRAInputStream>& stream, CKPLVector<uint64_t, 1>& offsets);

    int32_t getJobState() const { return m_jobState; }
    VmContext* getInterpreterContext() const { return m_context; }
    bool getCompressTemporaryRasters() const { return m_compressTemporaryRasters; }
    // The password of the PDF input job: kept out of every error text.
    void setPdfPassword(std::string_view password) { m_pdfPassword.assign(password.data(), password.size()); }
    // The message log as errors would report it (passwords scrubbed).
    std::string getMessageLog() const { return scrub(m_messageLog); }

    // Host hooks (public for the tests of their tables).
    // The raster memory in bytes for a reservation of that many bytes.
    static int64_t rasterMemorySize(int64_t reservedBytes);
    // The address range reserved for a context's memory.
    static int64_t reserveSize();
    // The code of an error name (2..11), 1 for any other name.
    static uint32_t errorCodeForName(std::string_view name);

private:
    friend struct TulnHooks;

    void registerDomDevices();
    void registerQQ();
    void resetDictionaryCache(bool fromEnvironment);

public:
    CKPLCache<shared_ptr<TulnOrvo::IPDFDictionary>>& dictionaryCache() { return m_dictionaryCache; }

private:
    int32_t pdfPageCount() const { return m_pdfPageCount; }
    void requirePdfPage(uint32_t index) const;
    VmValue pageDict(uint32_t index, ::PdfFile** file);
    shared_ptr<IDOMFixedPage> runPage(uint32_t index, bool annotations);
    void beginJob(EJobState state, const shared_ptr<TulnOrvo::IProgressMonitor>& monitor, const char* function);
    void onMessage(const char* text, int32_t length);
    void requireJob(EJobState state) const;
    // The render steps every render shares.
    void bindProcessProfiles(const char* function);
    std::string buildDeviceLinkSetup(const char* function);
    static const char* pageGroupSpaceIsTarget(const shared_ptr<IDOMFixedPage>& page,
                                              const shared_ptr<IDOMColorSpace>& space);
    void beginRender(const char* function, const shared_ptr<TulnOrvo::IProgressMonitor>& monitor);
    void sendPageSetup(std::string text, size_t limit);
    void paintPage(const shared_ptr<IDOMFixedPage>& page, bool clearOptionalContentOnError);
    void setSpotNames(const std::vector<std::string>* names);
    struct SeparationRequest;
    struct ScreenRequest;
    void renderScreens(const ScreenRequest& request, CKPLVector<shared_ptr<IDOMImage>>* result);
    void renderSeparations(const SeparationRequest& request, CKPLVector<shared_ptr<IDOMImage>>* result);
    // The separations at the resolution recombined, the alpha plane asked
    // as a plane or as the alpha spot.
    void renderRecombined(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                          const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                          const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t resolution,
                          uint32_t bitsPerComponent, bool alphaPlane, bool alphaAsSpot, bool preserveBlackText,
                          bool preserveBlackGraphics, bool usingOutputIntent,
                          const CKPLVector<KPLSysString>& retainedSpots, const CKPLVector<KPLSysString>& droppedSpots,
                          const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                          int32_t optionalContentEvent);
    std::string scrub(std::string text) const;
    void sendDistRequest(const char* name);

    shared_ptr<ISession> m_session;
    shared_ptr<TulnOrvo::IProgressMonitor> m_progressMonitor;
    shared_ptr<TulnOrvo::IAbort> m_abort;  // what the poll hook asks
    IKPLClassFactory* m_classFactory = nullptr;
    shared_ptr<IColorManager> m_colorManager;
    VmContext* m_context = nullptr;
    bool m_needsReboot = false;
    int32_t m_jobState = eIdle;
    uint32_t m_errorCode = 0;
    bool m_expectErrorName = false;
    bool m_snippetError = false;  // an error was reported since the last snippet began
    bool m_endingInput = false;   // endJob ended the input itself
    std::string m_messageLog;
    std::string m_pdfPassword;
    uint32_t m_pageCounter = 0;
    bool m_compressTemporaryRasters = true;
    bool m_wrapRenderedImages = true;
    struct ProfileFile {
        KPLSysString name;
        shared_ptr<IInputStream> stream;
    };
    ProfileFile m_processProfiles[4];  // Gray, RGB, CMYK, XYZ
    std::vector<KPLSysString> m_linkSources, m_linkDestinations, m_linkNames;
    std::vector<shared_ptr<IInputStream>> m_linkStreams;
    // The retained spots of the last separated render, as the adapter reads them.
    std::vector<std::string> m_spotNames;
    std::vector<const char*> m_spotNamePointers;
    std::string m_lastPageSetup;
    std::string m_renderJobSetup;
    bool m_endPageSet = false;
    uint32_t m_decompressionStreamCounter = 0;
    std::vector<IODevice> m_ioDevices;
    // A distill job's font and resource folders, and the union entries over them.
    std::string m_fontDirectories, m_resourceDirectories;
    UnionDeviceParams m_fontUnion{}, m_resourceUnion{};
    HostFs m_kplHooks{};
    HostFs m_vdxFontHooks{};
    int32_t m_pdfResourceLimit = 0;
    // Dictionaries the PDF input job resolved, keyed generation << 32 | object number.
    CKPLCache<shared_ptr<TulnOrvo::IPDFDictionary>> m_dictionaryCache;
    // The PDF input job's object accessor (its handles belong to the context:
    // dropped when the job ends), and the catalog and trailer it converted.
    shared_ptr<TulnOrvo::IPdfObjectAccessor> m_accessor;
    shared_ptr<TulnOrvo::IPDFDictionary> m_catalog, m_trailer;
    std::string m_formTextOrdering;
    int32_t m_pdfPageCount = 0;
    std::vector<int32_t> m_pageObjects;  // object numbers of the pages, -1 a direct one
    bool m_pageObjectsEnded = false;
    // The PDF output job's document object table, held until endJob.
    shared_ptr<CPDFMetadataStorage> m_documentObjects;
    // The distill job's output, the temporary file the distiller writes and whether comments are captured.
    shared_ptr<IOutputStream> m_distillOutput;
    shared_ptr<IKPLTempStoreObject> m_distillTemp;
    bool m_distillComments = false;
};

}  // namespace KPL
