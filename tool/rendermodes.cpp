/*
 * Draws the first pages of the job's documents and writes them out as image files, either one
 * after the other or spread over worker threads. Both ways number the pages through the same walk
 * over the documents. The sequential way hands a finished image to a writer and waits for it
 * before the next page prints or writes anything. The threaded way queues work items; workers take
 * them and store a failure in the item, and the main thread reads the items once the workers are
 * joined. An end marker, put back by the worker that takes it, stops the workers.
 */
#include "rendermodes.h"

#include <algorithm>
#include <exception>
#include <string>

#include "elapsedtimer.h"
#include "kplerror.h"
#include "pagerender.h"
#include "pagewriter.h"

namespace {

constexpr const char* kPlace = "tool\\rendermodes";

// Turns a missing renderer into an exception, so both modes can use the result without a null
// test.
KPL::shared_ptr<IToolRenderer> createRenderer(const CRenderJob& job, int32_t deviceIndex) {
    KPL::shared_ptr<IToolRenderer> renderer = job.options.root->createRenderer(deviceIndex);
    if (!renderer) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (job.usingOutputIntent) renderer->setUsingOutputIntent(true);
    renderer->setUse16BitInternalRendering(job.options.use16BitInternalRendering);
    return renderer;
}

// Calls visit(document, optional content, page index, page number) for the
// first pages of every document; returns the count of pages visited.
template <class Visit>
uint32_t forEachPage(IToolAssembly& assembly, Visit&& visit) {
    // The page number runs on across documents while the index p starts again at 0: documents of
    // 12 and 3 pages give the numbers 1 to 10 and 11 to 13, and 13 is returned.
    uint32_t pageNumber = 1;
    for (uint32_t d = 0; assembly.documentExists(d); ++d) {
        KPL::shared_ptr<IToolDocument> document = assembly.getDocument(d);
        KPL::shared_ptr<KPL::IRCObject> optionalContent = document->getOptionalContent();
        const uint32_t pages = std::min(document->getNumPages(), kPagesPerDocument);
        for (uint32_t p = 0; p < pages; ++p) visit(*document, optionalContent, p, pageNumber++);
    }
    return pageNumber - 1;
}

// Renders and writes one queued page; a failure is kept in the item.
void renderWorkItem(CRenderThread& worker, CRenderWorkItem& item) {
    try {
        // The content is fetched here and not when the page is queued, so that work falls on the
        // worker and its failure is kept like a rendering failure.
        KPL::shared_ptr<KPL::IDOMFixedPage> content = item.page->getContent();
        CPageRender page(worker.options, *item.page, content, &worker.buffers);
        page.prepare();
        page.render(*worker.renderer, item.optionalContent);
        page.releasePage();
        page.write(item.pageNumber);
    } catch (const KPL::IKPLError& e) {
        // runThreadedMode reads the flag and the text after the join; the worker itself goes on to
        // the next item.
        item.failed = true;
        item.message = describeError(e);
    } catch (const std::exception& e) {
        item.failed = true;
        item.message = e.what();
    } catch (...) {
        item.failed = true;
        item.message = "An unknown exception was thrown";
    }
}

}  // namespace

