// The PCL5 input (format code 5): a job of PJL and PCL5 parts opened as a
// document assembly, one document a PCL5 part (parts end at the UEL), its
// pages found one at a time by the part's emulation (pcl5interp.h) and
// kept once built.
//
// Threads: the source takes its lock in each operation. Errors: place
// "tulnorvo\\pcl5in\\pcl5input"; 16 a root that is not the SDK's or a null
// stream; 11 a stream that cannot be opened; 105 a document the job does
// not have, 104 a page past a document's end; 124 the emulation's failures
// with their stream position, among them "Attempted to request a page which
// has been discarded" and "Failed to clone DOM tree for cached page".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "kpllock.h"
#include "pcl5interp.h"
#include "pcl5type3scaler.h"
#include "tulnio.h"
#include "tulnpjl.h"
#include "tulnsource.h"

namespace TulnOrvo {

class IRopFlattenerTransform;

// What an open hands its source.
struct CPcl5SourceOptions {
    bool skipCommandBlocks = false;
    bool embedded = false;
    bool discardPagesAfterUse = false;
    bool ropFlattening = true;
    int32_t ropFlatteningResolution = 600;
    // The PJL defaults; the source works on a copy. Null: the input's five
    // defaults (portrait, one copy, simplex, long-edge binding, no manual feed).
    KPL::shared_ptr<IPJLParser> pjlParser;
    // The permanent fonts and symbol sets the job's PCL5 parts pass on (a
    // CPcl5FontResourceCache); null: the source keeps its own.
    KPL::shared_ptr<KPL::IRCObject> fontStore;
    // The permanent macros the job's PCL5 parts pass on (a
    // CPcl5MacroResourceCache); null: the source keeps its own.
    KPL::shared_ptr<KPL::IRCObject> macroStore;
    // Handed to each document's device (an IPcl5PageSizeResolver), or none.
    KPL::shared_ptr<KPL::IRCObject> pageSizeResolver;
};

// The store of permanent fonts, symbol sets and macros that the jobs opened
// through one input (or through several, when they are given one store) pass on.
class IPcl5ResourceCache : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<CPcl5FontResourceCache> getFontCache() = 0;
    virtual KPL::shared_ptr<CPcl5MacroResourceCache> getMacroCache() = 0;
};

class CPcl5ResourceCache : public IPcl5ResourceCache {
public:
    // Both stores empty; error 2 when either cannot be made.
    static KPL::shared_ptr<CPcl5ResourceCache> create();
    KPL::shared_ptr<CPcl5FontResourceCache> getFontCache() override { return fontCache; }
    KPL::shared_ptr<CPcl5MacroResourceCache> getMacroCache() override { return macroCache; }

    KPL::shared_ptr<CPcl5FontResourceCache> fontCache;
    KPL::shared_ptr<CPcl5MacroResourceCache> macroCache;

protected:
    CPcl5ResourceCache() = default;
};

class CPcl5Input : public IInput {
public:
    static KPL::shared_ptr<CPcl5Input> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override;
    // The flag of printer jobs: "!R!" command blocks are skipped.
    void setFlag(bool flag) override { m_options.skipCommandBlocks = flag; }
    void setSkipCommandBlocks(int32_t skip) { m_options.skipCommandBlocks = uint8_t(skip) != 0; }
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override;

