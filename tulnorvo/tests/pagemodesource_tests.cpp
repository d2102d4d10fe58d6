// The page-mode source over a fake producer that answers its requests from
// a thread of its own, as a real producer answers from its job.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "domclassids.h"
#include "domjobtk.h"
#include "pagemodesource.h"
#include "pdfmetadatastorage.h"
#include "roottest.h"

namespace TulnOrvo::test {

namespace {

// The fixture registers the creator of the fake producer under this id, and startPipeline finds it
// by the same id. The test for an unknown class uses other numbers, so this id must not become 9,
// 9, 9, 9.
constexpr KPL::CClassID kFakeProducerID(0x11111111, 0x22222222, 0x33333333, 0x44444444);

// One page as the producer will build it, in units of 1/96 inch. The default of 816 by 1056 is
// expected back as a media box of 612 by 792 points, which is a factor of 3/4.
struct PlannedPage {
    double width = 816;
    double height = 1056;
    // A negative width and height mean that the box is not set. The metadata tests check for a
    // width below zero to see that such a box stays unset.
    KPL::RectTmpl<double> cropBox{0, 0, -1, -1};
    KPL::RectTmpl<double> trimBox{0, 0, -1, -1};
    KPL::RectTmpl<double> bleedBox{0, 0, -1, -1};
    KPL::RectTmpl<double> contentBox{0, 0, -1, -1};
};

// What the producer is to do: the parameter object of the tests.
class CPlan : public KPL::IRCObject {
public:
    // Indexed by document, then by page. The outer size is also the document count announced in
    // the sequence record, and an empty inner vector is a document without pages.
    std::vector<std::vector<PlannedPage>> documents;
    std::set<std::pair<uint32_t, uint32_t>> missingPages;  // answered "not found" although planned
    // Zero means no failure here. With a code set, the job fails before the document sequence is
    // appended to the root, and no request is taken from the queue.
    int failBeforeSequence = 0;                            // the job fails with this code first
    // Compared with the number of requests taken up before the current one. With 1, the first
    // request is answered and the second is not; -1 matches no count, so the job goes on until it
    // is aborted.
    int endAfterRequests = -1;                             // the job ends, leaving request n unanswered
    int endWith = 0;                                       // ... failing with this code when set
    // Replaces the whole answer: the message goes back with this status and neither a result nor
    // DOM ids.
    uint32_t badStatus = 0;                                // every answer gets this status when set
    bool tickets = false;                                  // documents and pages carry a ticket
    KPL::shared_ptr<KPL::IKPLObject> pdfMetadata;          // every document's "PDFMETADATA" when set
    // Applies to requests of every kind but 3, so documents can still be asked for while their
    // pages fail.
    int failPagesWith = 0;                                 // page requests fail with this error

    // Guards the request log only. The worker reads the other fields without a lock, so a test
    // must set them before it starts the source.
    std::mutex lock;
    // Requests in the order the worker took them up, including one that is then left unanswered.
    // Kind 3 asks for a document, 2 whether a page exists, and 1 for the page itself.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> requests;  // kind, document, page, flag
    // Returns a copy made under the lock, so a test can walk through it while the worker goes on
    // appending.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> log() {
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }
    // Each comparison adds 0 or 1, so the sum is the number of logged requests of this kind.
    size_t count(uint32_t kind) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto& r : requests) n += std::get<0>(r) == kind;
        return n;
    }
};

// What the producer shows of its job: the content root, the catalog and the lock for the content.
// The root is empty at first; the worker appends the document sequence to it later, under
// contentLock.
class CContext : public KPL::IFilterContext {
public:
    KPL::shared_ptr<KPL::IDOMNode> root;
    KPL::shared_ptr<KPL::IDOMCatalog> catalog;
    KPL::CKPLCriticalSection contentLock;
    bool getDOMContentRoot(KPL::shared_ptr<KPL::IDOMNode>& out) override {
        out = root;
        return bool(root);
    }
    bool getDOMCatalog(KPL::shared_ptr<KPL::IDOMCatalog>& out) override {
        out = catalog;
        return bool(catalog);
    }
    // The lock is a member, so the pointer is good only as long as the context lives.
    KPL::CKPLCriticalSection* getContentLock() override { return &contentLock; }
};

// Stands in for a real producer. start subscribes to the request messages and launches a thread;
// onMessage only queues what arrives, and work takes the requests one by one, logs them and
// answers them as the plan says. The plan, context, factory and job are set before the thread
// starts and not replaced by it, so the worker reads those pointers without a lock.
class CFakeProducer : public KPL::IProducerFilter, public KPL::IKPLObject {
public:
    // The order matters. The abort comes first so that the worker leaves its loop, then the thread
    // is joined, because destroying a joinable std::thread terminates the program. The
    // subscription holds a bare pointer to this object and must be gone before the members are.
    // The checks cover a producer that was never started or has no session.
    ~CFakeProducer() override {
        if (m_job) m_job->abort();
        {
            std::lock_guard<std::mutex> g(m_queueLock);
            // Only shortens the wait: the worker also looks for an abort every 5 milliseconds on
            // its own.
            m_wake.notify_all();
        }
        if (m_worker.joinable()) m_worker.join();
        if (m_session) m_session->getLiteMessageHandler()->unsubscribe(KPL::CVDXGetMessage::kType, &onMessage, this);
    }
    KPL::CClassID getClassID() const override { return kFakeProducerID; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }

