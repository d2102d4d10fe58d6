// The PDF output job's pages and document objects, and the distill job:
// PostScript fed to an interpreter whose page device is the distiller, the
// finished PDF copied to the caller; the distiller's font files of a font map.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "distcomments.h"
#include "distilltext.h"
#include "domadapter.h"
#include "graphics.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "kpltime.h"
#include "orvojob.h"
#include "pdfmetadatastorage.h"
#include "pdfoutputtext.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"
#include "vmembed.h"
#include "vmnames.h"

namespace KPL {

namespace {

const char* const kPlace = "tuln\\tulndistjob";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }
[[noreturn]] void failPrivate(int line) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, line, "Internal error: Orvo private structure missing");
}

constexpr uint32_t kFeedBlock = 4096;

}  // namespace

// A request the distiller's SDK glue answers. The bridge always installs the
// glue, so every error a request reports is the request's own and fails the
// call (passing over an "undefined" would hide a page left out of the job's
// page map).
void CTulnInstance::sendDistRequest(const char* name) {
    const std::string text = std::string(name) + "\n";
    sendPostScript(text.c_str());
}

void CTulnInstance::distillPage(const shared_ptr<IDOMFixedPage>& page) {
    if (!m_context || !page || m_jobState != ePDFOutput) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    pushHostObject(page);
    sendPostScript("domprocesspage\n");
    // The page's entry in the object table (a page before the table has none to take).
    sendDistRequest("dist_setpageinfo");
}

void CTulnInstance::prepareDocumentMetadata(const shared_ptr<CPDFMetadataStorage>& objects) {
    if (!m_context || m_jobState != ePDFOutput) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    DomAdapterState* s = domAdapterStateOf(m_context);
    if (!p || !s) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_documentObjects = objects;
    s->sdkStorage = objects.get();
    sendDistRequest("dist_prepmetadata");
}

