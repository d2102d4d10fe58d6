/*
 * Runs a PDF input job for the SDK by passing its calls on to an interpreter instance that holds
 * the opened file. A job goes from begin, which creates the instance and opens the stream, through
 * the queries to end, which lets the instance go. Page and document queries go to the instance
 * itself, while object reads mostly go through its object accessor. Almost all of them throw when
 * no job is running. Streams that belong to the document rather than to its pages are read under a
 * guard that turns certain read failures into a warning and a null result.
 */
#include "pdfinputjob.h"

#include <string>

#include "kplerror.h"
#include "kplsession.h"
#include "optionalcontent.h"
#include "pdfstructure.h"
#include "orvojob.h"
#include "pdfobjectaccessor.h"
#include "pdfscans.h"
#include "tulninstanceimpl.h"
#include "tulnpdfjob.h"
#include "vmcore.h"

namespace KPL {

namespace {

const char* const kPlace = "tuln\\pdfinputjob";

class CPDFInputJob : public TulnOrvo::IPDFInputJob {
public:
    // The factory is kept as a plain pointer without a reference, so it has to outlive the job. It
    // must also be an ISession, which is checked only when an instance is needed.
    explicit CPDFInputJob(IKPLClassFactory* factory) : m_factory(factory) {}
    // Ends a job that was dropped without end(). The state test skips an instance whose job never
    // started or is already over.
    ~CPDFInputJob() override {
        if (m_instance && m_instance->getJobState() != CTulnInstance::eIdle) {
            try {
                m_instance->endJob();
            } catch (...) {
                // The job is going: an error at its end has no one to go to.
            }
        }
    }

    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    void begin(const Settings& settings) override {
        // One file at a time: a second begin() is refused until end() has released the instance.
        if (m_instance) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        auto* session = dynamic_cast<ISession*>(m_factory);
        if (!session) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        // The instance is stored before the file is opened. When opening throws, it therefore
        // stays in place, and end() has to be called before begin() can be tried again.
        m_instance = CTulnInstance::create(shared_ptr<ISession>(session));
        CTulnInstance::PdfInputSettings s;
        s.stream = settings.stream;
        s.sourceId = settings.sourceId;
        s.password.assign(settings.password.data(), settings.password.size());
        s.certificate = settings.certificate;
        s.blockFontFallback = settings.blockFontFallback;
        s.remapIdentityType11 = settings.remapIdentityType11Fonts;
        s.defaultRenderingIntent = settings.defaultRenderingIntent;
        s.base35Fonts = settings.base35FontReplacements;
        s.fontFolder.assign(settings.fontFolder.data(), settings.fontFolder.size());
        // Cached, so getPageCount needs no running job: it answers 0 before the first begin() and
        // keeps the last count after end().
        m_pageCount = m_instance->beginPDFInputJob(settings.progressMonitor, s);
        m_stream = settings.stream;
    }
    void end() override {
        m_stream = nullptr;
        if (!m_instance) return;
        // Moved into a local first, so the job counts as ended even if endJob throws, and the
        // instance is released on leaving. Calling end() again does nothing.
        shared_ptr<CTulnInstance> instance = std::move(m_instance);
        if (instance->getJobState() != CTulnInstance::eIdle) instance->endJob();
    }
    int32_t getPageCount() override { return m_pageCount; }

    shared_ptr<IDOMSecurityInfo> getSecurityInfo() override { return running().getSecurityInfo(); }
    shared_ptr<IDOMMetadata> getDocumentMetadata() override { return running().getFileInformation(); }
    shared_ptr<IInputStream> getMetadataStream() override {
        // Fetched outside the guard on purpose: running() throws KPL_ERR_UNDEFINED, a code
        // besideThePages swallows, and a call without a job would then look like a document
        // without readable metadata.
        CTulnInstance& instance = running();
        shared_ptr<IInputStream> stream;
        besideThePages("KPL::CPDFInputJob::getMetadataStream", "The document's /Metadata stream",
                       [&] { stream = instance.getMetadataStream(); });
        return stream;
    }