void runSingleThreadedMode(const CRenderJob& job) {
    FILE* out = job.console.out;
    KPL::shared_ptr<IToolRenderer> renderer = createRenderer(job, -1);
    // Declared before the writer that is built on it, so the buffers are destroyed after the
    // writer.
    CPageBuffers buffers;
    CPageWriter writer(job.options, buffers);
    CElapsedTimer total("Render Total");
    total.start();
    uint32_t pages = 0;
    try {
        pages = forEachPage(job.assembly, [&](IToolDocument& document,
                                              const KPL::shared_ptr<KPL::IRCObject>& optionalContent, uint32_t index,
                                              uint32_t pageNumber) {
            CElapsedTimer fetch("Fetch page ");
            CElapsedTimer timer("Render page");
            // The two flags decide which timing lines are printed: a page that fails while
            // rendering gets its fetch line alone, and one that fails while being fetched gets
            // neither.
            bool fetched = false, rendered = false;
            std::exception_ptr failure;
            CPageImage image;
            try {
                fetch.start();
                KPL::shared_ptr<IToolPage> page = document.getPage(index);
                KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
                fetch.stop();
                fetched = true;

                CPageRender render(job.options, *page, content, &buffers);
                render.prepare();
                timer.start();
                render.render(*renderer, optionalContent);
                timer.stop();
                rendered = true;
                render.releasePage();
                image = render.takeImage();
            } catch (...) {
                // Held back instead of thrown, because the wait below has to settle the previous
                // page first.
                failure = std::current_exception();
            }
            // The lines of this page come after the file of the page before
            // is complete, and not at all when that file failed: the output is
            // that of one page after the other.
            writer.wait();
            if (fetched) fetch.printLine(out);
            if (rendered) timer.printLine(out);
            if (failure) std::rethrow_exception(failure);
            // The wait above has emptied the writer's hands, so it holds one image at a time.
            writer.write(std::move(image), pageNumber);
        });
        // No further page follows to wait for the last one, so its file is completed, and its
        // failure raised, here.
        writer.wait();
    } catch (...) {
        // The page in the writer's hands comes before whatever failed here:
        // its failure, if it has one, is the one reported.
        writer.wait();
        throw;
    }
    // Stopped after the wait, so the total includes writing the last file.
    total.stop(int32_t(pages));
    total.printTotals(out);
}

std::vector<int32_t> chooseGpuDevices(const CRenderOptions& options, FILE* out) {
    if (!options.useAllGpus) return {-1};
    KPL::CKPLVector<TulnOrvo::CVornGpuDeviceInfo, 1> devices;
    options.root->enumerateGpuDevices(devices);
    if (devices.empty()) throwToolError(kPlace, __LINE__, "Found no Vulkan devices!\n");
    std::vector<int32_t> chosen;
    // Set by the first device that is not discrete, in enumeration order. Devices integrated,
    // discrete, integrated give {0, 1} when integrated ones are allowed and {1} when they are
    // excluded.
    bool otherSeen = false;
    for (uint32_t i = 0; i < devices.size(); ++i) {
        const TulnOrvo::CVornGpuDeviceInfo& device = devices[i];
        bool use = device.isDiscrete;
        if (!device.isDiscrete) {
            // Only the first integrated (or CPU) device may join, and only when asked.
            use = !otherSeen && !options.excludeIntegratedGpus;
            otherSeen = true;
        }
        if (!use) continue;
        writeText(out, "Using GPU \"");
        writeText(out, std::string_view(device.name.data(), device.name.size()));
        writeText(out, "\" at index " + std::to_string(i) + "\n");
        // The index is the position in the enumerated list, not in the chosen one, since
        // createRenderer takes it as a device index.
        chosen.push_back(int32_t(i));
    }
    if (chosen.empty()) {
        throwToolError(kPlace, __LINE__,
                       "useallgpus found no GPU to render on: every device found is integrated or a CPU device, "
                       "and excludeintegratedgpus=true leaves them out (excludeintegratedgpus=false uses the "
                       "first of them)");
    }
    return chosen;
}

void renderThreadMain(CRenderThread& worker) {
    try {
        for (;;) {
            std::shared_ptr<CRenderWorkItem> item = worker.queue->take();
            if (item->pageNumber == CRenderWorkItem::kEndMarker) {
                // Putting the marker back lets it stop the next worker too, so the others end even
                // if a single marker is queued.
                worker.queue->put(std::move(item));
                return;
            }
            // After an abandon the items are still taken, but unrendered, until the marker comes
            // up.
            if (!worker.queue->isAbandoned()) renderWorkItem(worker, *item);
        }
    } catch (const KPL::IKPLError&) {
        writeText(worker.out, "Exception IError in render thread!\n");
    } catch (const std::exception&) {
        writeText(worker.out, "std::exception in render thread!\n");
    }
}