    bool initialise(const KPL::shared_ptr<KPL::ISession>& session) override {
        m_session = session;
        return bool(session);
    }
    KPL::shared_ptr<KPL::IFilterContext> getContext() override { return m_context; }

    // Returns no job when the parameters are not a CPlan or initialise was not given a session. In
    // that case nothing has been subscribed and no thread runs.
    KPL::shared_ptr<KPL::IJob> start(const KPL::shared_ptr<KPL::IRCObject>& parameters) override {
        m_plan = KPL::dynamicCast<CPlan>(parameters);
        if (!m_plan || !m_session) return {};
        m_factory = m_session->getClassFactory();
        m_context = KPL::makeObject<CContext>();
        m_context->root = KPL::createInstance<KPL::IDOMNode>(m_factory, KPL::DOMClassID::CDOMContentRoot);
        m_context->catalog = KPL::createInstance<KPL::IDOMCatalog>(m_factory, KPL::DOMClassID::CDOMCatalog);
        // Subscribed before the thread starts and before the job is returned, so a request sent as
        // soon as the caller has the job finds its way into the queue.
        m_session->getLiteMessageHandler()->subscribe(KPL::CVDXGetMessage::kType, &onMessage, this);
        m_job = KPL::makeObject<KPL::CKPLJob>();
        // Must come after the assignments above, since work uses the plan, the factory, the
        // context and the job from its first lines on.
        m_worker = std::thread([this] { work(); });
        return m_job;
    }

private:
    // The subscription passes this object as the user pointer. Messages of another class are
    // ignored. Nothing is answered here: the request is queued and the worker woken, so the answer
    // comes from the producer's own thread.
    static void onMessage(void* user, KPL::CMessage& message) {
        auto* self = static_cast<CFakeProducer*>(user);
        auto* get = dynamic_cast<KPL::CVDXGetMessage*>(&message);
        if (!get) return;
        std::lock_guard<std::mutex> g(self->m_queueLock);
        // The queue holds a shared_ptr to the message because the worker takes it up after this
        // callback has returned.
        self->m_queue.push_back(KPL::shared_ptr<KPL::CVDXGetMessage>(get));
        self->m_wake.notify_all();
    }

    // The body of the producer's thread. It publishes an empty document sequence, then serves
    // requests in order of arrival until the job is aborted or the plan ends it. Each way out
    // leaves the job either failed or finished.
    void work() {
        if (m_plan->failBeforeSequence) {
            m_job->fail(m_plan->failBeforeSequence);
            return;
        }
        KPL::IDOMDocumentSequence::Data record;
        // The count is announced up front, while the documents themselves are appended only when
        // they are asked for.
        record.documentCount = int32_t(m_plan->documents.size());
        auto sequence = KPL::createInstance<KPL::IDOMDocumentSequence>(m_factory, KPL::DOMClassID::CDOMDocumentSequence,
                                                                       &record);
        {
            // The root can be reached from other threads through the context, so the tree is
            // changed under the content lock.
            KPL::CKPLLock l(m_context->contentLock);
            m_context->root->appendChild(sequence);
        }
        int answered = 0;
        for (;;) {
            KPL::shared_ptr<KPL::CVDXGetMessage> message;
            {
                // A unique_lock because wait_for has to release the mutex while it sleeps;
                // otherwise onMessage could not add a request.
                std::unique_lock<std::mutex> g(m_queueLock);
                // An abort does not signal: look again now and then.
                while (m_queue.empty() && !m_job->isAborted()) m_wake.wait_for(g, std::chrono::milliseconds(5));
                // An abort goes before waiting requests: whatever is still in the queue is left
                // unanswered.
                if (m_job->isAborted()) break;
                message = m_queue.front();
                m_queue.pop_front();
            }
            const auto& r = message->request;
            {
                // Logged before the answer is given, so a test that has received its answer finds
                // the request in the log.
                std::lock_guard<std::mutex> g(m_plan->lock);
                m_plan->requests.emplace_back(r.requestKind, r.documentIndex, r.pageIndex, r.flag);
            }
            // The count is compared before it is raised. With endAfterRequests at 1, the first
            // request compares 0 and is served, and the second compares 1 and ends the job.
            if (answered++ == m_plan->endAfterRequests) {
                if (!m_plan->endWith) break;
                m_job->fail(m_plan->endWith);
                // Returns instead of breaking out of the loop, so the finish call below does not
                // follow a failure.
                return;
            }
            if (m_plan->badStatus) {
                message->answer(m_plan->badStatus);
                continue;
            }
            if (m_plan->failPagesWith && r.requestKind != 3) {
                // The error is put into the message before answer hands it back, so that it is
                // there when the status says the request failed. The loop then goes on to the next
                // request.
                message->error = KPL::CKPLError(m_plan->failPagesWith, "tests", __LINE__);
                message->answer(KPL::CVDXGetMessage::kFailed);
                continue;
            }
            message->answer(answer(*message, sequence));
        }
        // Reached after an abort and after a planned end without an error code.
        m_job->finish();
    }

