// The XPS input, its source and the producer filter that reads the package.
#include "xpsinput.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "assembly.h"
#include "domclassids.h"
#include "kplerror.h"
#include "kplopenfiles.h"
#include "tulnorvoimpl.h"
#include "xpsinglobal.h"
#include "xpspackage.h"

namespace TulnOrvo {

namespace {

// Reads an XPS package on a worker thread and serves its documents and pages as DOM nodes on
// request. Opening an input creates a source, which starts the producer filter on the stream; the
// filter's thread opens the package, appends the document sequence to the content root and then
// works through a queue that the message handler fills. Documents and pages are read at their
// first request and kept, so a repeated request gets the same node. The package and the document
// table belong to that thread, while the queue is shared under its own lock. Errors before the
// serving loop fail the job; later ones, panics aside, go back in the message that met them.
const char* const kPlace = "tulnorvo\\xpsin\\xpsinput";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// What the producer is given: the package's stream.
class CXPSInputParameters : public KPL::IRCObject {
public:
    KPL::shared_ptr<KPL::IInputStream> stream;
};

// Reads the package in its own job and answers the source's requests there.
class CXPSInputFilter : public KPL::IProducerFilter, public KPL::IKPLObject, public KPL::IFilterContext {
public:
    // The worker uses this object's members, so it has to be stopped and joined before they are
    // destroyed; destroying a joinable std::thread would also end the process. The abort is looked
    // at between requests, so the join may wait for a part that is still being read.
    ~CXPSInputFilter() override {
        if (m_job) m_job->abort();
        if (m_worker.joinable()) m_worker.join();
        if (m_handler) m_handler->unsubscribe(KPL::CVDXGetMessage::kType, &onMessage, this);
    }

    KPL::CClassID getClassID() const override { return kXPSInputFilterClassID; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }

    bool initialise(const KPL::shared_ptr<KPL::ISession>& session) override {
        if (!session || !session->getClassFactory()) return false;
        m_session = session;
        m_factory = session->getClassFactory();
        return true;
    }

    // There is no context until start has created the content root; from then on the filter is its
    // own context.
    KPL::shared_ptr<KPL::IFilterContext> getContext() override {
        if (!m_root) return {};
        return KPL::shared_ptr<KPL::IFilterContext>(this);
    }
    bool getDOMContentRoot(KPL::shared_ptr<KPL::IDOMNode>& out) override {
        out = m_root;
        return bool(out);
    }
    bool getDOMCatalog(KPL::shared_ptr<KPL::IDOMCatalog>& out) override {
        out = m_catalog;
        return bool(out);
    }
    KPL::CKPLCriticalSection* getContentLock() override { return &m_contentLock; }

    // Returns null instead of throwing when the parameters are of another type, the stream is
    // missing, initialise has not run or a job already exists. A filter therefore runs one job in
    // its lifetime.
    KPL::shared_ptr<KPL::IJob> start(const KPL::shared_ptr<KPL::IRCObject>& parameters) override {
        auto* p = dynamic_cast<CXPSInputParameters*>(parameters.get());
        if (!p || !p->stream || !m_session || m_job) return {};
        m_stream = p->stream;
        m_root = KPL::createInstance<KPL::IDOMNode>(m_factory, KPL::DOMClassID::CDOMContentRoot);
        m_catalog = KPL::createInstance<KPL::IDOMCatalog>(m_factory, KPL::DOMClassID::CDOMCatalog);
        m_handler = m_session->getLiteMessageHandler();
        if (!m_root || !m_catalog || !m_handler) return {};
        // Subscribing before the thread starts lets requests queue up while the package is still
        // being opened; the worker finds them when it reaches its loop.
        m_handler->subscribe(KPL::CVDXGetMessage::kType, &onMessage, this);
        // The job must exist before the thread does, because the worker reports its end and its
        // errors through it.
        m_job = KPL::makeObject<KPL::CKPLJob>();
        m_worker = std::thread([this] { work(); });
        return m_job;
    }

private:
    struct Document {
        // Points into the job tree that work() owns, so it is valid for as long as the serving
        // loop runs.
        KPL::XPSJobNode* node = nullptr;
        KPL::shared_ptr<KPL::IDOMFixedDocument> fixedDocument;
        // Keyed by page index within the document; an entry is made once the page is complete.
        std::map<uint32_t, KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
    };