    // A document drops its copy of a page once it has handed it out.
    void setDiscardPagesAfterUse(bool discard) { m_options.discardPagesAfterUse = discard; }
    // Dots per inch of the raster-operation flattening; 0 is error 16.
    void setRopFlatteningResolution(int32_t dpi);
    // Only the low byte counts.
    void setRopFlattening(int32_t flatten) { m_options.ropFlattening = uint8_t(flatten) != 0; }
    // The stream is one PCL5 part of a job another input has split: exactly
    // one document, no PJL read, the stream neither opened nor closed here.
    void setEmbedded(bool embedded) { m_options.embedded = embedded; }
    // The store of permanent fonts and symbol sets the sources of later opens
    // share with other parts of the job; null gives each source its own.
    void setFontResourceCache(const KPL::shared_ptr<KPL::IRCObject>& store) { m_options.fontStore = store; }
    // The same for permanent macros (a CPcl5MacroResourceCache).
    void setMacroResourceCache(const KPL::shared_ptr<KPL::IRCObject>& store) { m_options.macroStore = store; }
    // Both stores at once, kept by the input for the sources of later opens:
    // an object that is not an IPcl5ResourceCache is error 99; null is
    // replaced by a new store, handed back through the argument.
    void setPermanentResourceStore(KPL::shared_ptr<KPL::IRCObject>& store);
    // Asked by the devices of later opens for page-size codes they do not
    // know; an object that is no IPcl5PageSizeResolver is never asked.
    void setPageSizeResolver(const KPL::shared_ptr<KPL::IRCObject>& resolver) { m_options.pageSizeResolver = resolver; }
    // The PJL defaults of later opens; each adds one SET after those present
    // (the last one wins). An empty paper name removes every SET PAPER.
    void setPjlPaper(std::string_view paper);
    void setPjlOrientation(bool landscape);
    // 0 is error 16.
    void setPjlCopies(uint32_t copies);
    void setPjlDuplex(bool on);
    void setPjlBinding(bool shortEdge);
    void setPjlManualFeed(bool on);
    // A copy of the parser becomes the defaults; a parser of another class is error 2.
    void setPjlParser(const KPL::shared_ptr<IPJLParser>& parser);
    const KPL::shared_ptr<IPJLParser>& pjlParser() const { return m_options.pjlParser; }

private:
    IPJLParser& pjl();

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    CPcl5SourceOptions m_options;
    KPL::shared_ptr<IPcl5ResourceCache> m_permanentResourceStore;
};

class CPcl5Document {
public:
    std::unique_ptr<CPcl5Interpreter> interpreter;
    // The PJL of this document's header.
    KPL::shared_ptr<IPJLParser> pjl;
    // A page's content is null once handed out with discarding on.
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
    std::vector<KPL::shared_ptr<CPageLevelMetadata>> metadata;
    bool complete = false;
    // The emulation's failure, given again at every later request: the job is not read on.
    std::exception_ptr failure;
    // The raster-operation flattener of the pages handed out, or null.
    KPL::shared_ptr<IRopFlattenerTransform> ropFlattener;
    // The Type 3 scaler of the pages handed out, its enlarged fonts kept for the document's life.
    std::unique_ptr<CType3ScalerTransformImplementation> type3Scaler;
    KPL::shared_ptr<ICustomTransform> type3Transform;
};

class CPcl5Source : public ISource {
public:
    static KPL::shared_ptr<CPcl5Source> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                               const KPL::shared_ptr<KPL::IInputStream>& stream,
                                               const CPcl5SourceOptions& options);
    static KPL::shared_ptr<CPcl5Source> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                               const KPL::shared_ptr<KPL::IInputStream>& stream,
                                               bool skipCommandBlocks);
    ~CPcl5Source() override;

    bool isComplete() override;
    void scanAll() override;
    bool documentExists(uint32_t documentIndex) override;
    bool pageExists(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IRCObject> getPageSourceObject(uint32_t, uint32_t) override { return nullptr; }
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata(uint32_t documentIndex) override;
    KPL::shared_ptr<KPL::ISession> getSession() override;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> getDocumentSequence() override;
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override { return nullptr; }
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override;
    uint64_t getUniqueId() override { return m_uniqueId; }
    KPL::shared_ptr<KPL::IInputStream> getInputStream() override { return nullptr; }
    uint32_t getInputFlag() override { return 5; }
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>&) override { return nullptr; }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return nullptr; }

private:
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
              const KPL::shared_ptr<KPL::IInputStream>& stream, const CPcl5SourceOptions& options);
    bool documentExistsLocked(uint32_t documentIndex);
    bool scanNextDocument();
    // Runs the document's emulation until it hands over pages or ends.
    void parseMorePages(CPcl5Document& document);
    bool pageExistsLocked(CPcl5Document& document, uint32_t pageIndex);
    CPcl5Document& documentOf(uint32_t documentIndex);
    [[noreturn]] void raise(const char* text, int line);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    CPcl5SourceOptions m_options;
    KPL::shared_ptr<KPL::IRCObject> m_fontStore, m_macroStore;
    uint64_t m_uniqueId = 0;
    KPL::CKPLCriticalSection m_lock;
    bool m_complete = false;
    KPL::shared_ptr<KPL::IInputStream> m_original;
    KPL::shared_ptr<KPL::IInputPushbackStream> m_stream;
    bool m_streamRegistered = false;
    KPL::shared_ptr<IPJLParser> m_pjlParser;
    std::vector<std::unique_ptr<CPcl5Document>> m_documents;
    std::vector<KPL::shared_ptr<CDocumentLevelMetadata>> m_documentMetadata;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
};

}  // namespace TulnOrvo