    // Fills the message with what the plan holds and returns the status for it. A document index
    // past the plan is not found for every kind of request; after that, kind 3 gives the document,
    // 2 a DOM id for an existing page, and anything else the page itself.
    uint32_t answer(KPL::CVDXGetMessage& message, const KPL::shared_ptr<KPL::IDOMDocumentSequence>& sequence) {
        const auto& r = message.request;
        if (r.documentIndex >= m_plan->documents.size()) return KPL::CVDXGetMessage::kNotFound;
        if (r.requestKind == 3) {
            // Creates every document up to the one asked for, so the children of the sequence keep
            // the order of the plan. If document 2 is asked for first, documents 0, 1 and 2 are
            // appended. The check above bounds the index, and a repeated request gets the same
            // object.
            while (m_documents.size() <= r.documentIndex) {
                auto document = KPL::createInstance<KPL::IDOMFixedDocument>(m_factory, KPL::DOMClassID::CDOMFixedDocument);
                if (m_plan->tickets) document->setJobTicket(ticket(KPL::eJobTkContentDocument));
                if (m_plan->pdfMetadata) document->setProperty("PDFMETADATA", KPL::PValue(m_plan->pdfMetadata));
                sequence->appendChild(document);
                m_documents.push_back(document);
            }
            message.result = m_documents[r.documentIndex];
            return KPL::CVDXGetMessage::kAnswered;
        }
        const auto& pages = m_plan->documents[r.documentIndex];
        if (r.pageIndex >= pages.size() || m_plan->missingPages.count({r.documentIndex, r.pageIndex}))
            return KPL::CVDXGetMessage::kNotFound;
        if (r.requestKind == 2) {
            // An id that tells document and page apart: page 0 of document 0 gets 1000, page 2 of
            // document 0 gets 1002, page 0 of document 1 gets 2000.
            message.domIds.push_back(1000 * (r.documentIndex + 1) + r.pageIndex);
            return KPL::CVDXGetMessage::kAnswered;
        }
        const PlannedPage& p = pages[r.pageIndex];
        // Each request builds a new page; nothing is kept. A source that wants to reuse a page or
        // its metadata has to remember it itself, which the request counts in the tests make
        // visible.
        KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(m_factory, p.width, p.height);
        page->setCropBox(p.cropBox);
        page->setTrimBox(p.trimBox);
        page->setBleedBox(p.bleedBox);
        page->setContentBox(p.contentBox);
        if (m_plan->tickets) page->setJobTicket(ticket(KPL::eJobTkContentPage));
        message.result = page;
        return KPL::CVDXGetMessage::kAnswered;
    }

    // Makes a new ticket whose content carries the given kind. The kind is what the ticket test
    // uses to tell a document's ticket from a page's.
    KPL::shared_ptr<KPL::IDOMJobTk> ticket(int32_t kind) {
        auto t = KPL::createInstance<KPL::IDOMJobTk>(m_factory, KPL::DOMClassID::CDOMJobTk);
        KPL::IDOMJobTkContent::Data record;
        record.contentKind = kind;
        record.version = 1.0;
        auto content = KPL::createInstance<KPL::IDOMJobTkContent>(m_factory, KPL::DOMClassID::CDOMJobTkContent, &record);
        content->addStandardNamespaces();
        t->setContent(content);
        return t;
    }

    KPL::shared_ptr<KPL::ISession> m_session;
    // A bare pointer, not owned here; it comes from the session held above.
    KPL::IKPLClassFactory* m_factory = nullptr;
    KPL::shared_ptr<CPlan> m_plan;
    KPL::shared_ptr<CContext> m_context;
    KPL::shared_ptr<KPL::CKPLJob> m_job;
    // Holds the documents in the order of the sequence's children, so an index finds them
    // directly. Only the worker uses it, so it has no lock.
    std::vector<KPL::shared_ptr<KPL::IDOMFixedDocument>> m_documents;
    // Guards m_queue, which is filled by the message callback and emptied by the worker. The
    // plan's log has a lock of its own.
    std::mutex m_queueLock;
    std::condition_variable m_wake;
    std::deque<KPL::shared_ptr<KPL::CVDXGetMessage>> m_queue;
    std::thread m_worker;
};

// The creator given to registerClass. Neither argument is needed, since the producer gets its
// session and its plan later through initialise and start.
KPL::shared_ptr<KPL::IKPLObject> createFakeProducer(const KPL::CClassParams*, KPL::IKPLClassFactory*) {
    return KPL::makeObject<CFakeProducer>();
}

// The three operations a derived source answers.
class CTestSource : public CPageModeSource {
public:
    // The streams can be null because the pages in these tests come from the producer's answers.
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override { return nullptr; }
    KPL::shared_ptr<KPL::IInputStream> getInputStream() override { return nullptr; }
    uint32_t getInputFlag() override { return 0; }
};

// Registers the fake producer with the session of RootTest, so that a source attached to that
// session can create it by its id.
class PageModeSourceTest : public RootTest {
protected:
    PageModeSourceTest() { root->registerClass(kFakeProducerID, &createFakeProducer); }

    // Attaches a new source and starts it on the plan. An error raised by startPipeline passes
    // through to the caller, which the failure tests rely on. With onDemand false the scan is
    // already done on return.
    KPL::shared_ptr<CTestSource> start(const KPL::shared_ptr<CPlan>& plan, bool onDemand = true) {
        auto source = KPL::makeObject<CTestSource>();
        source->attach(root, nullptr);
        source->startPipeline(kFakeProducerID, plan, onDemand);
        return source;
    }
    // Takes one page count per document: {3, 1} gives a document of three default pages and one of
    // a single page, and an empty list gives no documents.
    static KPL::shared_ptr<CPlan> plan(std::vector<size_t> pageCounts) {
        auto p = KPL::makeObject<CPlan>();
        for (size_t n : pageCounts) p->documents.emplace_back(n);
        return p;
    }
};

