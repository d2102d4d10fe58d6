// The PCL XL input (format code 6): a job of PJL and PCL XL sessions opened
// as a document assembly, one document a session, found one at a time as the
// assembly asks; pages are found by the session's parser (pxlparser.h).
//
// Threads: the source takes its lock in each operation, then the parser its
// own. Errors: place "tulnorvo\\pclxlin\\pxlinput"; 16 a root that is not the
// SDK's, a null stream, a resolution or copy count of 0; 110 for string
// parameters; 2 PJL setters without PJL settings or a PJL parser of another
// class; 11 a stream that cannot be opened; 105 a document the job does not
// have; 123 "IO Error checking for end of file" and "Unexpected PJL result";
// the parsers' errors unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "kpllock.h"
#include "kplvector.h"
#include "pxlparser.h"
#include "tulnio.h"
#include "tulnsource.h"

namespace TulnOrvo {

class IPCLXLInput : public IInput {
public:
    virtual void setParameter(std::string_view key, std::string_view value) = 0;
    // Dots per inch of the raster-operation flattening; 0 is error 16.
    virtual void setResolution(int32_t resolution) = 0;
    virtual void setFlattenRops(bool flatten) = 0;
    // The PJL defaults of later opens; an empty paper name removes PAPER.
    virtual void setPaper(std::string_view paper) = 0;
    virtual void setOrientation(bool landscape) = 0;
    virtual void setCopies(uint32_t copies) = 0;
    virtual void setDuplex(bool on) = 0;
    virtual void setBinding(bool shortEdge) = 0;
    virtual void setManualFeed(bool on) = 0;
    virtual void setPjlParser(const KPL::shared_ptr<IPJLParser>& parser) = 0;
    // The stream is one part of a job whose caller read its PJL already.
    virtual void setEmbedded(bool embedded) = 0;
    // Unowned: the caller keeps them alive while any assembly opened lives.
    virtual void setMediaSizeResolver(IPxlMediaSizeResolver* resolver) = 0;
    virtual void setAttributeAcceptor(IPxlAttributeAcceptor* acceptor) = 0;
};

class CPxlInput : public IPCLXLInput {
public:
    static KPL::shared_ptr<IPCLXLInput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override;
    void setFlag(bool) override {}
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override;

    void setParameter(std::string_view key, std::string_view value) override;
    void setResolution(int32_t resolution) override;
    void setFlattenRops(bool flatten) override { m_flattenRops = flatten; }
    void setPaper(std::string_view paper) override;
    void setOrientation(bool landscape) override;
    void setCopies(uint32_t copies) override;
    void setDuplex(bool on) override;
    void setBinding(bool shortEdge) override;
    void setManualFeed(bool on) override;
    void setPjlParser(const KPL::shared_ptr<IPJLParser>& parser) override;
    void setEmbedded(bool embedded) override { m_embedded = embedded; }
    void setMediaSizeResolver(IPxlMediaSizeResolver* resolver) override { m_mediaSizeResolver = resolver; }
    void setAttributeAcceptor(IPxlAttributeAcceptor* acceptor) override { m_attributeAcceptor = acceptor; }

private:
    IPJLParser& pjl();

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    int32_t m_resolution = 600;
    bool m_flattenRops = true;
    KPL::shared_ptr<IPJLParser> m_pjlParser;
    bool m_embedded = false;
    IPxlMediaSizeResolver* m_mediaSizeResolver = nullptr;
    IPxlAttributeAcceptor* m_attributeAcceptor = nullptr;
};

// The source of one opened job.
class CPxlSource : public ISource {
public:
    struct Options {
        int32_t resolution = 600;
        bool flattenRops = true;
        bool embedded = false;
        KPL::shared_ptr<IPJLParser> pjlParser;
        IPxlMediaSizeResolver* mediaSizeResolver = nullptr;
        IPxlAttributeAcceptor* attributeAcceptor = nullptr;
    };

    static KPL::shared_ptr<CPxlSource> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                              const KPL::shared_ptr<KPL::IInputStream>& stream, const Options& options);
    ~CPxlSource() override;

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
    uint32_t getInputFlag() override { return 6; }
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>&) override { return nullptr; }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return nullptr; }

    // The parser of a found document (error 105 for one the job lacks).
    KPL::shared_ptr<CPxlParser> parserOf(uint32_t documentIndex);

private:
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
              const KPL::shared_ptr<KPL::IInputStream>& stream, const Options& options);
    bool documentExistsLocked(uint32_t documentIndex);
    bool findNextDocument();
    // The job metadata of the document sequence from the PJL before the first session.
    void setJobMetadata();
    [[noreturn]] void raise(const char* text, int line);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    Options m_options;
    uint64_t m_uniqueId = 0;
    KPL::CKPLCriticalSection m_lock;
    bool m_complete = false;
    KPL::shared_ptr<KPL::IInputStream> m_original;
    KPL::shared_ptr<KPL::IInputPushbackStream> m_stream;
    bool m_streamRegistered = false;
    KPL::shared_ptr<KPL::IRAInputStream> m_raStream;
    // The view the job's reader reads, set where it is to read next; null when the job cannot seek.
    KPL::shared_ptr<KPL::IRAInputStream> m_jobView;
    int64_t m_nextDocumentPosition = 0;
    KPL::shared_ptr<IPJLParser> m_pjlParser;
    KPL::CKPLVector<KPL::shared_ptr<CPxlParser>, 1> m_parsers;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
};

}  // namespace TulnOrvo
