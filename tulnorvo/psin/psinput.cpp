/*
 * Turns a PostScript or EPS stream into a document assembly in two stages: a distiller writes PDF
 * into a temporary stream pair, then a PDF input opens the reading end. The path overloads end in
 * the stream overload. UEL and prolog settings are read when open runs, so they must be set before
 * it. A job error kept by one open is gone after the next, so it has to be collected in between.
 */
#include "psinput.h"

#include "distiller.h"
#include "kplerror.h"
#include "kplstring.h"
#include "kpltempstore.h"
#include "tulnorvoimpl.h"
#include "tulnpdfin.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\psin\\psin";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

}  // namespace

CPSInput::CPSInput(const KPL::shared_ptr<ITulnOrvo>& root, bool eps,
                   const KPL::shared_ptr<IProgressMonitor>& progressMonitor)
    : m_root(root), m_creationMonitor(progressMonitor), m_eps(eps), m_progressMonitor(progressMonitor) {}

KPL::shared_ptr<IPSInput> CPSInput::create(const KPL::shared_ptr<ITulnOrvo>& root, bool eps,
                                           const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The cast also yields null for a null root, so both cases fail with the same code.
    if (!dynamic_cast<CTulnOrvo*>(root.get())) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CPSInput>(root, eps, progressMonitor);
}

KPL::shared_ptr<IDocumentAssembly> CPSInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Reached with a null root only when the object was built through the public constructor,
    // which skips the check in create.
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<IDistiller> made = CDistiller::create(m_root);
    auto* distiller = dynamic_cast<CDistiller*>(made.get());
    if (!distiller) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    configureDistiller(*distiller, m_eps, m_uelTerminated, m_prologStream);

    KPL::shared_ptr<KPL::IKPLTempStore> store = m_root->getTempStore();
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // Cleared before the run, so that if distill throws, throwJobError does not raise an earlier
    // job's error.
    m_jobError.reset();
    distiller->distill(stream, writer, m_progressMonitor);
    // Copied by value to outlive the local distiller. Such an error does not stop the open: the
    // PDF written so far is still opened below.
    if (const KPL::CKPLError* error = distiller->getJobError()) m_jobError = *error;

    // The PDF input gets no monitor, so the caller's abort object and tick are handed to the
    // distilling stage only.
    KPL::shared_ptr<IPDFInput> pdf = IPDFInput::create(m_root, nullptr);
    if (!pdf) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    return pdf->open(KPL::shared_ptr<KPL::IInputStream>(reader));
}

void CPSInput::throwJobError() const {
    if (m_jobError) throw *m_jobError;
}

// Reads the part's error by having it thrown and caught. If part 1 runs whole and parts 2 and 3
// fail, part 2's error stays, because later calls return early.
void CJobErrorRecord::keep(const IPSInput& part) {
    KPL::CKPLLock l(m_lock);
    if (m_error) return;
    try {
        part.throwJobError();
    } catch (const KPL::CKPLError& e) {
        m_error = e;
    }
}

void CJobErrorRecord::throwError() const {
    KPL::CKPLLock l(m_lock);
    if (m_error) throw *m_error;
}

void CPSInput::configureDistiller(IDistiller& distiller, bool eps, bool uelTerminated,
                                  const KPL::shared_ptr<KPL::IInputStream>& prologStream) {
    distiller.setResolution(0);
    distiller.setTrimToBBox(eps);
    // EPS jobs lose their preview section; PostScript jobs pass unchanged.
    distiller.setSkipEPSPreview(!eps);
    // The hexadecimal digits are the major and minor version: 0x16 gives a file headed %PDF-1.6.
    distiller.setPDFVersion(0x16);
    distiller.setTransfers(2);
    distiller.setPreserveUCRAndBG(true);
    distiller.setPreserveOverprint(true);
    distiller.setCompressPages(false);
    distiller.setTulnOptimizations(false);
    distiller.setRunPJLProlog(false);
    distiller.setRunDistillerProlog(false);
    distiller.setEmitViewerPreferences(true);
    distiller.setMonoImageCompression(2);
    distiller.setPrologStream(prologStream);
    distiller.setUELTerminated(uelTerminated);
}

KPL::shared_ptr<IDocumentAssembly> CPSInput::open(std::u16string_view path) {
    // The converted string lasts until the return statement ends, so the view stays valid
    // throughout openPath.
    return openPath(std::string_view(KPL::toUTF8SysString(path)));
}

KPL::shared_ptr<IDocumentAssembly> CPSInput::openPath(std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
    if (!stream) fail(KPL::KPL_ERR_FILE_NOT_FOUND, __LINE__);
    return open(stream);
}

KPL::shared_ptr<KPL::IRCObject> CPSInput::getParameterObject() { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

}  // namespace TulnOrvo
