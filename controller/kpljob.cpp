/*
 * Tracks work done elsewhere: the worker ends the job through finish or fail, while others wait,
 * read the error or ask for an abort. The first ending wins and later ones are ignored. One mutex
 * guards the end and the error; the abort flag is atomic and only a request, so the worker has to
 * check isAborted and still end the job.
 */
#include "kpljob.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "kplerror.h"

namespace KPL {

struct CKPLJob::CState {
    mutable std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::optional<CKPLError> error;
    std::atomic<bool> aborted{false};
};

namespace {
// The job keeps its own copy, since the caught error may be gone when it is read. Other error
// types are rebuilt from code, place, line and parameters.
CKPLError copyError(const IKPLError& e) {
    if (const auto* k = dynamic_cast<const CKPLError*>(&e)) return *k;
    CKPLError c(e.getErrorCode(), e.getPlace(), e.getLine());
    for (int i = 0; i < CKPLError::kMaxParameters; ++i) {
        KPLString p = e.getParameter(i);
        c.setParameter(i, p);
    }
    return c;
}
}  // namespace

CKPLJob::CKPLJob() : m_state(new CState) {}
CKPLJob::~CKPLJob() { delete m_state; }

int CKPLJob::wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> l(m_state->m);
    // The condition is tested before sleeping, so a wait of 0 simply polls.
    bool ended = m_state->cv.wait_for(l, std::chrono::milliseconds(milliseconds), [this] { return m_state->ended; });
    return ended ? kEnded : kRunning;
}

int CKPLJob::getErrorCode() const {
    std::lock_guard<std::mutex> g(m_state->m);
    return m_state->error ? m_state->error->getErrorCode() : 0;
}

void CKPLJob::rethrowError() const {
    std::optional<CKPLError> e;
    {
        std::lock_guard<std::mutex> g(m_state->m);
        e = m_state->error;
    }
    if (e) throw *e;
}

void CKPLJob::abort() { m_state->aborted.store(true); }
bool CKPLJob::isAborted() const { return m_state->aborted.load(); }

void CKPLJob::finish() {
    std::lock_guard<std::mutex> g(m_state->m);
    if (m_state->ended) return;
    m_state->ended = true;
    // Notified under the lock, so no waiter can see the end and delete the job before this call
    // returns.
    m_state->cv.notify_all();
}

void CKPLJob::fail(const IKPLError& error) {
    std::lock_guard<std::mutex> g(m_state->m);
    if (m_state->ended) return;
    m_state->error.emplace(copyError(error));
    m_state->ended = true;
    m_state->cv.notify_all();
}

// getErrorCode returns 0 for no error, so codes of 0 or less are replaced: fail(-5) stores
// KPL_ERR_UNDEFINED, fail(99) stores 99.
void CKPLJob::fail(int code) { fail(CKPLError(code > 0 ? code : KPL_ERR_UNDEFINED, "controller\\kpljob", __LINE__)); }

bool CKPLJob::hasEnded() const {
    std::lock_guard<std::mutex> g(m_state->m);
    return m_state->ended;
}

}  // namespace KPL