using Request = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

}  // namespace

TEST_F(PageModeSourceTest, KnownDocumentsAndPagesAreNeverAskedForAgain) {
    auto p = plan({3, 1});
    auto source = start(p);
    EXPECT_FALSE(source->isComplete());
    EXPECT_TRUE(source->documentExists(0));
    EXPECT_TRUE(source->documentExists(0));
    EXPECT_TRUE(source->pageExists(0, 2));
    EXPECT_TRUE(source->pageExists(0, 2));
    // Four calls but two requests: the second call of each pair is answered from what the source
    // has learnt.
    EXPECT_EQ(p->log(), (std::vector<Request>{{3, 0, 0, 0}, {2, 0, 2, 0}}));
    EXPECT_FALSE(source->documentExists(2));  // asks for 1, then 2
    // One request each for documents 0, 1 and 2; the earlier answer for document 0 is reused.
    EXPECT_EQ(p->count(3), 3u);
    source->scanAll();
    EXPECT_TRUE(source->isComplete());
    const size_t before = p->log().size();
    // A complete source answers from what it knows.
    EXPECT_FALSE(source->documentExists(2));
    EXPECT_FALSE(source->documentExists(7));
    EXPECT_TRUE(source->pageExists(1, 0));
    EXPECT_EQ(p->log().size(), before);
    // A page of an unknown document raises an error, whereas asking for the document itself just
    // gives false.
    EXPECT_EQ(errorCodeOf([&] { source->pageExists(2, 0); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(source->getDocumentSequence()->getDocumentCount(), 2);
    EXPECT_TRUE(source->getCatalog());
    EXPECT_TRUE(source->getSession());
}

TEST_F(PageModeSourceTest, PageFiveBeforePagesZeroToFour) {
    auto p = plan({7});
    auto source = start(p);
    EXPECT_TRUE(source->pageExists(0, 5));
    // The page was asked for directly, without probing the ones before it.
    EXPECT_EQ(p->count(2), 1u);
    source->scanAll();
    // scanAll probes 0 to 4 itself, knows 5 and stops at the first page missing (7).
    std::vector<uint32_t> probed;
    for (auto& r : p->log())
        if (std::get<0>(r) == 2) probed.push_back(std::get<2>(r));
    EXPECT_EQ(probed, (std::vector<uint32_t>{5, 0, 1, 2, 3, 4, 6, 7}));
    auto document = KPL::dynamicCast<KPL::IDOMFixedDocument>(source->getDocumentSequence()->getFirstChild());
    ASSERT_TRUE(document);
    EXPECT_EQ(document->getPageCount(), 7);
}

// Checks the page count scanAll gives each document. The scan stops at the first page not found:
// with four pages planned and page 2 withheld, pages 0 and 1 are found and the count is 2,
// although page 3 is planned.
TEST_F(PageModeSourceTest, ScanCounts) {
    struct Case {
        const char* what;
        std::vector<size_t> pages;
        std::set<std::pair<uint32_t, uint32_t>> missing;
        // One entry for each document in the sequence, in order, so a document with 0 pages still
        // has its place.
        std::vector<int32_t> counts;
    };
    for (const Case& c : std::vector<Case>{
             {"a not-found page 0 gives 0 pages", {3, 2}, {{0, 0}}, {0, 2}},
             {"no documents", {}, {}, {}},
             {"pages after a gap are not counted", {4}, {{0, 2}}, {2}},
         }) {
        SCOPED_TRACE(c.what);
        auto p = plan(c.pages);
        p->missingPages = c.missing;
        auto source = start(p);
        source->scanAll();
        EXPECT_TRUE(source->isComplete());
        std::vector<int32_t> counts;
        for (auto node = source->getDocumentSequence()->getFirstChild(); node; node = node->getNextSibling())
            counts.push_back(KPL::dynamicCast<KPL::IDOMFixedDocument>(node)->getPageCount());
        EXPECT_EQ(counts, c.counts);
        // On a complete source a page past the count is refused without asking.
        const size_t before = p->log().size();
        // Without documents there is no first count to use as a page index. Pages count from 0, so
        // the count itself is the first index past the end.
        if (!c.counts.empty()) {
            EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, uint32_t(c.counts[0])); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
        }
        // On a complete source an unknown document gives this code; one still on demand gives
        // KPL_ERR_PAGE_NOT_FOUND for it, as a later test checks.
        EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(uint32_t(c.counts.size()), 0); }), KPL::KPL_ERR_UNDEFINED);
        EXPECT_EQ(p->log().size(), before);
    }
}

TEST_F(PageModeSourceTest, OnDemandOffScansBeforeStartReturns) {
    auto p = plan({2, 3});
    auto source = start(p, false);
    EXPECT_TRUE(source->isComplete());
    EXPECT_EQ(p->count(3), 3u);  // two documents and the one that is not found
    EXPECT_EQ(p->count(2), 7u);  // 2 + 1 and 3 + 1 probes
}