void CTulnInstance::writeDocumentObjects(const shared_ptr<CPDFMetadataStorage>& objects, bool incrementalUpdate,
                                         int32_t formFontLanguage) {
    if (!m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Forms and metadata are written under the document's own rendering intent.
    GsState* gs = gsCurrent(m_context);
    const VmConfig* config = m_context->g->config;
    if (gs && config && config->defaultRenderingIntent) gs->intent = nameSystem(m_context, int(config->defaultRenderingIntent));
    // Regenerated field appearances need a font for every script of their values.
    prepareForFormFonts(objects.get(), formFontLanguage);
    if (incrementalUpdate) {
        sendDistRequest("dist_emitnewforms");
        sendDistRequest("dist_incrementalupdate");
    } else {
        sendDistRequest("dist_metadata");
    }
}

void CTulnInstance::distillPostScript(const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output,
                                      const DistillJobOptions& o) {
    if (!m_context || !input || !output) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) failPrivate(__LINE__);
    p->interrupted = 0;
    p->firstPage = o.firstPage;
    p->lastPage = o.lastPage;
    p->stopRequested = 0;
    m_jobState = eDistill;
    m_distillOutput = output;
    m_distillTemp = nullptr;
    m_distillComments = o.commentHandler != nullptr;

    // Every failure from here ends the job: the instance is idle again after it.
    struct Ending {
        CTulnInstance* self;
        bool armed = true;
        ~Ending() {
            if (!armed) return;
            try {
                self->endDistillJob(false);
            } catch (...) {
            }
        }
    } ending{this};

    const std::string fontDevice(o.fontDevice), resourceDevice(o.resourceDevice);
    startTuln(fontDevice.empty() ? nullptr : fontDevice.c_str(),
              resourceDevice.empty() ? nullptr : resourceDevice.c_str());
    p = orvoPrivateOf(m_context);
    if (!p) failPrivate(__LINE__);
    p->firstPage = o.firstPage;
    p->lastPage = o.lastPage;
    p->stopRequested = 0;
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    setProgressMonitor(o.progressMonitor);
    const bool pageRange = o.firstPage != 0 || o.lastPage != 0;
    if (pageRange && !DeziRoze::installPageSelectionOperators(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);

    shared_ptr<IKPLTempStore> store = m_session ? m_session->getTempStore() : nullptr;
    m_distillTemp = store ? store->createTempObject() : nullptr;
    shared_ptr<IOutputStream> target = m_distillTemp ? shared_ptr<IOutputStream>(m_distillTemp->createWriter()) : nullptr;
    if (!target || !getKPLFS()->setStreamForFile(target, "out.pdf")) fail(KPL_ERR_UNDEFINED, __LINE__);

    bool panoseBound = false;
    if (o.panoseDatabase) {
        if (!getKPLFS()->setStreamForFile(o.panoseDatabase, "panose.db")) fail(KPL_ERR_UNDEFINED, __LINE__);
        panoseBound = true;
    }
    shared_ptr<IKPLTime> date = IKPLTime::create(m_classFactory, nullptr);
    if (!date) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    date->setToCurrentTime();
    // The distiller becomes the page device first: the parameters and marks that follow are its requests.
    // The device's own page is its 200-inch limit, not a page: a job that sets
    // no page size gets US Letter, the page the bridge's PDF jobs start with.
    // A key the distiller lacks (Duplex, Collate, MediaType...) is ignored, as
    // on the translator: a finishing request a PDF cannot carry must not lose
    // the job. Page sizes keep their own policy.
    KPLSysString setup = "<</OutputDevice (dist;filename=%kpl%out.pdf)>> setpagedevice\n"
                         "<</PageSize [612 792] /Policies <</PolicyNotFound 1 /PageSize 0>> >> setpagedevice\n";
    // The fonts added to the job, when no font or resource folders hold them: font resources of
    // "%vdxfont%", as a PDF job's installed fonts are.
    if (o.fontMap && fontDevice.empty() && resourceDevice.empty() && !o.fontMap->fonts.empty()) {
        sendPostScript("<< /Password () /FontResourceDir (%vdxfont%) >> setsystemparams\n");
        sendPostScript("copyfontstubs\n");
        CKPLFS* fonts = kplfsOfDevice(fsFindDevice(m_context, "%vdxfont%"));
        if (!fonts) fail(KPL_ERR_UNDEFINED, __LINE__);
        for (const auto& [name, entry] : o.fontMap->fonts)
            defineFontFileResource(*fonts, std::string_view(name.data(), name.size()),
                                   std::string_view(entry.fontFile.data(), entry.fontFile.size()), entry.fontType,
                                   entry.fontKind == 2);
    }
    setup += distillSetupText(o, date->toPDFString(true), panoseBound);

    shared_ptr<TulnOrvo::IProgressTick> progress = o.progressMonitor ? o.progressMonitor->getProgressTick() : nullptr;
    shared_ptr<IInputStream> body = input;
    if (progress && !dynamicCast<IRAInputStream>(input)) {
        // Measuring a stream that cannot seek reads it away: the job reads a copy that can.
        body = store ? shared_ptr<IInputStream>(store->makeRandomAccessCopy(input)) : nullptr;
        if (!body) fail(KPL_ERR_IO, __LINE__);
    }
    shared_ptr<IInputStream> source = body;
    if (o.prologStream || o.epilogStream || o.opi || o.commentHandler) {
        shared_ptr<CCompositeStream> composite = CCompositeStream::create(m_classFactory);
        if (!composite) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
        if (o.prologStream && !composite->addStream(o.prologStream)) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (!composite->addStream(body)) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (o.epilogStream && !composite->addStream(o.epilogStream)) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (o.opi) setup += "systemdict /distillerstuff get begin diststartOPI end\n";
        if (o.commentHandler) setup += "OrvoBeginCommentDict\n";
        if (o.opi || o.commentHandler) {
            std::string tail = "\n";
            if (o.commentHandler) tail += "OrvoEndCommentDict\n";
            if (o.opi) tail += "systemdict /distillerstuff get begin diststopOPI end\n";
            shared_ptr<IInputStream> last =
                IInputStream::createFromMemory(m_classFactory, tail.data(), int32_t(tail.size()), true, false);
            if (!last || !composite->addStream(last)) fail(KPL_ERR_UNDEFINED, __LINE__);
        }
        source = composite;
    }
    if (pageRange && !DeziRoze::installPageSelectionOperators(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (o.commentHandler && !DeziRoze::installCommentOperators(m_context, o.commentHandler))
        fail(KPL_ERR_UNDEFINED, __LINE__);
    if (progress) progress->setTotal(uint64_t(distillTickCount(getInputStreamLength(body))));

    try {
        source->open();
    } catch (const IKPLError&) {
        fail(KPL_ERR_IO, __LINE__);
    }
    struct Closing {
        IInputStream* stream;
        ~Closing() {
            try {
                stream->close();
            } catch (...) {
            }
        }
    } closing{source.get()};
    sendPostScript(setup.c_str());
    if (progress && !orvoPrivateOf(m_context)->interrupted) progress->tick();
    std::vector<char> block(kFeedBlock);
    for (;;) {
        const int32_t n = source->read(block.data(), kFeedBlock);
        if (n < 0) fail(KPL_ERR_IO, __LINE__);
        if (n == 0) break;
        OrvoPrivate* q = orvoPrivateOf(m_context);
        // Past the last page wanted the rest is read and dropped.
        if (q && q->stopRequested) continue;
        m_snippetError = false;
        if (q) q->conformanceMessage = nullptr;
        vmSendInput(m_context, block.data(), n);
        checkForErrors(false);
        // An aborted job reads nothing more: its caller is told so.
        if (orvoPrivateOf(m_context) && orvoPrivateOf(m_context)->interrupted) fail(KPL_ERR_JOB_ABORTED, __LINE__);
        if (progress) progress->tick();
    }
    ending.armed = false;
    endDistillJob(true);
}

void CTulnInstance::endDistillJob(bool check) {
    CKPLFS* fs = m_context ? kplfsOfDevice(fsFindDevice(m_context, "%kpl%")) : nullptr;
    if (!m_context || !fs || !m_distillOutput) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_jobState != eDistill) fail(KPL_ERR_UNDEFINED, __LINE__);
    struct Idle {
        CTulnInstance* self;
        CKPLFS* fs;
        ~Idle() {
            fs->clearStreams();
            self->m_jobState = eIdle;
            self->m_needsReboot = true;
            self->m_distillOutput = nullptr;
            self->m_distillTemp = nullptr;
            if (OrvoPrivate* q = orvoPrivateOf(self->m_context)) {
                q->interrupted = 0;
                q->stopRequested = 0;
                q->firstPage = q->lastPage = 0;
            }
        }
    } idle{this, fs};
    if (m_distillComments && !DeziRoze::removeJobOperators(m_context))
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal error: Failed to unregister operators!");
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) failPrivate(__LINE__);
    vmAttachThread(m_context);
    const int before = m_context->g->hostState;
    m_endingInput = before != HS_ENDED && before != HS_STOPPED;
    vmEndInput(m_context);
    // The progress count's last step is the end of the job.
    if (m_progressMonitor)
        if (shared_ptr<TulnOrvo::IProgressTick> progress = m_progressMonitor->getProgressTick()) progress->tick();
    struct Ended {
        bool& ending;
        ~Ended() { ending = false; }
    } ended{m_endingInput};
    if (m_distillTemp && fs->hasStreamForFile("out.pdf")) {
        shared_ptr<IInputStream> reader(m_distillTemp->createReader());
        if (!reader) fail(KPL_ERR_IO, __LINE__);
        m_distillOutput->open();
        reader->open();
        IInputStream::copyData(*reader, *m_distillOutput);
        reader->close();
        m_distillOutput->flush();
    }
    // The job's last errors, while its end of input and page range still hold.
    if (check) checkForErrors(true);
}

void CTulnInstance::writeDistillerStubs(const shared_ptr<TulnOrvo::CDistillerFontMap>& fontMap,
                                        std::string_view fontDevice, std::string_view resourceDevice) {
    if (!fontMap || !m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    OrvoPrivate* p = orvoPrivateOf(m_context);
    if (!p) failPrivate(__LINE__);
    p->interrupted = 0;
    if (fontMap->fonts.empty()) return;
    if (m_jobState != eIdle) fail(KPL_ERR_UNDEFINED, __LINE__);
    const std::string text = distillerFontLines(*fontMap, !fontDevice.empty(), !resourceDevice.empty());
    m_jobState = eDistill;
    struct Idle {
        CTulnInstance* self;
        ~Idle() {
            self->m_jobState = eIdle;
            self->m_needsReboot = true;
            if (OrvoPrivate* q = orvoPrivateOf(self->m_context)) q->interrupted = 0;
        }
    } idle{this};
    const std::string fonts(fontDevice), resources(resourceDevice);
    startTuln(fonts.empty() ? nullptr : fonts.c_str(), resources.empty() ? nullptr : resources.c_str());
    if (!vmAttachThread(m_context)) fail(KPL_ERR_UNDEFINED, __LINE__);
    sendPostScript(text.c_str());
    vmEndInput(m_context);
}

}  // namespace KPL
