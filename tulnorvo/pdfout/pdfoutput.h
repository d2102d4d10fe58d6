// The PDF output: the option record with its presets and setters, and the
// writer that paints every page of an assembly into an interpreter job whose
// output device writes the file. The writer writes no file syntax itself.
//
// The writer reaches its job through one seam (CPDFOutputJobFactory), so that
// the whole life cycle can be driven against a recording double.
//
// Threads: every option setter holds the output's recursive option lock and
// every writer operation holds the writer's recursive lock.
// Errors: place "tulnorvo\\pdfout\\pdfoutput"; 110 a bad option, value or
// combination, 100 an unsupported version code or feature, 16 a null
// argument, 2 a call out of order, 15 an abort, 19 a password that is not
// valid Unicode, 114 a source whose permissions forbid the writing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "colourconverter.h"
#include "customtransform.h"
#include "fontprocessor.h"
#include "imagedownsampler.h"
#include "kpllock.h"
#include "linkscanner.h"
#include "markedcontentscanner.h"
#include "optionalcontentfixer.h"
#include "renderertransform.h"
#include "transformchain.h"
#include "kplxmp.h"
#include "kplstring.h"
#include "kplvector.h"
#include "metadatapacker.h"
#include "pdfmetadatastorage.h"
#include "pdfoutputtext.h"
#include "tulndocmetadata.h"
#include "tulnio.h"
#include "tulnsource.h"