TEST_F(PageModeSourceTest, ProducerFailures) {
    {
        SCOPED_TRACE("the job fails before the document sequence: its own code");
        auto p = plan({1});
        p->failBeforeSequence = KPL::KPL_ERR_INVALID_ZIP;
        // The error comes out of startPipeline itself, since no sequence was ever made.
        EXPECT_EQ(errorCodeOf([&] { start(p); }), KPL::KPL_ERR_INVALID_ZIP);
    }
    {
        SCOPED_TRACE("the job ends with a request unanswered: 2, not a hang");
        auto p = plan({1});
        // The document request is answered and the page request after it is the one left open.
        p->endAfterRequests = 1;
        auto source = start(p);
        EXPECT_TRUE(source->documentExists(0));
        EXPECT_EQ(errorCodeOf([&] { source->pageExists(0, 0); }), KPL::KPL_ERR_UNDEFINED);
        // Later requests fail the same way, and what was learnt stays.
        EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 0); }), KPL::KPL_ERR_UNDEFINED);
        EXPECT_TRUE(source->documentExists(0));
    }
    {
        SCOPED_TRACE("the job fails with a request unanswered: its code for page content, else 2");
        struct Case {
            const char* what;
            // Also used as endAfterRequests, because the number of requests served is the index of
            // the first one not served.
            int unanswered;  // requests answered before the job fails
            std::function<void(CTestSource&)> ask;
            int expected;
        };
        for (const Case& c : std::vector<Case>{
                 {"document", 0, [](CTestSource& s) { s.documentExists(0); }, KPL::KPL_ERR_UNDEFINED},
                 {"page exists", 1, [](CTestSource& s) { s.pageExists(0, 0); }, KPL::KPL_ERR_UNDEFINED},
                 {"page content", 1, [](CTestSource& s) { s.getFixedPage(0, 0); }, KPL::KPL_ERR_INVALID_ZIP},
             }) {
            SCOPED_TRACE(c.what);
            auto p = plan({1});
            p->endAfterRequests = c.unanswered;
            p->endWith = KPL::KPL_ERR_INVALID_ZIP;
            auto source = start(p);
            // Uses up the one request that is still answered, so that the failure falls on the
            // request under test.
            if (c.unanswered) EXPECT_TRUE(source->documentExists(0));
            EXPECT_EQ(errorCodeOf([&] { c.ask(*source); }), c.expected);
        }
    }
    {
        SCOPED_TRACE("an answer status other than 1 or 2");
        auto p = plan({1});
        p->badStatus = 7;
        auto source = start(p);
        EXPECT_EQ(errorCodeOf([&] { source->documentExists(0); }), KPL::KPL_ERR_UNDEFINED);
    }
    {
        SCOPED_TRACE("a failed request raises the producer's error, and the producer goes on");
        auto p = plan({2});
        p->failPagesWith = KPL::KPL_ERR_MISSING_XPS_PART;
        auto source = start(p);
        EXPECT_EQ(errorCodeOf([&] { source->pageExists(0, 0); }), KPL::KPL_ERR_MISSING_XPS_PART);
        EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 1); }), KPL::KPL_ERR_MISSING_XPS_PART);
        // Document requests are spared by failPagesWith, so these show that the worker is still
        // serving after two failures.
        EXPECT_TRUE(source->documentExists(0));
        EXPECT_FALSE(source->documentExists(1));  // answered after the failures
    }
    {
        SCOPED_TRACE("no parameters, twice started");
        auto source = KPL::makeObject<CTestSource>();
        EXPECT_EQ(errorCodeOf([&] { source->attach(nullptr, nullptr); }), KPL::KPL_ERR_UNDEFINED);
        // The refused attach above leaves the source usable, so it can be attached properly now.
        source->attach(root, nullptr);
        EXPECT_EQ(errorCodeOf([&] { source->startPipeline(kFakeProducerID, nullptr, true); }), KPL::KPL_ERR_UNDEFINED);
        // The start without parameters failed, so there is no sequence to give out yet.
        EXPECT_EQ(errorCodeOf([&] { source->getDocumentSequence(); }), KPL::KPL_ERR_UNDEFINED);
        auto p = plan({1});
        // A failed start does not count as a start: this one succeeds on the same source, and only
        // the next is refused.
        source->startPipeline(kFakeProducerID, p, true);
        EXPECT_EQ(errorCodeOf([&] { source->startPipeline(kFakeProducerID, p, true); }), KPL::KPL_ERR_UNDEFINED);
    }
    {
        SCOPED_TRACE("a producer class the factory does not know");
        auto source = KPL::makeObject<CTestSource>();
        source->attach(root, nullptr);
        EXPECT_EQ(errorCodeOf([&] { source->startPipeline(KPL::CClassID(9, 9, 9, 9), plan({1}), true); }),
                  KPL::KPL_ERR_UNDEFINED);
    }
}

