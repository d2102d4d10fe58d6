// The PDF source over one PDF input job, running the document and page
// unpackers, and the PDF input.
//
// Threads: the source has two recursive locks: the interpreter lock (the job
// and every call into it) and the cache lock (page count, page-metadata
// cache, document-level metadata). The metadata load holds the cache lock
// while it takes the interpreter lock; no other operation nests them.
// Errors: place "tulnorvo\\pdfin\\pdfin"; see tulnsource.h, tulnpdfin.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base35fonts.h"
#include "fontfinder.h"
#include "fontlibrary.h"
#include "inputcommon.h"
#include "kpllock.h"
#include "metadataunpackers.h"
#include "pdfinteractive.h"
#include "pdfobjectsource.h"
#include "tulndocmetadata.h"
#include "tulnpdfin.h"
#include "tulnpdfjob.h"
#include "tulnsource.h"

namespace TulnOrvo {

// The font of the font library that stands for each of the 35 standard
// fonts, which an input hands its jobs, shared by reference with every source
// opened after the first assignment. Errors: place "tulnorvo\\pdfin\\pdfin".
class CTulnBase35Fonts : public virtual KPL::IBase35FontProvider {
public:
    // The table holds the 35 names when the root's class factory has a font library.
    explicit CTulnBase35Fonts(const KPL::shared_ptr<ITulnOrvo>& root);
    // An empty font name clears the assignment. Errors 16 (empty standard
    // name), 2 (no root or font library), 511 (not a standard name), 115 (a
    // font the root does not know), 99 (a name neither of the font's names).
    virtual void setFont(std::string_view standardName, std::string_view fontName);
    // The assigned font, or empty.
    KPL::KPLSysString getFont(std::string_view standardName) override;
    // Whether the font name is the assigned font or its other name.
    bool isFontFor(std::string_view standardName, std::string_view fontName) override;

    static const char* const kStandardNames[35];

private:
    struct Entry {
        std::string assignedFont;
        std::string alternateName;
    };
    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<KPL::IFontLibrary> m_fontLibrary;
    std::map<std::string, Entry, std::less<>> m_table;
};

// The settings an input copies into each source it makes.
struct CPDFInputSettings {
    std::string fontFolder;
    std::string password;
    KPL::shared_ptr<KPL::IRAInputStream> certificate;
    bool blockFontFallback = false;
    bool remapIdentityType11Fonts = true;
    int32_t defaultRenderingIntent = 1;
    KPL::shared_ptr<CTulnBase35Fonts> base35FontReplacements;
};

class CPDFSource : public ISource {
public:
    CPDFSource();
    ~CPDFSource() override;

    // Error 16 for a null root.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
              const CPDFInputSettings& settings);
    void open(const KPL::shared_ptr<KPL::IInputStream>& stream);
    void open(std::string_view utf8Path);
    // The end offsets of the revisions of a source that is not open, from the
    // start of the stream; empty without a "%PDF-" header.
    void getIncrementalOffsets(const KPL::shared_ptr<KPL::IRAInputStream>& stream,
                               KPL::CKPLVector<uint64_t, 1>& offsets);
    // The "%PDF-" header's offset, -1 when there is none; a header past 0
    // replaces the stream by a sub-file starting there. Error 11 on a failed read.
    int64_t findHeader(KPL::shared_ptr<KPL::IRAInputStream>& stream);

    // The scans, over the job the open began (not restarted for them).
    void scanFonts(const KPL::shared_ptr<IProgressMonitor>& monitor, bool makeType3DOMFonts,
                   KPL::CKPLVector<CPdfFontInfo, 1>& fonts);
    void scanInks(const KPL::shared_ptr<IProgressMonitor>& monitor, uint32_t firstPage, uint32_t endPage,
                  KPL::CKPLVector<CPdfScannedInk, 1>& inks);

    // ISource
    bool isComplete() override { return true; }
    void scanAll() override {}
    bool documentExists(uint32_t documentIndex) override { return documentIndex == 0; }
    bool pageExists(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IRCObject> getPageSourceObject(uint32_t, uint32_t) override { return nullptr; }
    uint64_t getPageId(uint32_t documentIndex, uint32_t pageIndex) override;
    void getPageBoxes(uint32_t documentIndex, uint32_t pageIndex, PageBoxes& boxes) override;
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata(uint32_t documentIndex) override;
    KPL::shared_ptr<KPL::ISession> getSession() override;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> getDocumentSequence() override;
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override;
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override;
    uint64_t getUniqueId() override;
    KPL::shared_ptr<KPL::IInputStream> getInputStream() override;
    uint32_t getInputFlag() override { return 0; }
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>& reference) override;
    KPL::shared_ptr<IPDFObject> getTrailer() override;