namespace TulnOrvo {

// PDF version codes.
enum : int32_t {
    kPDF13 = 0x13,
    kPDF14 = 0x14,
    kPDF15 = 0x15,
    kPDF16 = 0x16,
    kPDF17 = 0x17,
    kPDF20 = 0x20,
    kPDFA1b = 0x04116214,
    kPDFA2b = 0x04126217,
    kPDFA3b = 0x04136217,
    kPDFA2u = 0x04127517,
    kPDFUA = 0x04125517,
    kPDFX1a = 0x05816114,
    kPDFX4 = 0x05840016,
};

// Image compression codes and downsampling method codes.
enum : uint32_t { kCompressAuto = 0, kCompressFlate = 1, kCompressDCT = 2, kCompressLZW = 3, kCompressRLE = 4, kCompressCCITT = 5 };
enum : uint32_t { kDownsampleSubsample = 0, kDownsampleAverage = 1, kDownsampleBicubic = 2 };

struct CPDFDownsampling {
    float resolution = 0;
    float threshold = 0;
    uint32_t method = kDownsampleBicubic;
};

// Every setting of one PDF write, in declaration order. The values here are
// the constructor's; creation applies "Preserve" on top.
struct CPDFOutputOptions {
    uint32_t allowedPermissions = 0;
    int32_t version = kPDF17;
    KPL::KPLSysString producer;
    int32_t keyLength = 0;
    uint32_t permissions = 0;
    KPL::KPLSysString ownerPassword;
    KPL::KPLSysString userPassword;
    IPDFOutput::Recipients recipients;
    bool encryptMetadata = true;
    bool forceEmitPageGroup = true;
    IPDFOutput::OutputIntents outputIntents;
    bool noOutputIntents = false;
    KPL::shared_ptr<KPL::IDOMColorSpace> targetColorSpace;
    bool convertAllColors = false;
    bool convertGray = true;
    uint32_t renderResolution = 300;
    CPDFDownsampling colorDownsampling, grayDownsampling, monoDownsampling;
    bool downsampleMaskedImages = true;
    bool useMaskResolution = true;
    bool dilateMaskedImages = true;
    uint32_t colorImageCompression = kCompressAuto;
    uint32_t grayImageCompression = kCompressAuto;
    uint32_t monoImageCompression = kCompressCCITT;
    uint32_t renderedImageCompression = kCompressFlate;
    bool reencodeImages = false;
    uint8_t jpegQuality = 5;
    bool jpegChromaSubsampling = false;
    bool compressPages = true;
    bool compressObjects = true;
    bool autoRotatePages = false;
    bool subsetFonts = true;
    bool embedFonts = false;
    bool embedBase14Fonts = false;
    bool allowRestrictedFonts = false;
    bool embedIdentityCIDFonts = true;
    IPDFOutput::FontNames alwaysEmbed;
    IPDFOutput::FontNames neverEmbed;
    bool blockNotdefGlyphs = false;
    bool emit30CmapSubtable = true;
    uint32_t maxAccumulatedPages = 30;
    bool incrementalOutput = false;
    bool linearize = false;
    uint32_t cjkFormLanguage = 0;  // 0 Japan1, 1 GB1, 2 CNS1, 3 Korea1
    uint32_t deviceNErrorHandling = 0;
    uint32_t optionalContentErrorHandling = 0;
    uint32_t extendedGraphicsStateErrorHandling = 0;
    uint32_t nonUTF8InkNameFallbackEncoding = 0;
    bool enableTrueTypeNotdef = true;
    bool retainEmbeddedFiles = true;
    uint32_t alternateImageErrorHandling = 0;
    bool unicodeRequired = false;
    bool retainClippedContent = true;
    bool allowOptionalContentUpdateDuringWrite = false;
    bool forceMediaBoxOriginZero = false;
    uint32_t overrideICCMajor = 0;
    uint32_t overrideICCMinor = 0;
    uint32_t ttfInvalidHints = 0;  // 0 allow, 1 error, 2 strip, 3 strip all
    bool validateXMP = true;
    bool ignoreXMP = false;
};

// The font-name list of "alwaysembed" and "neverembed": ';' ends a name
// (even an empty one), '\' takes the next character literally, and a last
// name is kept only when it is not empty.
IPDFOutput::FontNames parseFontNameList(std::string_view text);

// The job a writer paints into: the operations of the interpreter's PDF
// output job, in calling order.
class IPDFOutputJob {
public:
    virtual ~IPDFOutputJob() = default;
    virtual void beginPDFOutputJob(const KPL::PDFOutputJobOptions& options,
                                   const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;
    // The catalog table the job's device writes the document objects from.
    virtual void prepareDocumentMetadata(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& catalog) = 0;
    virtual void distillPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) = 0;
    virtual void writeDocumentObjects(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& catalog, bool incremental,
                                      int32_t cjkFormLanguage) = 0;
    virtual void endJob() = 0;
    // Whether the job can end an incremental update of the source file
    // (its cross-reference section and trailer); the writer writes a whole
    // new file through a job that cannot.
    virtual bool writesIncrementalUpdates() const { return true; }
};

// Makes the job of one writer; null is error 2. The factory is the
// interpreter instance's job where the instance has one (pdfoutputjob.cpp);
// without a factory a writer cannot start (error 100).
using CPDFOutputJobFactory = std::function<std::unique_ptr<IPDFOutputJob>(const KPL::shared_ptr<ITulnOrvo>&)>;
// Replaces the factory of writers opened later and answers the one it replaced.
CPDFOutputJobFactory setPDFOutputJobFactory(CPDFOutputJobFactory factory);
// The job over an interpreter instance of the root (pdfoutputjob.cpp).
std::unique_ptr<IPDFOutputJob> makeInterpreterPDFOutputJob(const KPL::shared_ptr<ITulnOrvo>& root);
// Enters every object the source's trailer Size counts into the storage's
// table of base-file objects, so that the update refers to them by number.
void fillBaseFileObjects(KPL::CPDFMetadataStorage& storage, ISource& base);

// The rule the PDF and PostScript outputs share for the renderer's callback:
// a node is rendered when it paints with a radial gradient of more than 100
// stops, or a reflected or repeated one whose equivalent shading takes 100
// exponential pieces or more.
bool radialGradientNeedsRendering(ITulnOrvo* root, const KPL::shared_ptr<KPL::IDOMNode>& node);

class CPDFOutputWriter;

// Lowercase hexadecimal, two digits a byte, high nibble first.
KPL::KPLSysString toHexString(std::string_view bytes);

class CPDFOutput : public IPDFOutput {
public:
    // Error 16 unless the root is the SDK's root object.
    static KPL::shared_ptr<CPDFOutput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    void setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor);
    // A copy taken under the option lock.
    CPDFOutputOptions snapshot();

    void setPreset(std::string_view name) override;
    void setParameter(std::string_view key, std::string_view value) override;
    void setAllowedPermissions(uint32_t allowed) override;
    void writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                       const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    KPL::shared_ptr<IOutputWriter> openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                              const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    using IOutput::openWriterToFile;
    using IOutput::writeAssemblyToFile;