    shared_ptr<IDOMFixedPage> getFixedPage(uint32_t page) override { return running().getPage(page); }
    void getPageBoxes(uint32_t page, TulnOrvo::PageBoxes& boxes) override { running().getPageBoxes(page, boxes); }
    bool getPageReference(uint32_t page, TulnOrvo::PDFReferenceId& reference) override {
        uint32_t number = 0, generation = 0;
        // On false the caller's reference is left untouched.
        if (!running().getPageReference(page, number, generation)) return false;
        reference = TulnOrvo::PDFReferenceId{int32_t(number), int32_t(generation)};
        return true;
    }
    CKPLVector<shared_ptr<IDOMForm>, 1> getAnnotationAppearances(uint32_t page) override {
        return running().getAnnotationForms(page);
    }
    bool passedResourceLimit() override { return running().isPDFResourceLimitExceeded(); }
    void setDocumentObjects(const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                            const shared_ptr<TulnOrvo::IStructure>& structure) override {
        // The device's memberships learn their groups from it, its structure
        // lookups the elements; the job keeps both alive.
        m_optionalContent = optionalContent;
        m_structure = structure;
        // The page record exists only while the instance runs a job, so a call before begin()
        // merely keeps the two objects and the device does not see them.
        if (OrvoDomPage* page = m_instance ? orvoDomPageOf(m_instance->getInterpreterContext()) : nullptr) {
            page->optionalContent = optionalContent.get();
            page->structure = structure.get();
        }
    }

