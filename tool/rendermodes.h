// The two image modes: every page on one renderer on the main thread, or on
// worker threads sharing one renderer per chosen GPU, fed by the page queue.
// Both number the pages from 1 across the documents and take at most the
// first 10 pages of each document.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "pagerender.h"
#include "renderoptions.h"
#include "renderqueue.h"
#include "toolconsole.h"
#include "toolsdk.h"

inline constexpr uint32_t kPagesPerDocument = 10;

// What a mode works on: the options after the colour set-up, the job's
// documents and whether the process space came from an output intent.
struct CRenderJob {
    const CRenderOptions& options;
    IToolAssembly& assembly;
    bool usingOutputIntent = false;
    CToolConsole console;
};

// Fails with the first failing page; pages written before stay. The file of
// a page is written by one writer thread while the next page is fetched and
// rendered (CPageWriter); the lines, the files and the failure reported are
// those of one page after the other, and every file is complete on return.
void runSingleThreadedMode(const CRenderJob& job);
// Renders every page, then reports the first failed page (in page order) as
// "Error on page <n>" on err and SDK error 99 with the page's failure.
void runThreadedMode(const CRenderJob& job);

// The PDF mode: the first pages of every document rendered into one image
// each and written as one PDF file through the PDF output, on this thread.
// 16-bit depth with alpha is refused (error 99) before the file is made.
void runPDFMode(const CRenderJob& job);
// The image of a page at depth 16 as a Flate-compressed PDF image of the
// space's samples (rows of components x width x 2 bytes).
KPL::shared_ptr<KPL::IDOMImage> reencodeSixteenBitImage(IToolRoot& root, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                       const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                       uint32_t width, uint32_t height);
// The page that shows the image over the crop box: one path of the crop box
// filled with an image brush whose viewport is the crop box.
KPL::shared_ptr<KPL::IDOMFixedPage> makeImagePage(KPL::IKPLClassFactory* factory, double width, double height,
                                                  const KPL::RectTmpl<double>& cropBox,
                                                  const KPL::shared_ptr<KPL::IDOMImage>& image);

// The device indices to create renderers for: -1 (the automatic choice)
// unless all GPUs are asked for; then every discrete GPU and, unless
// integrated GPUs are excluded, the first other one, each announced on out.
// Error 99 when there is no device or none is left.
std::vector<int32_t> chooseGpuDevices(const CRenderOptions& options, FILE* out);

// One worker of the threaded mode.
struct CRenderThread {
    KPL::shared_ptr<IToolRenderer> renderer;  // shared by the workers of one GPU
    CRenderOptions options;                   // the worker's own copy
    CRenderQueue* queue = nullptr;
    FILE* out = stdout;
    CPageBuffers buffers;  // the worker's frame buffers, kept across its pages
    std::thread thread;
};

// The body of a worker: takes pages until it takes an end marker, which it
// puts back for the others.
void renderThreadMain(CRenderThread& worker);

// The workers of a run. Until finish has joined them, the destructor stops
// them (the pages still queued are dropped) and joins them: no worker
// outlives the queue and the records it uses.
class CRenderWorkers {
public:
    explicit CRenderWorkers(CRenderQueue& queue) : m_queue(queue) {}
    ~CRenderWorkers();
    CRenderWorkers(const CRenderWorkers&) = delete;
    CRenderWorkers& operator=(const CRenderWorkers&) = delete;

    // Starts one worker; std::system_error when no thread can be made.
    void start(const KPL::shared_ptr<IToolRenderer>& renderer, const CRenderOptions& options, FILE* out);
    // One end marker per worker, then every worker joined in start order.
    void finish();
    uint32_t size() const { return uint32_t(m_workers.size()); }

private:
    CRenderQueue& m_queue;
    std::vector<std::unique_ptr<CRenderThread>> m_workers;
    bool m_finished = false;
};