    static void onMessage(void* user, KPL::CMessage& message) {
        auto* self = static_cast<CXPSInputFilter*>(user);
        auto* get = dynamic_cast<KPL::CVDXGetMessage*>(&message);
        if (!get) return;
        std::lock_guard<std::mutex> g(self->m_queueLock);
        // The queue takes a reference of its own, as the message is answered later on the worker
        // thread.
        self->m_queue.push_back(KPL::shared_ptr<KPL::CVDXGetMessage>(get));
        self->m_wake.notify_all();
    }

    void work() {
        try {
            // The package is local to the worker and lives until serving ends, since pages are
            // read from it on demand.
            KPL::CXPSPackage package(m_factory);
            package.open(m_stream);
            // This tree has to outlive serve(), because the document table keeps plain pointers to
            // its children.
            std::unique_ptr<KPL::XPSJobNode> job = package.readDocumentSequence();
            KPL::shared_ptr<KPL::IDOMMetadata> metadata = KPL::IDOMMetadata::create(m_factory);
            if (!metadata) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
            package.readCoreProperties(*metadata);
            KPL::IDOMDocumentSequence::Data record;
            record.jobTicket = package.readPrintTicket(package.sequencePartName(), KPL::eJobTkContentJob);
            record.jobMetadata = metadata;
            record.documentCount = int32_t(job->children.size());
            m_sequence = KPL::createInstance<KPL::IDOMDocumentSequence>(m_factory, KPL::DOMClassID::CDOMDocumentSequence,
                                                                        &record);
            if (!m_sequence) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
            if (record.jobTicket) m_sequence->setJobTicket(record.jobTicket);
            {
                // The sequence is complete with metadata, ticket and document count before it is
                // appended, so a reader holding the content lock sees either nothing or the
                // finished node.
                KPL::CKPLLock l(m_contentLock);
                m_root->appendChild(m_sequence);
            }
            // The table is filled before the first request is served and does not grow afterwards,
            // which keeps the references returned by document() valid.
            for (auto& child : job->children) m_documents.push_back(Document{child.get(), nullptr, {}});
            serve(package);
        } catch (const KPL::IKPLError& e) {
            // Reached by errors while opening and by panics that serve() passes on; either way the
            // job ends as failed and finish() is skipped.
            m_job->fail(e);
            return;
        } catch (const std::bad_alloc&) {
            m_job->fail(KPL::KPL_ERR_OUT_OF_MEMORY);
            return;
        }
        m_job->finish();
    }

    // Runs until the job is aborted, taking requests in the order they arrived.
    void serve(KPL::CXPSPackage& package) {
        for (;;) {
            KPL::shared_ptr<KPL::CVDXGetMessage> message;
            {
                // The lock covers the wait and the removal from the queue. It is released before
                // the part is read, so new requests can be queued during a slow read.
                std::unique_lock<std::mutex> g(m_queueLock);
                // An abort does not signal: look again now and then.
                while (m_queue.empty() && !m_job->isAborted()) m_wake.wait_for(g, std::chrono::milliseconds(5));
                if (m_job->isAborted()) return;
                message = m_queue.front();
                m_queue.pop_front();
            }
            // A part that cannot be read fails its request only; the package stays open.
            try {
                // The inner call reads the part and yields the result code, and the outer one
                // completes the message. If the read throws, the outer call has not happened yet,
                // so the handler below can still answer with a failure.
                message->answer(answer(package, *message));
            } catch (const KPL::CKPLError& e) {
                if (KPL::isPanic(e)) throw;
                message->error = e;
                message->answer(KPL::CVDXGetMessage::kFailed);
            }
        }
    }