    void setVersion(int32_t code) override;
    void setProducer(std::string_view producer) override;
    void setIncrementalOutput(bool flag) override;
    void setLinearize(bool flag) override;
    void setEncryption(int32_t keyLength, uint32_t permissions, bool encryptMetadata, std::string_view ownerPassword,
                       std::string_view userPassword) override;
    void setPublicKeyEncryption(int32_t keyLength, const Recipients& recipients, bool encryptMetadata) override;
    void setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) override;
    void setTargetProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) override;
    void setOutputIntent(const KPL::shared_ptr<IOutputIntent>& intent) override;
    void setOutputIntents(const OutputIntents& intents) override;
    void setConvertAllColors(bool flag) override;
    void setConvertGray(bool flag) override;
    void setColorImageDownsampling(float resolution, float threshold, uint32_t method) override;
    void setGrayImageDownsampling(float resolution, float threshold, uint32_t method) override;
    void setMonoImageDownsampling(float resolution, float threshold, uint32_t method) override;
    void setDownsampleMaskedImages(bool flag) override;
    void setUseMaskResolutionForMaskedImages(bool flag) override;
    void setRenderResolution(uint32_t dpi) override;
    void setColorImageCompression(uint32_t code) override;
    void setGrayImageCompression(uint32_t code) override;
    void setMonoImageCompression(uint32_t code) override;
    void setRenderedImageCompression(uint32_t code) override;
    void setJPEGQuality(uint8_t level) override;
    void setJPEGChromaSubsampling(bool flag) override;
    void setReencodeImages(bool flag) override;
    void setCompressPages(bool flag) override;
    void setCompressObjects(bool flag) override;
    void setAutoRotatePages(bool flag) override;
    void setSubsetFonts(bool flag) override;
    void setEmbedFonts(bool flag) override;
    void setEmbedBase14Fonts(bool flag) override;
    void setAlwaysEmbed(const FontNames& names) override;
    void setNeverEmbed(const FontNames& names) override;
    void setAllowRestrictedFonts(bool flag) override;
    void setEmbedIdentityCIDFonts(bool flag) override;
    void setEnableTrueTypeNotdef(bool flag) override;
    void setBlockNotdefGlyphs(bool flag) override;
    void setEmit30CmapSubtableForSymbolicTrueTypeFonts(bool flag) override;
    void setForceEmitPageGroup(bool flag) override;
    void setForceMediaBoxOriginZero(bool flag) override;
    void setOverrideMaximumICCVersion(uint32_t major, uint32_t minor) override;
    void setDeviceNErrorHandling(uint32_t mask) override;
    void setOptionalContentErrorHandling(uint32_t mask) override;
    void setExtendedGraphicsStateErrorHandling(uint32_t mask) override;
    void setAlternateImageErrorHandling(uint32_t mask) override;
    void setNonUTF8InkNameFallbackEncoding(uint32_t code) override;
    void setPreferredCJKFormLanguage(uint32_t language) override;
    void setRetainEmbeddedFiles(bool flag) override;
    void setRetainClippedContent(bool flag) override;
    void setAllowOptionalContentUpdateDuringWrite(bool flag) override;
    void setIgnoreXMP(bool flag) override;
    void setValidateXMP(bool flag) override;
    void setDilateMaskedImages(bool flag) override;

protected:
    KPL::IKPLClassFactory* getStreamContext() const override;

private:
    static int32_t findVersionByName(std::string_view name);
    void applyPreserve();
    void setParameterLocked(const KPL::KPLSysString& key, std::string_view value);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::shared_ptr<IProgressTick> m_tick;
    KPL::shared_ptr<IAbort> m_abort;
    KPL::CKPLCriticalSection m_optionLock;
    CPDFOutputOptions m_options;
};

class CPdfStandardColourTransformImplementation;
class CPdfStandardScannerTransformImplementation;
class CPdfStandardAlternateImageTransformImplementation;
class CPdfStandardColourantNameTransformImplementation;
class CPdfStandardType3GlyphNameTransformImplementation;
class CPdfStandardMarkedContentXmpImplementation;
class CPdfStandardEmbeddedFileImplementation;