void CRenderWorkers::start(const KPL::shared_ptr<IToolRenderer>& renderer, const CRenderOptions& options,
                           FILE* out) {
    auto worker = std::make_unique<CRenderThread>();
    worker->renderer = renderer;
    worker->options = options;
    worker->queue = &m_queue;
    worker->out = out;
    // The vector holds pointers, so a record keeps its address while later workers are added; the
    // running thread refers to it throughout.
    m_workers.push_back(std::move(worker));
    CRenderThread& record = *m_workers.back();
    try {
        record.thread = std::thread(renderThreadMain, std::ref(record));
    } catch (...) {
        // A record without a thread is taken out again, so the records match the workers that were
        // started.
        m_workers.pop_back();
        throw;
    }
}

void CRenderWorkers::finish() {
    m_finished = true;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        auto marker = std::make_shared<CRenderWorkItem>();
        marker->pageNumber = CRenderWorkItem::kEndMarker;
        m_queue.put(std::move(marker));
    }
    for (auto& worker : m_workers) {
        if (worker->thread.joinable()) worker->thread.join();
        // Frees the worker's buffers and its share of the renderer as soon as its thread has
        // ended.
        worker.reset();
    }
    m_workers.clear();
}

CRenderWorkers::~CRenderWorkers() {
    if (m_finished) return;
    // Must come before finish: otherwise the join would wait until the pages still queued had been
    // rendered.
    m_queue.abandon();
    try {
        // finish may throw after some records were joined and reset, hence the null test in the
        // handler below.
        finish();
    } catch (...) {
        // Joined or not, no thread object may be destroyed while joinable.
        for (auto& worker : m_workers)
            if (worker && worker->thread.joinable()) worker->thread.join();
    }
}

void runThreadedMode(const CRenderJob& job) {
    const CRenderOptions& options = job.options;
    // Declared outside the block of the workers, so it outlives the threads that take from it.
    CRenderQueue queue;
    const std::vector<int32_t> devices = chooseGpuDevices(options, job.console.out);
    std::vector<std::shared_ptr<CRenderWorkItem>> items;
    uint32_t pages = 0;
    CElapsedTimer total("Render Total");
    {
        CRenderWorkers workers(queue);
        for (int32_t device : devices) {
            KPL::shared_ptr<IToolRenderer> renderer = createRenderer(job, device);
            // With two devices and threadsPerGpu 3 this makes two renderers and six workers.
            for (uint32_t t = 0; t < options.threadsPerGpu; ++t) workers.start(renderer, options, job.console.out);
        }
        // Started after the renderers exist, so creating them is not part of the total.
        total.start();
        pages = forEachPage(job.assembly, [&](IToolDocument& document,
                                              const KPL::shared_ptr<KPL::IRCObject>& optionalContent,
                                              uint32_t index, uint32_t pageNumber) {
            auto item = std::make_shared<CRenderWorkItem>();
            item->pageNumber = pageNumber;
            item->optionalContent = optionalContent;
            // Pages are fetched on this thread. If that throws, the destructor of workers drops
            // what is queued and joins the threads before the exception goes on.
            item->page = document.getPage(index);
            // A second reference to the item, kept so that its result can be read after the worker
            // has let go of it.
            items.push_back(item);
            queue.put(std::move(item));
        });
        // The join is what makes the items readable below without a lock.
        workers.finish();
    }
    total.stop(int32_t(pages));
    total.printTotals(job.console.out);
    // The items lie in page order whatever order the workers finished in; if pages 3 and 5 failed,
    // page 3 is reported and the throw ends the loop.
    for (const auto& item : items) {
        if (!item->failed) continue;
        writeText(job.console.err, "Error on page " + std::to_string(item->pageNumber));
        throwToolError(kPlace, __LINE__, item->message);
    }
}