    // Reads the document at its first use and returns the kept entry after that. The caller checks
    // the index beforehand.
    Document& document(KPL::CXPSPackage& package, uint32_t index) {
        Document& d = m_documents[index];
        if (!d.fixedDocument) {
            // Read into a node of its own: a failed read leaves nothing behind for the next request.
            KPL::XPSJobNode read(KPL::XPSJobNode::eDocument);
            read.partName = d.node->partName;
            package.readFixedDocument(read);
            KPL::IDOMFixedDocument::Data record;
            record.jobTicket = package.readPrintTicket(read.partName, KPL::eJobTkContentDocument);
            record.pageCount = int32_t(read.children.size());
            auto fixed = KPL::createInstance<KPL::IDOMFixedDocument>(m_factory, KPL::DOMClassID::CDOMFixedDocument, &record);
            if (!fixed) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
            if (record.jobTicket) fixed->setJobTicket(record.jobTicket);
            m_sequence->appendChild(fixed);
            // The entry is changed last, after every step that can throw, so a document whose
            // ticket is broken stays unread and the next request tries again from the start.
            d.node->children = std::move(read.children);
            d.fixedDocument = fixed;
        }
        return d;
    }

    uint32_t answer(KPL::CXPSPackage& package, KPL::CVDXGetMessage& message) {
        const KPL::CVDXGetMessageClassParams& r = message.request;
        // With two documents, indexes 0 and 1 pass and 2 is answered as not found, without an
        // error.
        if (r.documentIndex >= m_documents.size()) return KPL::CVDXGetMessage::kNotFound;
        // Even the question whether a page exists needs the document part, since the page count
        // comes from its page references.
        Document& d = document(package, r.documentIndex);
        if (r.requestKind == CPageModeSource::eRequestDocument) {
            message.result = d.fixedDocument;
            return KPL::CVDXGetMessage::kAnswered;
        }
        if (r.pageIndex >= d.node->children.size()) return KPL::CVDXGetMessage::kNotFound;
        // Existence is decided by the reference in the document; the page part is not opened, so a
        // page can exist here and still fail when it is requested.
        if (r.requestKind == CPageModeSource::eRequestPageExists) return KPL::CVDXGetMessage::kAnswered;
        if (r.requestKind != CPageModeSource::eRequestPage) return 99;
        auto found = d.pages.find(r.pageIndex);
        if (found == d.pages.end()) {
            const KPL::XPSJobNode& node = *d.node->children[r.pageIndex];
            const KPL::CXPSPackage::PageInfo info = package.readFixedPage(node.partName);
            KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(m_factory, info.width, info.height);
            page->setContentBox(info.contentBox);
            page->setBleedBox(info.bleedBox);
            // The loop variable hides the outer node inside the loop alone; the ticket line after
            // it uses the page's job node again.
            for (const KPL::shared_ptr<KPL::IDOMNode>& node : info.content) page->appendChild(node);
            if (auto ticket = package.readPrintTicket(node.partName, KPL::eJobTkContentPage)) page->setJobTicket(ticket);
            d.fixedDocument->appendChild(page);
            // Appending and remembering the page come after markup and ticket are read. A failure
            // in either leaves no half-built page behind, and a retry reads both again.
            found = d.pages.emplace(r.pageIndex, page).first;
        }
        message.result = found->second;
        return KPL::CVDXGetMessage::kAnswered;
    }