// A member of the PDF-standard transform set: its implementation, shared by
// the writer (which gives it data between runs) and its custom transform.
template <class T>
struct CPdfStandardMember {
    std::shared_ptr<T> implementation;
    KPL::shared_ptr<ICustomTransform> transform;  // released before the implementation

    void reset() {
        transform.reset();
        implementation.reset();
    }
};

// What a writer derives from a version code.
struct CPDFVersionInfo {
    const char* text;
    int32_t major, minor;
    uint32_t pdfaPart, pdfxPart;
};
// Error 110 for a code outside the writer's table.
CPDFVersionInfo pdfVersionInfo(int32_t code);

class CPDFOutputWriter : public IOutputWriter {
public:
    CPDFOutputWriter();
    ~CPDFOutputWriter() override;

    // Sets the writer up and starts its job (wholeAssembly: made by writeAssembly).
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
              const KPL::shared_ptr<IDocumentAssembly>& assembly, bool wholeAssembly, const CPDFOutputOptions& options,
              const KPL::shared_ptr<KPL::IOutputStream>& stream);

    void beginDocument(const KPL::shared_ptr<IDocument>& document) override;
    void endDocument() override;
    void writePage(const KPL::shared_ptr<IPage>& page) override;
    void finish() override;

    // The record handed to the job (valid after init).
    const KPL::PDFOutputJobOptions& jobRecord() const { return m_record; }
    const CPDFOutputOptions& options() const { return m_options; }
    uint32_t pdfaPart() const { return m_info.pdfaPart; }
    uint32_t pdfxPart() const { return m_info.pdfxPart; }
    const char* versionText() const { return m_info.text; }

    // The intent among the writer's whose subtype the standard written
    // requires ("GTS_PDFA1" for PDF/A-2, PDF/A-3 and PDF/UA, "GTS_PDFX" for
    // PDF/X-4); error 99 for none, for two, or for another standard.
    KPL::shared_ptr<IOutputIntent> findStandardOutputIntent() const;
    // The OutputIntent dictionary of the intent; its profile stream is stored
    // in the store once per distinct profile the writer has seen. 16 for a
    // null argument, 100 for a profile of other than 1, 3 or 4 components,
    // 19 for an Info that is not UTF-8.
    KPL::shared_ptr<IPDFDictionary> makeOutputIntentDict(const KPL::shared_ptr<IOutputIntent>& intent,
                                                         const KPL::shared_ptr<IPDFObjectStore>& store);
    // One dictionary per intent, in order; 16 for no intents or no store.
    KPL::shared_ptr<IPDFArray> makeOutputIntentsArray(const IPDFOutput::OutputIntents& intents,
                                                      const KPL::shared_ptr<IPDFObjectStore>& store);
    // The entries of a category of the document information as pdfmark
    // operands ("<key hex> cvn <value hex> ", "cvn " after a name); strings,
    // names and dates only.
    KPL::KPLSysString serializeDocumentInfo(uint32_t category) const;
    const KPL::shared_ptr<KPL::IDOMMetadata>& documentInfo() const { return m_docInfo; }
    const KPL::shared_ptr<KPL::IXmp>& xmp() const { return m_xmp; }
    // The dictionary of an intent made for the colour space (its ICC
    // equivalent's profile, with the sRGB or CGATS texts for the standard
    // spaces); 16 for a null space or store or an empty subtype, 100 for a
    // space without profile.
    KPL::shared_ptr<IPDFDictionary> makeDefaultOutputIntents(const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                             std::string_view subtype,
                                                             const KPL::shared_ptr<IPDFObjectStore>& store);
    const IPDFOutput::OutputIntents& outputIntents() const { return m_intents; }
    // The content transforms (valid after init) and the highest ICC profile
    // version the colour converter was told the file may hold.
    const KPL::shared_ptr<ITransformChain>& transformChain() const { return m_chain; }
    const KPL::shared_ptr<IColorConverterTransform>& colorConverter() const { return m_converter; }
    const KPL::shared_ptr<IRendererTransform>& renderer() const { return m_renderer; }
    const KPL::shared_ptr<IImageDownsamplerTransform>& downsampler() const { return m_downsampler; }
    const KPL::shared_ptr<IFontProcessorDeferredTransform>& fontProcessor() const { return m_fontProcessor; }
    std::pair<uint8_t, uint8_t> maximumICCVersion() const { return {m_iccMajor, m_iccMinor}; }
    bool noOutputIntents() const { return m_noIntents; }

    // PDF/A and PDF/UA preparation (pdfa.cpp): the document's catalog, form
    // and output intents at the first document (16 no metadata, 2 no store
    // or catalog, 2403 a missing or differing profile); the XMP identification;
    // each page's size (2403) and annotation flags; the catalog table at finish.
    void prepareForPdfA(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata);
    void writePdfAIdentification();
    void prepareForPdfAPage(const KPL::shared_ptr<IPage>& page);
    // PDF/A-2 and 3 with the intents set empty: a page with transparency gets a group in the target space.
    void givePageGroupWithoutIntents(const KPL::shared_ptr<IPage>& page);
    void removeFormFieldActions(const KPL::shared_ptr<IForm>& form);
    // Annotations of a page: kinds the standard keeps, colours that agree
    // with the target, one normal appearance (or the on and off states of a
    // check box), and the drawing of a folded one painted into the page.
    static bool annotationTypeAllowed(int32_t type, bool later);
    bool annotationColoursAllowed(const KPL::shared_ptr<IAnnotation>& annotation);
    bool fixAppearances(const KPL::shared_ptr<IAnnotation>& annotation);
    bool keepNormalAppearanceStates(const KPL::shared_ptr<IAnnotation>& annotation);
    bool makeSingleNormalAppearance(const KPL::shared_ptr<IAnnotation>& annotation);
    bool makeSingleStateAppearance(const KPL::shared_ptr<IAnnotation>& annotation);
    void flattenAnnotation(const KPL::shared_ptr<IAnnotation>& annotation, const KPL::shared_ptr<IPage>& page);
    void finishCatalog();
    void finishPdfA(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table);
    // False for an action outside the allow-list, or whose Next chain holds
    // one, returns to itself or is longer than 1,000 actions.
    bool isActionAllowedForPdfA(const KPL::shared_ptr<IPDFDictionary>& action,
                                const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table) const;
    // Removes external file entries of streams (and EF unless embedded files
    // are retained) through direct containers; 128 past 1,000 levels or for
    // a container that holds itself.
    void stripExternalStreams(const KPL::shared_ptr<IPDFObject>& object,
                              const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table);
    // Configurations renamed when unnamed or clashing, their Orders completed
    // with "Additional Layers", their AS arrays dropped; the bits of
    // optionalcontenterrorhandling make each rule an error (2403, 2404).
    void normaliseOptionalContentConfigurations(const KPL::shared_ptr<IOptionalContent>& content);
    // The members of the PDF-standard transform set the version code calls
    // for, and the notdef processor in front of the chain; 99 "Invalid
    // transform chain" and "Invalid font processor transform" first.
    void buildStandardTransforms(const CPDFOutputOptions& options);
    // Embedded files dropped: their store kept as the associated-files
    // source, "AF" entries naming them removed from the catalog and every
    // structure element (each element once, on a clone of the structure).
    void removeEmbeddedFiles(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata,
                             const KPL::shared_ptr<IPDFObjectStore>& store,
                             const KPL::shared_ptr<IPDFDictionary>& catalog);
    // True when the dictionary lost its "AF" entry; 99 "Invalid object store".
    bool cleanAssociatedFilesEntry(const KPL::shared_ptr<IPDFObjectStore>& store,
                                   const KPL::shared_ptr<IPDFDictionary>& dictionary);
    // Not retained: the page dictionary's "AF" cleaned and the embedded-file
    // member run over the page; 99 "Unexpected Embedded File processor".
    void removePageEmbeddedFiles(const KPL::shared_ptr<IPage>& page);
    const KPL::shared_ptr<IPDFObjectStore>& associatedFilesSource() const { return m_associatedSource; }
    // PDF/A-3b with retained embedded files: the embedded files' store kept
    // as the source, a new target store, and the files the catalog and every
    // structure element name in their "AF" copied into it.
    void keepAssociatedFiles(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata,
                             const KPL::shared_ptr<IPDFObjectStore>& store,
                             const KPL::shared_ptr<IPDFDictionary>& catalog);
    // The files of an "AF" value (resolved through the store) copied into the
    // target store when there is one; 99 "Invalid object store".
    void collectAssociatedFiles(const KPL::shared_ptr<IPDFObjectStore>& store, const KPL::shared_ptr<IPDFObject>& value);
    const KPL::shared_ptr<IPDFObjectStore>& associatedFilesTarget() const { return m_associatedTarget; }
    // The members' per-document inputs: the optional content of the
    // alternate images, the object store of the marked-content XMP; 16 for
    // no document.
    void beginStandardDocument(const KPL::shared_ptr<IDocument>& document);
    // The colourant scanner over a queued page (content and annotations)
    // under PDF/A-2, PDF/A-3, PDF/UA and PDF/X-4; 16 for no page, 2 without
    // the scanner.
    void scanPageForStandard(const KPL::shared_ptr<IPage>& page);
    // Right before a page is painted: the scanner's colourants handed to the
    // colour member, then the alternate images, colour, colourant names and
    // (PDF/X-4) Type 3 glyph names over the content, each on the result of
    // the one before. 2 for no content or a member that replaced the root,
    // 99 "Internal error: One or more NULL transforms encountered".
    void applyStandardTransforms(const KPL::shared_ptr<KPL::IDOMFixedPage>& content);
    const CPdfStandardMember<CPdfStandardColourTransformImplementation>& colourMember() const { return m_colour; }
    const CPdfStandardMember<CPdfStandardScannerTransformImplementation>& scannerMember() const { return m_scanner; }
    // The colour member's DeviceGray replacement, also in the job record.
    const KPL::shared_ptr<KPL::IDOMColorSpace>& grayReplacement() const { return m_grayReplacement; }
    const CPdfStandardMember<CPdfStandardAlternateImageTransformImplementation>& alternateImageMember() const {
        return m_alternateImages;
    }
    const CPdfStandardMember<CPdfStandardColourantNameTransformImplementation>& colourantNameMember() const {
        return m_colourantNames;
    }
    const CPdfStandardMember<CPdfStandardType3GlyphNameTransformImplementation>& type3GlyphNameMember() const {
        return m_type3GlyphNames;
    }
    const CPdfStandardMember<CPdfStandardMarkedContentXmpImplementation>& markedContentXmpMember() const {
        return m_markedContentXmp;
    }
    const CPdfStandardMember<CPdfStandardEmbeddedFileImplementation>& embeddedFileMember() const {
        return m_embeddedFiles;
    }
    // PDF/X preparation (pdfx.cpp).
    void writePdfXInfo();
    void updateXmpForPdfX();
    void prepareForPdfX(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata);
    // Page boxes made consistent (trim inside bleed, crop and media box, no
    // art box beside a trim box) and annotations in the printed area removed.
    void preparePageForPdfX(const KPL::shared_ptr<IPage>& page);
    void cleanCatalogTableForPdfX(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table);
    // Each field dictionary once per call tree, its A and AA removed; 2404
    // for a field that is not a dictionary, 128 past 1,000 levels.
    void cleanFormFieldKids(const KPL::shared_ptr<IPDFArray>& array,
                            const KPL::shared_ptr<KPL::CPDFMetadataStorage>& table,
                            std::set<const IPDFObject*>& cleaned, uint32_t depth);

    // The writer's render test for the renderer transform (the context is
    // the writer): true for a path, glyph run or transparency group with a
    // radial gradient of more than 100 stops, or a reflected or repeated one
    // whose unrolled shading has 100 or more exponential pieces. 16 for a
    // null writer or node.
    static bool radialGradientNeedsRendering(void* writer, const KPL::shared_ptr<KPL::IDOMNode>& node);

    // Incremental update of the assembly's source file (attempted by init
    // for a whole assembly without encryption or linearisation): a single
    // unprotected PDF document, not written as a standard, whose version is
    // not above the output's, with its source file and file information at
    // hand. Then compress objects follows the source file, the source file
    // and one newline are copied to the stream, and the writer is
    // incremental. Anything else leaves a whole new file to be written.
    // Error 2 without an assembly or for a document or assembly not the
    // SDK's, 11 when the newline cannot be written.
    void setUpIncrementalUpdate(CPDFOutputOptions& options);
    // False only in incremental mode for an unedited page of the source
    // being updated (it is in the copied file already); 2 for a page not the SDK's.
    bool pageNeedsWriting(const KPL::shared_ptr<IPage>& page);
    // The catalog of the metadata's store gets the output's version when the
    // document information names a lower one, and loses "Extensions".
    // 16 for no metadata, 2 without document information, store or catalog.
    void raiseCatalogVersion(const KPL::shared_ptr<CDocumentLevelMetadata>& metadata);
    bool isIncremental() const { return m_incremental; }

    // Filter name of an image compression code; 110 for any other code.
    static const char* compressionFilterName(uint32_t code);
    // PDFDocEncoding bytes when every character has one, else UTF-16BE with
    // its byte-order mark; 19 for text that is not valid Unicode.
    static KPL::KPLSysString passwordToPDFText(std::u16string_view password);