TEST_F(PageModeSourceTest, GetFixedPageAsksEveryTimeAndNotFoundIs104) {
    auto p = plan({2});
    auto source = start(p);
    EXPECT_EQ(source->getFixedPage(0, 1)->getWidth(), 816);
    source->getFixedPage(0, 1);
    // Unlike pageExists, which remembers its answer, each getFixedPage costs a request of its own.
    EXPECT_EQ(p->count(1), 2u);
    EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(0, 2); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    // The producer answers not found for a document past the plan just as for a page, and on
    // demand the source reports both as a page not found.
    EXPECT_EQ(errorCodeOf([&] { source->getFixedPage(4, 0); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
}

TEST_F(PageModeSourceTest, RequestsFromSeveralThreadsAreServedOneAtATime) {
    auto p = plan({40, 40});
    auto source = start(p);
    std::vector<std::thread> threads;
    // Atomic because the four threads add to it at the same time.
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Two threads share each document, so both ask for the same pages. As 7 and 40 have no
            // common factor, i * 7 % 40 visits each of the 40 pages once, in another order than
            // pageExists does, which mixes the two kinds of request.
            for (uint32_t i = 0; i < 40; ++i) {
                found += source->pageExists(uint32_t(t % 2), i);
                source->getPageLevelMetadata(uint32_t(t % 2), (i * 7) % 40);
            }
        });
    for (auto& t : threads) t.join();
    // Four threads times 40 pages, all found.
    EXPECT_EQ(found.load(), 160);
    EXPECT_EQ(p->count(2), 80u);  // each page asked once
    EXPECT_EQ(p->count(1), 80u);  // each page's metadata made once
}

TEST_F(PageModeSourceTest, DestroyingTheSourceEndsTheProducersJob) {
    auto p = plan({1});
    auto source = start(p);
    // An answered request shows that the worker has reached its request loop before the source is
    // destroyed.
    EXPECT_TRUE(source->documentExists(0));
    source.reset();  // joins the producer's thread through the pipeline; a hang or a race fails here
    SUCCEED();
}

// --- Metadata ---------------------------------------------------------------------------------

TEST_F(PageModeSourceTest, PageMetadataFromTheFixedPage) {
    auto p = plan({1});
    // Adds page 1 and keeps a reference to it. The reference holds only while the vector of pages
    // does not grow again.
    PlannedPage& page = p->documents[0].emplace_back();
    p->documents[0][0].cropBox = {10, 20, 300, 400};
    p->documents[0][0].trimBox = {1, 2, 3, 4};
    page.width = 600;
    page.height = 400;
    page.contentBox = {5, 6, 7, 8};
    auto source = start(p);
    auto first = source->getPageLevelMetadata(0, 0);
    // The media box is in points: 816 * 3/4 = 612 and 1056 * 3/4 = 792. The crop and trim boxes
    // below keep the numbers of the fixed page.
    EXPECT_EQ(first->boxes.mediaBox, KPL::RectTmpl<double>(0, 0, 612, 792));
    EXPECT_EQ(first->boxes.cropBox, KPL::RectTmpl<double>(10, 20, 300, 400));
    EXPECT_EQ(first->boxes.trimBox, KPL::RectTmpl<double>(1, 2, 3, 4));
    EXPECT_LT(first->boxes.bleedBox.width, 0);  // unset stays unset
    EXPECT_LT(first->boxes.artBox.width, 0);
    EXPECT_EQ(first->domIds.size(), 1u);
    EXPECT_EQ(first->domIds[0], 1000u);
    // The same factor of 3/4 for page 1: 600 becomes 450 and 400 becomes 300.
    EXPECT_EQ(source->getPageLevelMetadata(0, 1)->boxes.mediaBox, KPL::RectTmpl<double>(0, 0, 450, 300));
    // The fixed page holds its art box as its content box.
    EXPECT_EQ(source->getPageLevelMetadata(0, 1)->boxes.artBox, KPL::RectTmpl<double>(5, 6, 7, 8));
    // One metadata object and one page fetch (flag 1) for repeated requests.
    EXPECT_EQ(source->getPageLevelMetadata(0, 0).get(), first.get());
    EXPECT_EQ(source->getPageId(0, 0), first->pageId);
    PageBoxes boxes;
    source->getPageBoxes(0, 0, boxes);
    EXPECT_EQ(boxes.mediaBox, first->boxes.mediaBox);
    size_t fetches = 0;
    for (auto& r : p->log())
        if (std::get<0>(r) == 1 && std::get<2>(r) == 0) {
            ++fetches;
            EXPECT_EQ(std::get<3>(r), 1u);
        }
    EXPECT_EQ(fetches, 1u);
    // Without "PDFMETADATA" every page gets a fresh identity of its own.
    EXPECT_NE(first->pageId, 0u);
    EXPECT_NE(first->pageId, source->getPageLevelMetadata(0, 1)->pageId);
    EXPECT_TRUE(first->annotations.empty());
    EXPECT_FALSE(first->objectStore);
    EXPECT_EQ(first->boxes.rotate, 0);
    EXPECT_EQ(errorCodeOf([&] { source->getPageLevelMetadata(0, 2); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    // A document that does not exist has its own code here, distinct from a page past the end of a
    // known document.
    EXPECT_EQ(errorCodeOf([&] { source->getPageLevelMetadata(1, 0); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { source->getDocumentLevelMetadata(1); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
    auto documentMetadata = source->getDocumentLevelMetadata(0);
    EXPECT_EQ(documentMetadata.get(), source->getDocumentLevelMetadata(0).get());
    EXPECT_FALSE(documentMetadata->jobTicket);
}

TEST_F(PageModeSourceTest, TicketsOfDocumentsAndPagesAreCopiedIntoTheirMetadata) {
    auto p = plan({1});
    p->tickets = true;
    auto source = start(p);
    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, 0);
    KPL::shared_ptr<CPageLevelMetadata> metadata = source->getPageLevelMetadata(0, 0);
    ASSERT_TRUE(metadata->jobTicket);
    EXPECT_NE(metadata->jobTicket.get(), page->getJobTicket().get());  // a copy, not the page's own
    EXPECT_EQ(metadata->jobTicket->getContent()->getContentKind(), KPL::eJobTkContentPage);
    KPL::shared_ptr<CDocumentLevelMetadata> document = source->getDocumentLevelMetadata(0);
    ASSERT_TRUE(document->jobTicket);
    EXPECT_EQ(document->jobTicket->getContent()->getContentKind(), KPL::eJobTkContentDocument);
}

// A job made from a PDF: its storage gives the page identities and object
// stores, the exact boxes and the rotation of the pages it records.
TEST_F(PageModeSourceTest, PdfMetadataStorageGivesThePdfSideOfThePages) {
    // A reference to object n of generation 0, to match the ids under which the objects are stored
    // below.
    auto ref = [](int32_t n) { return IPDFReference::create(PDFReferenceId{n, 0}); };
    auto storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
    KPL::CPDFMetadataStorage::Data data;
    data.session = KPL::shared_ptr<KPL::ISession>(root);
    ASSERT_TRUE(storage->init(data));
    KPL::shared_ptr<IPDFDictionary> catalog = IPDFDictionary::create(f(), 0);
    // Object 2 itself is not stored; only the reference is compared, at the end of the test.
    catalog->put("Pages", ref(2));
    // A form of one text field and one article thread.
    auto acroForm = IPDFDictionary::create(f(), 0);
    auto fields = IPDFArray::create(0, false);
    fields->append(ref(30));
    acroForm->put("Fields", fields);
    catalog->put("AcroForm", acroForm);
    auto field = IPDFDictionary::create(f(), 0);
    field->put("T", IPDFString::create("name", false, false));
    field->put("FT", IPDFName::create(f(), "Tx"));
    // Stored under the id that Fields refers to, so the form can find its field through the
    // storage.
    storage->putIndirectObject(PDFReferenceId{30, 0}, field);
    auto threads = IPDFArray::create(0, false);
    threads->append(ref(40));
    catalog->put("Threads", threads);
    auto thread = IPDFDictionary::create(f(), 0);
    thread->put("Type", IPDFName::create(f(), "Thread"));
    storage->putIndirectObject(PDFReferenceId{40, 0}, thread);
    storage->setCatalog(catalog);
    KPL::CPDFMetadataStorage::FileFacts facts;
    facts.root = ref(1);
    facts.crossReferenceLow = 1000;  // the storage knows its file's structure
    storage->setFileFacts(facts);
    // Records two of the three pages planned below. Page numbers in the storage start at 1 and the
    // source's at 0, so entry 1 describes page 0 of the document; the third page is left to its
    // fixed page.
    for (int32_t n = 0; n < 2; ++n) {
        KPL::CPDFMetadataStorage::PageEntry entry;
        entry.pageReference = ref(10 + n);
        entry.pageDictionary = IPDFDictionary::create(f(), 0);
        entry.pageDictionary->put("Type", IPDFName::create(f(), "Page"));
        if (n == 0) {
            // A square, and an annotation without Rect that is left out.
            auto annots = IPDFArray::create(0, false);
            for (bool rect : {true, false}) {
                auto annot = IPDFDictionary::create(f(), 0);
                annot->put("Type", IPDFName::create(f(), "Annot"));
                annot->put("Subtype", IPDFName::create(f(), "Square"));
                if (rect) {
                    auto r = IPDFArray::create(0, false);
                    for (int v : {10, 10, 50, 50}) r->append(IPDFInteger::create(v));
                    annot->put("Rect", r);
                }
                annots->append(annot);
            }
            entry.pageDictionary->put("Annots", annots);
            // Each box is x, y, width and height in points. Slot 2 is left alone, and the bleed
            // box is expected to be unset for it.
            entry.boxes[0] = {10, 20, 600, 800};  // media, away from the origin
            entry.boxes[1] = {20, 30, 500, 700};  // crop
            entry.boxes[3] = {10, 20, 72, 72};    // trim at the media origin
            // Expected back as the rotation of the page.
            entry.values[0] = 90;
        }
        storage->registerPage(n + 1, PDFReferenceId{10 + n, 0}, entry);
        storage->putIndirectObject(PDFReferenceId{10 + n, 0}, entry.pageDictionary);
    }
    auto p = plan({3});
    p->pdfMetadata = storage;
    p->documents[0][2].cropBox = {1, 2, 3, 4};
    auto source = start(p);
    auto first = source->getPageLevelMetadata(0, 0);
    EXPECT_EQ(first->boxes.mediaBox, KPL::RectTmpl<double>(10, 20, 600, 800));
    // Moved by the media box's corner, then into DOM units over the fixed page's 1056.
    EXPECT_EQ(first->boxes.cropBox, CPageModeSource::pdfBoxToDOM({10, 10, 500, 700}, 1056));
    // The trim box starts at the media corner, so it moves to (0, 0). Its 72 points become 96
    // units, and with y counted from the top it starts at 1056 - 96 = 960.
    EXPECT_EQ(first->boxes.trimBox, KPL::RectTmpl<double>(0, 960, 96, 96));
    EXPECT_LT(first->boxes.bleedBox.width, 0);
    EXPECT_EQ(first->boxes.rotate, 90);
    EXPECT_TRUE(first->objectStore);
    // Two annotations were listed, but only the one with a Rect is made.
    ASSERT_EQ(first->annotations.size(), 1u);
    EXPECT_EQ(first->annotations[0]->getType(), IAnnotation::eATSquare);
    // A recorded page without boxes keeps the fixed page's media box, its others unset.
    auto second = source->getPageLevelMetadata(0, 1);
    EXPECT_EQ(second->boxes.mediaBox, KPL::RectTmpl<double>(0, 0, 612, 792));
    EXPECT_LT(second->boxes.cropBox.width, 0);
    EXPECT_EQ(second->boxes.rotate, 0);
    EXPECT_NE(first->pageId, second->pageId);
    // A page the storage does not list keeps the boxes of the fixed page.
    auto third = source->getPageLevelMetadata(0, 2);
    EXPECT_EQ(third->boxes.cropBox, KPL::RectTmpl<double>(1, 2, 3, 4));
    auto document = source->getDocumentLevelMetadata(0);
    EXPECT_TRUE(document->objectStore);
    // The document side: the form with its field, the threads and the file's own facts.
    ASSERT_TRUE(document->form);
    ASSERT_EQ(document->form->getFields().size(), 1u);
    EXPECT_EQ(std::string_view(document->form->getFields()[0]->getPartialName()), "name");
    EXPECT_TRUE(document->threads);
    ASSERT_TRUE(document->fileInformation);
    EXPECT_EQ(document->fileInformation->rootReference, (PDFReferenceId{1, 0}));
    EXPECT_EQ(document->fileInformation->pagesReference, (PDFReferenceId{2, 0}));

    // A property of another kind is no storage: no PDF side at all.
    auto q = plan({1});
    // The property is present but holds a plain DOM node instead of a storage.
    q->pdfMetadata = KPL::createInstance<KPL::IDOMNode>(f(), KPL::DOMClassID::CDOMContentRoot);
    auto other = start(q);
    EXPECT_FALSE(other->getPageLevelMetadata(0, 0)->objectStore);
    EXPECT_FALSE(other->getDocumentLevelMetadata(0)->objectStore);
    EXPECT_FALSE(other->getDocumentLevelMetadata(0)->form);
    EXPECT_FALSE(other->getDocumentLevelMetadata(0)->threads);
    EXPECT_FALSE(other->getDocumentLevelMetadata(0)->fileInformation);
}

// File information that cannot be read (a catalog without Pages) is left
// out with a warning; the rest of the document side is still made.
TEST_F(PageModeSourceTest, UnreadableFileInformationIsLeftOut) {
    std::string warnings;
    KPL::setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &warnings);
    auto storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
    KPL::CPDFMetadataStorage::Data data;
    data.session = KPL::shared_ptr<KPL::ISession>(root);
    ASSERT_TRUE(storage->init(data));
    // The catalog is empty, so it has no Pages entry.
    storage->setCatalog(IPDFDictionary::create(f(), 0));
    KPL::CPDFMetadataStorage::FileFacts facts;
    facts.root = IPDFReference::create(PDFReferenceId{1, 0});
    // The same value as in the test above, where the file information is made; here the catalog
    // lacks Pages.
    facts.crossReferenceLow = 1000;
    storage->setFileFacts(facts);
    auto p = plan({1});
    p->pdfMetadata = storage;
    auto source = start(p);
    KPL::shared_ptr<CDocumentLevelMetadata> document;
    // Zero means that no error was raised: the problem shows only as a warning and an absent
    // fileInformation.
    EXPECT_EQ(errorCodeOf([&] { document = source->getDocumentLevelMetadata(0); }), 0);
    // The callback holds a pointer to the local string, so it is taken back before the assertion
    // below can leave the function.
    KPL::setWarningCallback(nullptr, nullptr);
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->objectStore);
    EXPECT_FALSE(document->fileInformation);
    EXPECT_NE(warnings.find("TulnOrvo::CPDFFileInformation::read: The file information could not be read"),
              std::string::npos)
        << warnings;
}

// Points become DOM units by a factor of 4/3, and y is turned to count from the top of a page of
// height h. For {36, 36, 540, 720} on 1056: x is 48, the size is 720 by 960, and y is 1056 - (36 +
// 720) * 4/3 = 48.
TEST_F(PageModeSourceTest, PdfBoxConversion) {
    struct Case {
        KPL::RectTmpl<double> box;
        double h;
        KPL::RectTmpl<double> expected;
    };
    // The last two rows are unset boxes. A negative height alone is enough, and the result is the
    // plain unset box {0, 0, -1, -1} rather than converted numbers.
    for (const Case& c : std::vector<Case>{
             {{36, 36, 540, 720}, 1056, {48, 48, 720, 960}},
             {{0, 0, 72, 72}, 1056, {0, 960, 96, 96}},  // a TrimBox at the media origin, translated first
             {{0, 0, -1, -1}, 1056, {0, 0, -1, -1}},
             {{5, 5, 10, -2}, 1056, {0, 0, -1, -1}},
         })
        EXPECT_EQ(CPageModeSource::pdfBoxToDOM(c.box, c.h), c.expected);
}

}  // namespace TulnOrvo::test