    // One level deep: references inside stay references. A missing object gives null.
    shared_ptr<TulnOrvo::IPDFObject> getObject(const shared_ptr<TulnOrvo::IPDFReference>& reference,
                                               bool convertStreams) override {
        // Obtained before any guarded read, so that a missing job is raised to the caller and not
        // reported as an unreadable stream.
        TulnOrvo::IPdfObjectAccessor& a = accessor();
        // A null reference asks for the document's catalog; the result is null when the file
        // yields none.
        if (!reference) {
            TulnOrvo::CTulnPtr<TulnOrvo::_dict_> catalog = a.getCatalog();
            return catalog ? a.readObject(catalog.get(), 0, convertStreams, false) : nullptr;
        }
        const int32_t number = reference->getObjectNumber(), generation = reference->getGeneration();
        // PDF numbers its objects from 1 and generations from 0. So "0 65535 R", the head of the
        // free list, gives null without asking the reader, and "1 0 R" goes on.
        if (number <= 0 || generation < 0) return nullptr;
        TulnOrvo::CTulnPtr<TulnOrvo::object> o = a.getObject(uint32_t(number), uint32_t(generation));
        // The reader answers null for an object that is not there.
        if (o.empty() || vmLiteral(o.get()) == VM_NULL) return nullptr;
        // Only streams get the guard; an error while reading any other kind of object reaches the
        // caller.
        if (!vmIsType(o.get(), VT_PDFSTREAM)) return a.readObject(o.get(), 0, convertStreams, false);
        shared_ptr<TulnOrvo::IPDFObject> stream;
        // If the data of object 12 fails with KPL_ERR_IO, the warning says "Stream 12 0 R cannot
        // be read; it is left out" and stream is still null, the same answer as for an absent
        // object.
        besideThePages("KPL::CPDFInputJob::getObject",
                       "Stream " + std::to_string(number) + " " + std::to_string(generation) + " R",
                       // Decoded Flate data stays a decoder over the file's bytes, which a writer
                       // can copy as they are.
                       [&] { stream = a.readObject(o.get(), 0, convertStreams, convertStreams); });
        return stream;
    }
    shared_ptr<TulnOrvo::IPDFDictionary> getDictionary(const shared_ptr<TulnOrvo::IPDFReference>& reference) override {
        if (!reference) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        // Tested here and not through running(), so a missing job gives KPL_ERR_GENERAL with a
        // message where the other queries give KPL_ERR_UNDEFINED. The argument is checked first,
        // so a null reference is KPL_ERR_BAD_ARGUMENTS either way.
        if (!m_instance)
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                     "Internal error: Tuln instance running in unexpected mode or accessor absent");
        return m_instance->getDictionary(reference);
    }
    shared_ptr<TulnOrvo::IPDFObject> getObjectAtPath(const shared_ptr<TulnOrvo::IPDFReference>& reference,
                                                     const char* const* keys) override {
        return running().getObjectByPath(reference, keys);
    }
    int32_t getXRefSize() override { return int32_t(running().getXRefSize()); }
    bool objectExists(const shared_ptr<TulnOrvo::IPDFReference>& reference) override {
        if (!reference) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        const int32_t number = reference->getObjectNumber(), generation = reference->getGeneration();
        // Numbers no object can have are answered before the accessor is asked for, so they give
        // false even when no job is running.
        if (number <= 0 || generation < 0) return false;
        return accessor().objectExists(uint32_t(number), uint32_t(generation));
    }
    shared_ptr<TulnOrvo::IPDFObject> getTrailer() override { return running().getTrailer(); }
    void getFileState(uint64_t& packed, bool& flag) override { accessor().getFileState(packed, flag); }
    void scanFonts(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor, bool makeType3DOMFonts,
                   CKPLVector<TulnOrvo::CPdfFontInfo, 1>& fonts) override {
        fonts = running().getFonts(makeType3DOMFonts, monitor.get());
    }
    void scanInks(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor, uint32_t firstPage, uint32_t endPage,
                  CKPLVector<TulnOrvo::CPdfScannedInk, 1>& inks) override {
        inks = accessor().scanInks(monitor.get(), firstPage, endPage);
    }
    // Needs no begin(): it works on the stream it is given, through an instance that is released
    // on return, and leaves the job's own state alone.
    void getIncrementalOffsets(const shared_ptr<IRAInputStream>& stream, CKPLVector<uint64_t, 1>& offsets) override {
        if (!stream) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        // An instance of its own: the job's, when there is one, is busy with its file.
        auto* session = dynamic_cast<ISession*>(m_factory);
        if (!session) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(session));
        instance->getIncrementalOffsets(nullptr, stream, offsets);
    }

private:
    // Streams come to the SDK only for what lies beside the pages (metadata,
    // scripts, appearances): one whose data cannot be read is left out with a
    // warning, as an object that is not there, instead of failing the document.
    template <typename Read>
    static void besideThePages(const char* function, const std::string& what, Read&& read) {
        try {
            read();
        } catch (const IKPLError& e) {
            // Only these two codes count as unreadable data. Other codes are rethrown unchanged,
            // and exceptions of other types are not caught at all. The caller's result keeps the
            // value it had, which is why callers start it as null.
            if (e.getErrorCode() != KPL_ERR_IO && e.getErrorCode() != KPL_ERR_UNDEFINED) throw;
            reportWarningMessage(function, (what + " cannot be read; it is left out").c_str());
        }
    }

    // The reference is good only until end(), which releases the instance behind it.
    CTulnInstance& running() {
        if (!m_instance) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return *m_instance;
    }

    // The accessor the instance made when the file opened.
    TulnOrvo::IPdfObjectAccessor& accessor() { return running().pdfAccessor(); }

    IKPLClassFactory* m_factory;
    shared_ptr<CTulnInstance> m_instance;
    // These two are held because OrvoDomPage stores bare pointers to them. In the destructor,
    // endJob runs before the members are released, so the device's pointers stay valid while the
    // job ends.
    shared_ptr<TulnOrvo::IOptionalContent> m_optionalContent;
    shared_ptr<TulnOrvo::IStructure> m_structure;
    shared_ptr<IRAInputStream> m_stream;
    int32_t m_pageCount = 0;
};

}  // namespace

// The class parameters are ignored; what the job works on arrives later, with the settings of
// begin().
shared_ptr<IKPLObject> createPDFInputJob(const CClassParams*, IKPLClassFactory* factory) {
    return makeObject<CPDFInputJob>(factory);
}

}  // namespace KPL