    KPL::shared_ptr<KPL::ISession> m_session;
    // A plain pointer obtained from the session, which is held next to it.
    KPL::IKPLClassFactory* m_factory = nullptr;
    KPL::shared_ptr<KPL::ILiteMessageHandler> m_handler;
    KPL::shared_ptr<KPL::IInputStream> m_stream;
    KPL::shared_ptr<KPL::IDOMNode> m_root;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::CKPLCriticalSection m_contentLock;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_sequence;
    std::vector<Document> m_documents;
    KPL::shared_ptr<KPL::CKPLJob> m_job;
    // Guards m_queue, which the message callback fills and the worker empties.
    std::mutex m_queueLock;
    std::condition_variable m_wake;
    std::deque<KPL::shared_ptr<KPL::CVDXGetMessage>> m_queue;
    std::thread m_worker;
};

// Builds the filter without parameters; session and stream reach it later through initialise and
// start.
KPL::shared_ptr<KPL::IKPLObject> createXPSInputFilter(const KPL::CClassParams*, KPL::IKPLClassFactory*) {
    return KPL::makeObject<CXPSInputFilter>();
}

}  // namespace

// --- The source -------------------------------------------------------------------------------

CXPSSource::~CXPSSource() {
    // Unregisters what open() registered. An error is swallowed because an exception leaving a
    // destructor would end the process.
    if (m_registered) {
        try {
            unregisterOpenSourceStream(m_stream);
        } catch (const KPL::IKPLError&) {
        }
    }
}

void CXPSSource::open(const KPL::shared_ptr<KPL::IInputStream>& stream, uint32_t flag) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    {
        KPL::CKPLLock l(m_lock);
        m_stream = stream;
        m_flag = flag;
        registerOpenSourceStream(stream);
        // Set after the registration has succeeded, so a registration that throws is not undone by
        // the destructor.
        m_registered = true;
    }
    // The lock is already released here; it covers the fields and the registration, not the start
    // of the pipeline.
    auto parameters = KPL::makeObject<CXPSInputParameters>();
    parameters->stream = stream;
    startPipeline(kXPSInputFilterClassID, parameters, true);
}

// Hands out a clone, so the caller does not get the stream object the producer reads from. Null
// when nothing has been opened or the stream cannot be cloned.
KPL::shared_ptr<KPL::IInputStream> CXPSSource::getInputStream() {
    KPL::CKPLLock l(m_lock);
    if (!m_stream) return nullptr;
    KPL::shared_ptr<KPL::IKPLObject> copy;
    if (!m_stream->clone(copy, m_root.get())) return nullptr;
    return KPL::dynamicCast<KPL::IInputStream>(copy);
}

uint32_t CXPSSource::getInputFlag() {
    KPL::CKPLLock l(m_lock);
    return m_flag;
}

// --- The input --------------------------------------------------------------------------------

CXPSInput::CXPSInput(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                     bool openXps)
    : m_root(root), m_progressMonitor(progressMonitor), m_openXps(openXps) {}

KPL::shared_ptr<IInput> CXPSInput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                          const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The interface alone is not enough: a null root or another implementation of it is refused
    // before an input is made.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CXPSInput>(root, progressMonitor, false);
}

KPL::shared_ptr<IInput> CXPSInput::createOpenXps(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CXPSInput>(root, progressMonitor, true);
}

KPL::shared_ptr<IDocumentAssembly> CXPSInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The package's own namespace chooses the markup, whichever input opens it.
    auto source = KPL::makeObject<CXPSSource>();
    // The source needs root and monitor before open(), which starts the producer at once.
    source->attach(m_root, m_progressMonitor);
    source->open(stream, m_flag ? 1 : 0);
    auto assembly = KPL::makeObject<CDocAssembly>();
    assembly->init(m_root, source, m_progressMonitor);
    return assembly;
}

KPL::shared_ptr<IDocumentAssembly> CXPSInput::open(std::u16string_view path) {
    // The converted string is a temporary that lasts until the full call returns, which is long
    // enough for the view passed on.
    return open(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CXPSInput::open(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    if (!stream) fail(KPL::KPL_ERR_FILE_NOT_FOUND, __LINE__);
    return open(stream);
}

// Always throws; fail() does not return, so no value is needed.
KPL::shared_ptr<KPL::IRCObject> CXPSInput::getParameterObject() { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

}  // namespace TulnOrvo

namespace KPL {

// Names and classes are entered separately under the same class ID, and a null factory is ignored
// in both cases.
void registerXPSInputClassNames(IKPLClassFactory* factory) {
    if (factory) factory->registerClassName("TulnOrvo::CXPSInputFilter", TulnOrvo::kXPSInputFilterClassID);
}

void registerXPSInputClasses(IKPLClassFactory* factory) {
    if (factory) factory->registerClass(TulnOrvo::kXPSInputFilterClassID, &TulnOrvo::createXPSInputFilter);
}

}  // namespace KPL
