/*
 * Passes rendered pages to a background thread through a single job slot, with one mutex and one
 * condition variable for both directions. write waits for the page before, fills the slot and sets
 * m_busy; run empties the slot, writes the file unlocked and then clears m_busy, leaving an
 * exception for the next wait to raise.
 */
#include "pagewriter.h"

CPageWriter::CPageWriter(const CRenderOptions& options, CPageBuffers& buffers)
    : m_options(options), m_buffers(buffers) {}

CPageWriter::~CPageWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CPageWriter::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_busy; });
    if (m_failure) {
        // Cleared before the throw, so the same failure is not raised again and later pages can
        // still be written.
        std::exception_ptr failure = std::move(m_failure);
        m_failure = nullptr;
        std::rethrow_exception(failure);
    }
}

void CPageWriter::write(CPageImage image, uint32_t pageNumber) {
    wait();
    if (m_options.renderType == eRenderNone) {
        m_buffers.give(std::move(image.buffer), image.size);
        return;
    }
    std::string name;
    try {
        name = pageFileName(m_options, pageNumber);
        if (!m_thread.joinable()) m_thread = std::thread(&CPageWriter::run, this);
    } catch (...) {
        m_buffers.give(std::move(image.buffer), image.size);
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = CJob{std::move(name), std::move(image)};
        m_busy = true;
    }
    m_changed.notify_all();
}

void CPageWriter::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_job || m_stop; });
        // A page handed over before the stop is still written: its file completes.
        if (!m_job) return;
        CJob job = std::move(*m_job);
        m_job.reset();
        lock.unlock();
        std::exception_ptr failure;
        try {
            writePageFile(m_options, job.name, job.image.width, job.image.height, job.image.rowStride,
                          job.image.buffer.get());
        } catch (...) {
            failure = std::current_exception();
        }
        // Given back before m_busy is cleared, and after a failure too, so the buffer is in the
        // pool when wait returns.
        m_buffers.give(std::move(job.image.buffer), job.image.size);
        lock.lock();
        m_failure = failure;
        m_busy = false;
        m_changed.notify_all();
    }
}