    // Whether the next operation begins a fresh job.
    bool isRestartNeeded();

private:
    void startInterpreter();
    void ensureInterpreter();
    // Ends and releases the job (its errors other than a panic are dropped).
    void endJob();
    // Drops the job after an error so the next operation starts a fresh one.
    void dropJob();
    template <class F>
    auto recovering(bool passAbort, F&& work) -> decltype(work());
    void loadDocumentLevelMetadata();
    void fetchPageBoxes(uint32_t pageIndex, PageBoxes& boxes);
    // A page index out of range is the caller's error, not the job's: no restart.
    void requirePage(uint32_t pageIndex, int code);
    KPL::shared_ptr<IPDFInputJob> makeJob();
    // A new object source over the running job, for one unpacking.
    KPL::shared_ptr<IPdfObjectSource> objectSource();
    void createJobTicket(KPL::shared_ptr<KPL::IDOMJobTk>& ticket, KPL::shared_ptr<KPL::IDOMJobTkContent>& content,
                         KPL::shared_ptr<KPL::IKPLNamespace>& framework, KPL::shared_ptr<KPL::IKPLNamespace>& keywords);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    uint64_t m_uniqueId = 0;
    KPL::CKPLCriticalSection m_interpreterLock;
    KPL::shared_ptr<IPDFInputJob> m_job;
    bool m_jobStarted = false;
    KPL::shared_ptr<KPL::IInputStream> m_inputStream;
    bool m_streamRegistered = false;
    KPL::shared_ptr<KPL::IRAInputStream> m_stream;
    bool m_restartNeeded = false;
    // What the job was given of the document, under the interpreter lock: a
    // restarted job gets them again.
    KPL::shared_ptr<IOptionalContent> m_jobOptionalContent;
    KPL::shared_ptr<IStructure> m_jobStructure;
    bool m_jobHasDocumentObjects = false;
    CPDFInputSettings m_settings;
    KPL::CKPLCriticalSection m_cacheLock;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::shared_ptr<CDocumentLevelMetadata> m_documentMetadata;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
    std::atomic<int32_t> m_pageCount{0};
    KPL::CKPLVector<KPL::shared_ptr<CPageLevelMetadata>, 1> m_pageMetadata;
    KPL::shared_ptr<IPageLabels> m_pageLabels;
    // The embedded files, labels, named destinations, threads and outline from the unpacker's stores.
    void makeDocumentObjects(CDocumentObjectUnpacker& unpacker, CDocumentLevelMetadata& metadata);
};

// DOM units (1/96 inch, y down from the MediaBox's top-left corner) of a box
// given in points against the MediaBox; an absent box stays absent.
KPL::RectTmpl<double> pdfBoxToDOM(const KPL::RectTmpl<double>& box, const KPL::RectTmpl<double>& mediaBox);

class CPDFInput : public CInputCommon<IPDFInput> {
public:
    // Error 2 for a null root (or one that is not the SDK's own).
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override;
    void setFlag(bool) override {}
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override;
    void setPassword(std::string_view utf8Password) override { m_settings.password = std::string(utf8Password); }
    void setCertificate(const KPL::shared_ptr<KPL::IRAInputStream>& certificate) override {
        m_settings.certificate = certificate;
    }
    void setBlockFontFallback(bool block) override { m_settings.blockFontFallback = block; }
    void setRemapIdentityType11Fonts(bool remap) override { m_settings.remapIdentityType11Fonts = remap; }
    void setDefaultRenderingIntent(int32_t intent) override { m_settings.defaultRenderingIntent = intent; }
    void addBase35FontReplacement(std::string_view fontName, std::string_view replacement) override;
    KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                              const KPL::shared_ptr<IProgressMonitor>& monitor,
                                              bool makeType3DOMFonts) override;
    KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(std::u16string_view path, const KPL::shared_ptr<IProgressMonitor>& monitor,
                                              bool makeType3DOMFonts) override;
    KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(std::string_view utf8Path,
                                              const KPL::shared_ptr<IProgressMonitor>& monitor,
                                              bool makeType3DOMFonts) override;
    KPL::CKPLVector<CPdfScannedInk, 1> scanInks(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                               const KPL::shared_ptr<IProgressMonitor>& monitor, uint32_t firstPage,
                                               uint32_t endPage) override;
    KPL::CKPLVector<CPdfScannedInk, 1> scanInks(std::u16string_view path,
                                               const KPL::shared_ptr<IProgressMonitor>& monitor, uint32_t firstPage,
                                               uint32_t endPage) override;
    KPL::CKPLVector<CPdfScannedInk, 1> scanInks(std::string_view utf8Path,
                                               const KPL::shared_ptr<IProgressMonitor>& monitor, uint32_t firstPage,
                                               uint32_t endPage) override;
    uint32_t getNumIncrementalRevisions(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    uint32_t getNumIncrementalRevisions(std::u16string_view path) override;
    uint32_t getNumIncrementalRevisions(std::string_view utf8Path) override;
    KPL::shared_ptr<IDocumentAssembly> openIncrementalRevision(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                               uint32_t index) override;
    KPL::shared_ptr<IDocumentAssembly> openIncrementalRevision(std::u16string_view path, uint32_t index) override;
    KPL::shared_ptr<IDocumentAssembly> openIncrementalRevision(std::string_view utf8Path, uint32_t index) override;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> getIncrementalRevisionStreams(
        const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> getIncrementalRevisionStreams(
        std::u16string_view path) override;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> getIncrementalRevisionStreams(
        std::string_view utf8Path) override;

    const CPDFInputSettings& settings() const { return m_settings; }

private:
    // The caller's stream made random-access (a temporary copy when it is
    // not) and shared unless ORVO_PDF_DONT_SHARE_STREAM is set.
    KPL::shared_ptr<KPL::IRAInputStream> prepareStream(const KPL::shared_ptr<KPL::IInputStream>& stream);
    KPL::shared_ptr<KPL::IInputStream> fileStream(std::string_view utf8Path);
    // bytes 0 to end of the stream, random access (504 otherwise).
    KPL::shared_ptr<KPL::IRAInputStream> revision(const KPL::shared_ptr<KPL::IRAInputStream>& stream, uint64_t end);
    KPL::shared_ptr<CPDFSource> makeSource();

    CPDFInputSettings m_settings;
};

// The font folder handed to the jobs: the font map path up to and including
// its last separator ('/' here, or a backslash); empty when it has none.
std::string fontFolderOf(std::string_view fontMapPath);

}  // namespace TulnOrvo
