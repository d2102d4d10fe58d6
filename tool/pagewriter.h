// The single-threaded mode's writer: one thread that writes the file of the
// page just rendered while the main thread fetches and renders the next. It
// holds at most one page, and a page is handed over only once the file of the
// page before is complete, so the files are written one at a time in page
// order, with the bytes the sequential loop gives them.
//
// Threads: every call comes from the thread that made the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pagerender.h"
#include "renderoptions.h"

class CPageWriter {
public:
    // The buffers take back every page's buffer once it is written.
    CPageWriter(const CRenderOptions& options, CPageBuffers& buffers);
    // Waits for the page in hand (its file completes), then joins the thread.
    ~CPageWriter();
    CPageWriter(const CPageWriter&) = delete;
    CPageWriter& operator=(const CPageWriter&) = delete;

    // Waits until the page handed over last is written and raises its
    // failure, once.
    void wait();
    // Waits as wait does, then settles the file's name and the refusals on
    // this thread and hands the page to the writer's thread (made at the first
    // page). For render type none the buffer goes straight back.
    // std::system_error when no thread can be made.
    void write(CPageImage image, uint32_t pageNumber);

private:
    struct CJob {
        std::string name;
        CPageImage image;
    };
    void run();

    const CRenderOptions& m_options;
    CPageBuffers& m_buffers;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<CJob> m_job;  // handed over, not yet taken
    bool m_busy = false;        // a page handed over is not yet written
    bool m_stop = false;
    std::exception_ptr m_failure;
    std::thread m_thread;
};