private:
    void checkStarted(int line);
    void checkAbort(int line);
    void fillRecord();
    void makeDocumentInfo();
    void setDocumentInfoDefaults();
    void makeXmp();
    void buildTransformChain();
    // Transparency flattened by the chain's renderer, for files that may carry none.
    void renderTransparency();
    void setMaximumICCVersion(uint8_t major, uint8_t minor);
    void flushPages();
    void emitPage(const KPL::shared_ptr<IPage>& page);
    void shutDown();

    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<KPL::ISession> m_session;
    KPL::shared_ptr<KPL::IOutputStream> m_stream;
    KPL::shared_ptr<IDocumentAssembly> m_assembly;
    uint32_t m_pageCounter = 0;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::shared_ptr<IAbort> m_abort;
    KPL::CKPLVector<KPL::shared_ptr<IPage>, 1> m_queue;
    uint32_t m_maxAccumulated = 0;
    bool m_jobObjectsDone = false;
    bool m_documentOpen = false;
    bool m_incremental = false;
    KPL::shared_ptr<ISource> m_incrementalBase;
    CPDFVersionInfo m_info{};
    CPDFOutputOptions m_options;
    KPL::shared_ptr<KPL::IDOMMetadata> m_docInfo;
    KPL::shared_ptr<KPL::IXmp> m_xmp;
    IPDFOutput::OutputIntents m_intents;
    KPL::shared_ptr<IForm> m_form;  // the document's form as the PDF/A preparation left it
    bool m_noIntents = false;
    std::map<uint64_t, KPL::shared_ptr<IPDFFarReference>> m_profileStreams;
    KPL::shared_ptr<ITransformChain> m_chain;
    KPL::shared_ptr<IColorConverterTransform> m_converter;
    KPL::shared_ptr<IRendererTransform> m_renderer;
    KPL::shared_ptr<IImageDownsamplerTransform> m_downsampler;
    KPL::shared_ptr<IOptionalContentFixerTransform> m_fixer;
    KPL::shared_ptr<IFontProcessorDeferredTransform> m_fontProcessor;
    KPL::shared_ptr<ILinkScannerTransform> m_linkScanner;
    // One per job, made by the first document with its structure tree.
    KPL::shared_ptr<IMarkedContentScanner> m_markedContent;
    KPL::shared_ptr<IPDFObjectStore> m_associatedSource;
    KPL::shared_ptr<IPDFObjectStore> m_associatedTarget;
    CPdfStandardMember<CPdfStandardColourTransformImplementation> m_colour;
    CPdfStandardMember<CPdfStandardScannerTransformImplementation> m_scanner;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_grayReplacement;
    CPdfStandardMember<CPdfStandardAlternateImageTransformImplementation> m_alternateImages;
    CPdfStandardMember<CPdfStandardColourantNameTransformImplementation> m_colourantNames;
    CPdfStandardMember<CPdfStandardType3GlyphNameTransformImplementation> m_type3GlyphNames;
    CPdfStandardMember<CPdfStandardMarkedContentXmpImplementation> m_markedContentXmp;
    CPdfStandardMember<CPdfStandardEmbeddedFileImplementation> m_embeddedFiles;
    uint8_t m_iccMajor = 0, m_iccMinor = 0;
    CMetadataPacker m_packer;
    std::unique_ptr<IPDFOutputJob> m_job;
    KPL::PDFOutputJobOptions m_record;
};

}  // namespace TulnOrvo
