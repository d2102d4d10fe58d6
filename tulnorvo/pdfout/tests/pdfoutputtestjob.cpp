/*
 * Swaps the process's job factory for one whose jobs write no PDF but note each call in a shared
 * log, which a test reads afterwards. The log's fields also steer the jobs: failure flags and
 * start-up text are read at call time, so they can be set after the factory is installed.
 */
#include "pdfoutputtestjob.h"

#include "kplerror.h"

namespace TulnOrvo::test {

namespace {

class CRecordingJob : public IPDFOutputJob {
public:
    explicit CRecordingJob(std::shared_ptr<CJobLog> log) : m_log(std::move(log)) {}
    void beginPDFOutputJob(const KPL::PDFOutputJobOptions& options,
                           const KPL::shared_ptr<KPL::IOutputStream>& stream) override {
        m_log->calls.push_back("begin");
        // Calls add up across jobs, while the record and stream hold just the latest job's values.
        m_log->record = options;
        m_log->stream = stream;
        if (!m_log->writeOnBegin.empty()) {
            stream->open();
            stream->completeWriteOrThrow(m_log->writeOnBegin.c_str());
        }
    }
    void prepareDocumentMetadata(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& catalog) override {
        m_log->calls.push_back("prepare");
        m_log->prepared = catalog;
    }
    void distillPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) override {
        m_log->calls.push_back("page");
        // The call is logged before the throw, so a failed page shows up in calls but not in
        // pages.
        if (m_log->failDistill) KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, "test", 1, "distill");
        m_log->pages.push_back(page);
    }
    void writeDocumentObjects(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& catalog, bool incremental,
                              int32_t cjkFormLanguage) override {
        m_log->calls.push_back("objects");
        m_log->written = catalog;
        m_log->incremental = incremental;
        m_log->cjkFormLanguage = cjkFormLanguage;
    }
    void endJob() override {
        m_log->calls.push_back("end");
        if (m_log->failEndJob) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "test", 2);
    }

private:
    std::shared_ptr<CJobLog> m_log;
};

}  // namespace

std::string CJobLog::joined() const {
    std::string out;
    // The calls begin, page, end give "begin page end"; no calls give an empty string.
    for (const auto& c : calls) out += (out.empty() ? "" : " ") + c;
    return out;
}

CRecordingJobs::CRecordingJobs() {
    // The factory captures this pointer by value, not the object, so a job that outlives
    // CRecordingJobs still has a live log.
    std::shared_ptr<CJobLog> shared = log;
    m_previous = setPDFOutputJobFactory([shared](const KPL::shared_ptr<ITulnOrvo>&) {
        ++shared->jobsMade;
        return std::unique_ptr<IPDFOutputJob>(new CRecordingJob(shared));
    });
}

// Nested recorders must be destroyed in reverse order, or a stale factory is put back.
CRecordingJobs::~CRecordingJobs() { setPDFOutputJobFactory(std::move(m_previous)); }

}  // namespace TulnOrvo::test
