// The PRN input (format code 10): what a printer driver sends to a printer.
// Either a plain PDF, PostScript or EPS file, opened whole by the input of
// its language, or a printer job of parts behind PJL in PCL XL, PCL5,
// HP-GL/2, PostScript or PDF, each part opened by its language's input on
// the job's stream; the documents of every part, in job order, are the
// documents of one assembly. PostScript and PDF documents get a duplex
// ticket from the job's PJL.
//
// Threads: the source takes its lock in each operation, then a document's
// lock for its pages. Errors: place "tulnorvo\\prnin\\prnin"; 16 a root that
// is not the SDK's, a null stream; 110 getParameterObject and an
// ORVO_PRNIN_FORCE_TBCP other than "true" or "false"; 11 the job's reading
// ("Error deterimining PRN input type", "Error checking for end of file",
// "Unexpected PJL result", "Failed to initialize HPGL/2 stream", "Error
// checking for TBCP"); 105 a document the job does not have, 104 a page
// past a document's end; 99 "Attempted to request a page which has been
// discarded"; the parts' and the PJL parser's errors unchanged. A
// PostScript part that fails after making pages keeps them and the job goes
// on with the next part; throwJobError raises the first such error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "kpllock.h"
#include "psinput.h"
#include "tulnio.h"
#include "tulnpjl.h"
#include "tulnsource.h"

namespace TulnOrvo {

class CPRNInput : public IInput, public IJobErrorInput {
public:
    // Reads ORVO_PRNIN_FORCE_TBCP: unset or empty peeks each PostScript part,
    // "true" and "false" decide for all; anything else is error 110.
    static KPL::shared_ptr<CPRNInput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override;
    // The input's flag: each page's content can be had once (as setDiscardPages).
    void setFlag(bool flag) override { m_discardPages = flag; }
    // The PCL5 parts' flag: "!R!" command blocks are skipped.
    void setPcl5Flag(bool flag) { m_pcl5Flag = flag; }
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override;
    // Each page's content can be had once; its metadata stays.
    void setDiscardPages(bool discard) { m_discardPages = discard; }
    // The first error a PostScript part of the last opened job ended with
    // after making pages, among the parts read so far.
    void throwJobError() const override;

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::shared_ptr<IPJLParser> m_pjlParser;
    bool m_discardPages = false;
    bool m_pcl5Flag = false;
    bool m_forceTbcp = false, m_forceTbcpSet = false;
    std::shared_ptr<CJobErrorRecord> m_jobErrors;
};

// One document of a part, its pages kept as they are handed out.
class CPRNDocument {
public:
    CPRNDocument(const KPL::shared_ptr<IDocument>& document, bool discardPages);
    bool pageExists(uint32_t pageIndex);
    std::pair<KPL::shared_ptr<KPL::IDOMFixedPage>, KPL::shared_ptr<CPageLevelMetadata>> getPage(uint32_t pageIndex,
                                                                                                 bool content);
    const KPL::shared_ptr<IDocument>& document() const { return m_document; }

private:
    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<IDocument> m_document;
    bool m_discardPages;
    std::map<uint32_t, std::pair<KPL::shared_ptr<KPL::IDOMFixedPage>, KPL::shared_ptr<CPageLevelMetadata>>> m_pages;
};

class CPRNSource : public ISource {
public:
    struct Options {
        KPL::shared_ptr<IPJLParser> pjlParser;
        bool discardPages = false, pcl5Flag = false, forceTbcp = false, forceTbcpSet = false;
        // Where the PostScript parts' job errors go (null: dropped).
        std::shared_ptr<CJobErrorRecord> jobErrors;
    };
    static KPL::shared_ptr<CPRNSource> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                              const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                              const KPL::shared_ptr<KPL::IInputStream>& stream,
                                              const Options& options);
    ~CPRNSource() override;

    // The plain-file kinds of the first 23 bytes.
    enum PlainKind { eNotPlain, ePlainPostScript, ePlainEPS, ePlainPDF };
    static PlainKind classify(const uint8_t* bytes, size_t count);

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
    uint32_t getInputFlag() override { return 10; }
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>&) override { return nullptr; }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return nullptr; }

private:
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
              const KPL::shared_ptr<KPL::IInputStream>& stream, const Options& options);
    void detectInputType();
    bool documentExistsLocked(uint32_t documentIndex);
    bool splitJob();
    void openPart(int language);
    KPL::shared_ptr<IDocumentAssembly> openPostScript(const KPL::shared_ptr<IPSInput>& input,
                                                      const KPL::shared_ptr<KPL::IInputStream>& stream);
    bool useTbcp();
    void addDocumentTicket(IDocument& document);
    CPRNDocument& documentOf(uint32_t documentIndex);

    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<KPL::IInputStream> m_original;
    KPL::shared_ptr<KPL::IInputPushbackStream> m_stream;
    KPL::shared_ptr<IPJLParser> m_pjlParser;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    uint64_t m_uniqueId = 0;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
    KPL::shared_ptr<IDocumentAssembly> m_partAssembly;
    std::vector<std::unique_ptr<CPRNDocument>> m_documents;
    uint32_t m_nextPartDocument = 0;
    int m_partLanguage = IPJLParser::eLangEndOfJob;
    Options m_options;
    bool m_complete = false;
    bool m_streamRegistered = false;
    // The source opened the stream: it closes it when destroyed.
    bool m_ownsStream = false;
    // Permanent PCL5 fonts and symbol sets pass from one PCL5 part to the next.
    KPL::shared_ptr<KPL::IRCObject> m_pcl5FontStore, m_pcl5MacroStore;
};

}  // namespace TulnOrvo
