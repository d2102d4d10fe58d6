// The PDF source: header search, the PDF input job and its restart after a
// failure, the job-level objects made at open, and the page and document
// queries answered from the job and the source's caches.
#include "pdfin.h"

#include "tulnpdfobjectsource.h"

#include <cstring>

#include "assembly.h"
#include "domclassids.h"
#include "domjobtk.h"
#include "domstructure.h"
#include "kplerror.h"
#include "kplopenfiles.h"
#include "kplplatform.h"
#include "kpltempstore.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

// Turns a stream into an open PDF source and answers page and document queries through an
// IPDFInputJob. CPDFInput holds the settings and makes a fresh CPDFSource for an open, a scan or a
// revision count; the source cuts off what precedes the header, starts the job and builds metadata
// on demand. The interpreter lock covers the job and its restart flag, the cache lock the catalog,
// the sequence and the metadata; the metadata load takes the cache lock first and the interpreter
// lock inside it. A failed query normally drops the job, and the next ensureInterpreter starts
// another on the same stream.
const char* const kPlace = "tulnorvo\\pdfin\\pdfin";

// Callers pass their own __LINE__, so the error names the place of the check and not this helper.
// Being noreturn, it may end a function that has a return type without a return statement.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
[[noreturn]] void failWith(int code, int line, std::string_view text) {
    KPL::throwKPLErrorWithMessage(code, kPlace, line, text);
}

// The array also holds the literal's closing zero, which the length below leaves out, so
// comparisons cover the five visible characters only.
constexpr char kHeader[] = "%PDF-";
constexpr uint32_t kHeaderLength = 5;
constexpr uint32_t kChunk = 128;

// A negative width or height marks a box the PDF does not give; pdfBoxToDOM writes -1 by -1 for
// the same purpose. A box of zero size counts as present.
bool absent(const KPL::RectTmpl<double>& box) { return box.width < 0 || box.height < 0; }

// A null monitor is allowed and gives a null abort object, so the unpackers can be made without
// progress reporting.
KPL::shared_ptr<IAbort> abortOf(const KPL::shared_ptr<IProgressMonitor>& monitor) {
    return monitor ? monitor->getAbort() : nullptr;
}

}  // namespace

// --- Base-35 font replacements --------------------------------------------------------------

const char* const CTulnBase35Fonts::kStandardNames[35] = {
    "AvantGarde-Book",        "AvantGarde-BookOblique",   "AvantGarde-Demi",          "AvantGarde-DemiOblique",
    "Bookman-Demi",           "Bookman-DemiItalic",       "Bookman-Light",            "Bookman-LightItalic",
    "Courier",                "Courier-Bold",             "Courier-Oblique",          "Courier-BoldOblique",
    "Helvetica",              "Helvetica-Bold",           "Helvetica-Oblique",        "Helvetica-BoldOblique",
    "Helvetica-Narrow",       "Helvetica-Narrow-Bold",    "Helvetica-Narrow-Oblique", "Helvetica-Narrow-BoldOblique",
    "NewCenturySchlbk-Roman", "NewCenturySchlbk-Bold",    "NewCenturySchlbk-BoldItalic", "NewCenturySchlbk-Italic",
    "Palatino-Roman",         "Palatino-Italic",          "Palatino-Bold",            "Palatino-BoldItalic",
    "Symbol",                 "Times-Roman",              "Times-Bold",               "Times-Italic",
    "Times-BoldItalic",       "ZapfChancery-MediumItalic", "ZapfDingbats"};

// Without a root or a font library the constructor returns early and leaves the table empty. The
// object still exists then, but setFont throws KPL_ERR_UNDEFINED, getFont gives an empty string
// and isFontFor says false.
CTulnBase35Fonts::CTulnBase35Fonts(const KPL::shared_ptr<ITulnOrvo>& root) : m_root(root) {
    if (!root) return;
    KPL::shared_ptr<KPL::IKPLObject> shared;
    if (!root->getSharedInstance(shared, KPL::IFontLibrary::classID)) return;
    m_fontLibrary = KPL::objectCast<KPL::IFontLibrary>(std::move(shared));
    if (!m_fontLibrary) return;
    for (const char* name : kStandardNames) m_table.emplace(name, Entry{});
}

// Assigns a font to one of the 35 standard names, or clears the assignment when fontName is empty.
// The entry is written last, so a call that throws leaves the earlier assignment as it was.
void CTulnBase35Fonts::setFont(std::string_view standardName, std::string_view fontName) {
    if (standardName.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root || !m_fontLibrary) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::CKPLLock l(m_lock);
    const auto it = m_table.find(standardName);
    if (it == m_table.end()) {
        KPL::CKPLError e(KPL::KPL_ERR_BAD_FONT, kPlace, __LINE__);
        e.setParameterUTF8(0, "Invalid base 35 font name");
        throw e;
    }
    // A font face can report two names. The one the caller did not use is kept as the alternate,
    // so isFontFor recognises the font under either of them.
    std::string alternate;
    if (!fontName.empty()) {
        auto* finder = dynamic_cast<ITulnFontFinder*>(m_root.get());
        if (!finder) fail(KPL::KPL_ERR_FONT_NOT_FOUND, __LINE__);
        KPL::shared_ptr<KPL::IDOMFontSource> source;
        uint32_t index = 0;
        finder->findFont(fontName, source, index);
        KPL::KPLSysString first, second;
        m_fontLibrary->getFaceNames(source, first, second, index);
        const std::string a = fontNameWithoutLineEnds(first), b = fontNameWithoutLineEnds(second);
        // The name asked for has to be one of the two the face reports. If the finder came back
        // with a face of another name, the last branch throws rather than recording a font that
        // was not asked for.
        if (fontName == a) alternate = b;
        else if (fontName == b) alternate = a;
        else {
            KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
            e.setParameterUTF8(0, "Internal Error: unexpected font name");
            throw e;
        }
        // When both face names are the same there is no second name to keep, and an empty
        // alternate says so.
        if (alternate == fontName) alternate.clear();
    }
    it->second = Entry{std::string(fontName), alternate};
}

// An unknown standard name and a known one without an assignment both give an empty string; the
// caller cannot tell them apart here.
KPL::KPLSysString CTulnBase35Fonts::getFont(std::string_view standardName) {
    KPL::CKPLLock l(m_lock);
    const auto it = m_table.find(standardName);
    return it == m_table.end() ? KPL::KPLSysString() : KPL::sysStr(it->second.assignedFont);
}

bool CTulnBase35Fonts::isFontFor(std::string_view standardName, std::string_view fontName) {
    KPL::CKPLLock l(m_lock);
    const auto it = m_table.find(standardName);
    // The test for an empty fontName is needed: an entry without an assignment holds two empty
    // strings, and an empty name would otherwise match it.
    if (it == m_table.end() || fontName.empty()) return false;
    return fontName == it->second.assignedFont || fontName == it->second.alternateName;
}

// --- Geometry ---------------------------------------------------------------------------------

namespace {
// The MediaBox a page runs with: the one it has, else US Letter in its user units.
KPL::RectTmpl<double> runMediaBox(const PageBoxes& boxes) {
    if (!absent(boxes.mediaBox)) return boxes.mediaBox;
    // With a user unit of 1 this is 612 by 792, with a user unit of 2 it is 1224 by 1584. The user
    // unit must therefore be filled in before this is called.
    return KPL::RectTmpl<double>(0, 0, 612.0 * boxes.userUnit, 792.0 * boxes.userUnit);
}
}  // namespace

// Converts a box from PDF points, with the origin at the bottom left, to DOM units of 96 per inch,
// measured from the top left corner of the MediaBox. An absent box stays absent, so callers can
// still see that the PDF had none.
KPL::RectTmpl<double> pdfBoxToDOM(const KPL::RectTmpl<double>& box, const KPL::RectTmpl<double>& mediaBox) {
    if (absent(box)) return KPL::RectTmpl<double>(0, 0, -1, -1);
    const double scale = 96.0 / 72.0;
    // Example: in a MediaBox of 0, 0, 612, 792 the box 36, 72, 540, 648 gets x = 36 * 4/3 = 48, y
    // = 1056 - (72 + 648) * 4/3 = 96, width 720 and height 864. The box's height is added before
    // the flip because the DOM's y names the top edge, the PDF's the bottom one.
    return KPL::RectTmpl<double>((box.x - mediaBox.x) * scale,
                                 mediaBox.height * scale - (box.y - mediaBox.y + box.height) * scale,
                                 box.width * scale, box.height * scale);
}

// Keeps the closing separator, so "fonts/map" gives "fonts/". Both kinds of slash are looked for,
// and a path without either gives an empty folder.
std::string fontFolderOf(std::string_view fontMapPath) {
    const size_t slash = fontMapPath.find_last_of("/\\");
    if (slash == std::string_view::npos) return {};
    return std::string(fontMapPath.substr(0, slash + 1));
}

// --- Source life cycle ------------------------------------------------------------------------

CPDFSource::CPDFSource() = default;

// The job ends first since it reads the registered stream, and the stream's registration goes
// last. The checks let a source that was never opened, or whose opening failed part way, be
// destroyed as well.
CPDFSource::~CPDFSource() {
    try {
        if (m_jobStarted && m_job) m_job->end();
        // The root's image caches hold decompressors over this source's file.
        if (m_jobStarted && m_root) m_root->flushCachesForSource(m_uniqueId);
        if (m_streamRegistered && m_stream) unregisterOpenSourceStream(m_stream);
    } catch (const KPL::IKPLError&) {
        KPL::reportWarningMessage("TulnOrvo::CPDFSource::~CPDFSource", "Swallowed exception in PDF Source destructor");
    }
}

// Must run before open or getIncrementalOffsets, which both refuse a source without a root.
void CPDFSource::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                      const CPDFInputSettings& settings) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_interpreterLock);
    m_root = root;
    m_progressMonitor = progressMonitor;
    // The settings are copied, so later changes to the input's own settings do not reach this
    // source. The table of font replacements is the exception: it is held by pointer, and once it
    // exists the input and its sources share it.
    m_settings = settings;
    m_restartNeeded = false;
    m_streamRegistered = false;
}

bool CPDFSource::isRestartNeeded() {
    KPL::CKPLLock l(m_interpreterLock);
    return m_restartNeeded;
}

// Returns the offset of the header, or -1 if there is none. The parameter is in and out: when the
// header is not at offset 0, the caller's stream is replaced by a subfile that begins at the
// header, so that positions inside the PDF count from there. The stream is closed again on the way
// out, before an error is thrown too.
int64_t CPDFSource::findHeader(KPL::shared_ptr<KPL::IRAInputStream>& stream) {
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    stream->open();
    // The fullest window is the first one, 5 bytes already read plus a chunk of 128, which is
    // exactly this size. Later rounds hold 4 kept bytes and a chunk, 132 in all.
    char window[kHeaderLength + kChunk];
    const bool started = stream->completeRead(window, kHeaderLength);
    if (started && std::memcmp(window, kHeader, kHeaderLength) == 0) {
        stream->close();
        return 0;
    }
    const int64_t length = stream->getLength();
    // Bytes that are there but cannot be read are a failed read, not a file without a header.
    if (!started && length >= int64_t(kHeaderLength)) {
        stream->close();
        fail(KPL::KPL_ERR_IO, __LINE__);
    }
    int64_t found = -1;
    // A file of five bytes or fewer that did not match above cannot hold a header further on, so
    // the search is skipped and the result stays -1.
    if (started && length > int64_t(kHeaderLength)) {
        // window[0 .. held) are the bytes at offsets base .. base + held.
        uint32_t held = kHeaderLength;
        int64_t base = 0;
        int64_t next = kHeaderLength;
        while (found < 0 && next < length) {
            // The last chunk is cut to what is left of the file, so a failing completeRead below
            // means a read error and not the end of the data.
            const uint32_t want = uint32_t(std::min<int64_t>(kChunk, length - next));
            if (!stream->completeRead(window + held, want)) {
                stream->close();
                fail(KPL::KPL_ERR_IO, __LINE__);
            }
            held += want;
            next += want;
            // The bound lets a comparison start only where five bytes are left in the window;
            // bytes past held are stale or unset.
            for (uint32_t i = 0; i + kHeaderLength <= held; ++i) {
                if (std::memcmp(window + i, kHeader, kHeaderLength) == 0) {
                    found = base + i;
                    break;
                }
            }
            // The last bytes start the next window, so a header across chunks is seen.
            const uint32_t keep = std::min<uint32_t>(held, kHeaderLength - 1);
            std::memmove(window, window + held - keep, keep);
            // Example: a header at offset 130 spans bytes 130 to 134, but the first window ends
            // with byte 132. Four bytes are kept, base becomes 129, and the next round finds the
            // match at index 1, giving 129 + 1 = 130. Keeping four bytes also means no complete
            // header is looked at twice.
            base += held - keep;
            held = keep;
        }
    }
    stream->close();
    // At offset 0 the stream can be used as it is, and at -1 there is nothing to cut, so both
    // leave the caller's stream alone.
    if (found > 0) {
        KPL::shared_ptr<KPL::IRAInputStream> tail = KPL::dynamicCast<KPL::IRAInputStream>(
            KPL::IInputStream::createSubfile(m_root.get(), stream, found, length - found));
        if (!tail) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
        stream = tail;
    }
    return found;
}

// The job is created through its class ID, so the implementation may be lacking at run time;
// callers get KPL_ERR_UNSUPPORTED then and never a null job.
KPL::shared_ptr<IPDFInputJob> CPDFSource::makeJob() {
    KPL::shared_ptr<IPDFInputJob> job = KPL::createInstance<IPDFInputJob>(m_root.get(), IPDFInputJob::classID);
    if (!job) failWith(KPL::KPL_ERR_UNSUPPORTED, __LINE__, "The PDF input job is not available");
    return job;
}

// Prepares the stream, starts the job, then makes the document sequence, the catalog and, if the
// PDF's metadata call for it, a job ticket. The interpreter lock is held throughout, so no query
// reaches the job before the objects exist.
void CPDFSource::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    KPL::CKPLLock l(m_interpreterLock);
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A source takes one successful open. A begin that fails resets m_job in startInterpreter, so
    // another attempt passes this test.
    if (!m_root || m_job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_inputStream = stream;
    // A registration can be left from getIncrementalOffsets or from an open whose job did not
    // begin. It has to go while m_stream still names the registered stream, before the assignment
    // below replaces it.
    if (m_streamRegistered) {
        unregisterOpenSourceStream(m_stream);
        m_streamRegistered = false;
    }
    m_stream = KPL::dynamicCast<KPL::IRAInputStream>(stream);
    // The header search and the job need random access, so a stream that offers only sequential
    // reading is copied to the temporary store first. m_inputStream keeps the caller's stream for
    // getInputStream.
    if (!m_stream) {
        KPL::shared_ptr<KPL::IKPLTempStore> store = m_root->getTempStore();
        if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_stream = store->makeRandomAccessCopy(stream);
        if (!m_stream) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    m_uniqueId = KPL::generateUniqueID();
    // The result is not looked at: a stream without a header goes to the job unchanged, and the
    // job decides whether it can be read. The call matters for its effect on m_stream, which may
    // become the subfile. Registration follows it, so that the stream registered is the one later
    // unregistered.
    findHeader(m_stream);
    registerOpenSourceStream(m_stream);
    m_streamRegistered = true;
    startInterpreter();

    KPL::shared_ptr<KPL::IDOMSecurityInfo> security = m_job->getSecurityInfo();
    KPL::shared_ptr<KPL::IDOMMetadata> metadata = m_job->getDocumentMetadata();
    KPL::IDOMDocumentSequence::Data record;
    record.jobMetadata = metadata;
    record.sourceObject = security;  // the assembly's security information
    record.documentCount = 1;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> sequence =
        KPL::createInstance<KPL::IDOMDocumentSequence>(m_root.get(), KPL::DOMClassID::CDOMDocumentSequence);
    if (!sequence || !sequence->init(record)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);

    KPL::shared_ptr<KPL::IDOMCatalog> catalog =
        KPL::createInstance<KPL::IDOMCatalog>(m_root.get(), KPL::DOMClassID::CDOMCatalog);
    if (!catalog) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    {
        // Each page gets an empty slot; null means its metadata have not been made yet.
        // requirePage checks an index against this size as well as against the page count, so the
        // vector must be sized before pages are asked for.
        KPL::CKPLLock c(m_cacheLock);
        m_catalog = catalog;
        m_documentSequence = sequence;
        m_pageMetadata.clear();
        m_pageMetadata.resize(uint32_t(m_pageCount.load()));
    }

    KPL::shared_ptr<KPL::IDOMJobTk> ticket;
    KPL::shared_ptr<KPL::IDOMJobTkContent> content;
    KPL::shared_ptr<KPL::IKPLNamespace> framework, keywords;
    createJobTicket(ticket, content, framework, keywords);
    KPL::PValue value;
    if (metadata && metadata->getProperty(2, "NumCopies", value))
        content->setParameterInit(keywords, u"JobCopiesAllDocuments", value);
    if (metadata && metadata->getProperty(2, "Duplex", value)) {
        // The string needs a name of its own because text only views its characters. Example:
        // DuplexFlipLongEdge becomes TwoSidedLongEdge, while a value other than the two known ones
        // leaves option null and sets no feature.
        const KPL::KPLString duplex = value.getString();
        const std::u16string_view text(duplex);
        const char* option = text == u"DuplexFlipLongEdge"    ? "TwoSidedLongEdge"
                             : text == u"DuplexFlipShortEdge" ? "TwoSidedShortEdge"
                                                              : nullptr;
        if (option) content->setFeatureOption(keywords, u"DocumentDuplex", KPL::CQName(keywords, std::string_view(option)));
    }
    // With neither a copy count nor a known duplex value the ticket is empty and is dropped, so
    // the sequence carries a ticket only when it says something.
    if (content->hasChildren()) sequence->setJobTicket(ticket);
}

void CPDFSource::open(std::string_view utf8Path) {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    open(KPL::IInputStream::createFromFile(m_root.get(), utf8Path));
}

// Makes an empty ticket with its content and returns the two print schema namespaces through the
// references. The standard namespaces are added before the lookups, which throw if either is not
// found, so the caller may use all four results without testing them.
void CPDFSource::createJobTicket(KPL::shared_ptr<KPL::IDOMJobTk>& ticket,
                                 KPL::shared_ptr<KPL::IDOMJobTkContent>& content,
                                 KPL::shared_ptr<KPL::IKPLNamespace>& framework,
                                 KPL::shared_ptr<KPL::IKPLNamespace>& keywords) {
    ticket = KPL::createInstance<KPL::IDOMJobTk>(m_root.get(), KPL::DOMClassID::CDOMJobTk);
    if (!ticket) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    KPL::IDOMJobTkContent::Data record;
    record.contentKind = 3;
    record.version = 1.0;
    record.contentInteger = 1;
    content = KPL::createInstance<KPL::IDOMJobTkContent>(m_root.get(), KPL::DOMClassID::CDOMJobTkContent);
    if (!content || !content->init(record)) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    ticket->setContent(content);
    content->addStandardNamespaces();
    framework = content->findNamespaceByUri(KPL::DOMNames::PrintSchemaFrameworkURI);
    keywords = content->findNamespaceByUri(KPL::DOMNames::PrintSchemaKeywordsURI);
    if (!framework || !keywords) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}

// Serves both the first open and a restart. A restart uses the same stream, source ID and
// settings, so what was cached under that ID still fits the new job. The lock is taken again
// although open and ensureInterpreter already hold it, so it must stay recursive.
void CPDFSource::startInterpreter() {
    KPL::CKPLLock l(m_interpreterLock);
    if (!m_root || m_uniqueId == 0 || !m_stream)
        failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Bad internal state while attempting to open an input PDF");
    m_job = makeJob();
    IPDFInputJob::Settings settings;
    settings.progressMonitor = m_progressMonitor;
    settings.stream = m_stream;
    settings.fontFolder = KPL::sysStr(m_settings.fontFolder);
    settings.sourceId = m_uniqueId;
    settings.password = KPL::sysStr(m_settings.password);
    settings.certificate = m_settings.certificate;
    settings.blockFontFallback = m_settings.blockFontFallback;
    settings.remapIdentityType11Fonts = m_settings.remapIdentityType11Fonts;
    settings.defaultRenderingIntent = m_settings.defaultRenderingIntent;
    settings.base35FontReplacements = m_settings.base35FontReplacements;
    // A job that did not begin must not stay in m_job: open and ensureInterpreter take a non-null
    // pointer as a job that is running.
    try {
        m_job->begin(settings);
    } catch (...) {
        m_job.reset();
        throw;
    }
    // A restarted job reads the same stream: the count and the cache stay.
    // (No cache lock here: a restart may run under the interpreter lock while
    // another thread loads the metadata, holding the cache lock.)
    const int32_t pages = m_job->getPageCount();
    // A negative count is stored as 0 because readers cast it to uint32_t, where -1 would turn
    // into 4294967295 and let every page index pass.
    m_pageCount.store(pages < 0 ? 0 : pages);
    m_jobStarted = true;
    // The optional content and the structure belong to the source and outlive a job. Once
    // loadDocumentLevelMetadata has kept them, each restarted job is given them here; without
    // this, pages made after a restart would lack them.
    if (m_jobHasDocumentObjects) m_job->setDocumentObjects(m_jobOptionalContent, m_jobStructure);
}

// The pointer is moved out first, so m_job is null even if end throws. An ordinary error while
// ending is swallowed, as the job is being given up anyway and a caller in recovering has a more
// useful error to pass on; a panic still goes through.
void CPDFSource::endJob() {
    KPL::shared_ptr<IPDFInputJob> old = std::move(m_job);
    if (!old || !m_jobStarted) return;
    try {
        old->end();
    } catch (const KPL::IKPLError& e) {
        if (KPL::isPanic(e)) throw;
    }
}

// Every use of m_job by a query goes through here under the interpreter lock, which the caller has
// to keep for as long as it uses the job. Otherwise another thread could drop it in between.
void CPDFSource::ensureInterpreter() {
    KPL::CKPLLock l(m_interpreterLock);
    if (m_restartNeeded) {
        // After dropJob the job is already gone and this does nothing. After a page that passed
        // the resource limit the old job is still running, and it is ended here.
        endJob();
        m_jobStarted = false;
        // Cleared before the start, which may throw. Inside recovering, dropJob then sets the flag
        // again, and the next query makes a new attempt.
        m_restartNeeded = false;
        startInterpreter();
    }
    if (!m_job) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Interpreter not started");
}

// Wraps the job of the moment, so it is called after ensureInterpreter and under the interpreter
// lock. An object source must not be kept across a restart, since it would go on naming the old
// job.
KPL::shared_ptr<IPdfObjectSource> CPDFSource::objectSource() {
    return CTulnPdfObjectSource::create(m_root, m_progressMonitor, m_job, m_pageCount.load());
}

// Only ends the job and notes that a new one is due. Starting it is left to the next query,
// because this runs while an error is on its way to the caller.
void CPDFSource::dropJob() {
    KPL::CKPLLock l(m_interpreterLock);
    endJob();
    m_restartNeeded = true;
}

// Runs a query and drops the job if it throws a KPL error, since the interpreter's state cannot be
// relied on afterwards. The error is always passed on; the query itself is not repeated. Calls may
// nest: a second dropJob finds no job and merely sets the flag again.
template <class F>
auto CPDFSource::recovering(bool passAbort, F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const KPL::IKPLError& e) {
        const int code = e.getErrorCode();
        // A panic leaves the job untouched. An abort does so only with passAbort, which
        // getFixedPage sets, so an aborted page costs no restart; for the other queries an abort
        // drops the job like any error.
        if (code != KPL::KPL_ERR_PANIC && !(passAbort && code == KPL::KPL_ERR_JOB_ABORTED)) dropJob();
        throw;
    }
}

// Lists the end offsets of the file's revisions without opening the source: the job made here is a
// temporary one and m_job stays null. That lets openIncrementalRevision call open on the same
// source afterwards. A stream without a header gives an empty list and no error.
void CPDFSource::getIncrementalOffsets(const KPL::shared_ptr<KPL::IRAInputStream>& stream,
                                       KPL::CKPLVector<uint64_t, 1>& offsets) {
    KPL::CKPLLock l(m_interpreterLock);
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root || m_job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (m_streamRegistered) unregisterOpenSourceStream(m_stream);
    m_stream = stream;
    m_inputStream = stream;
    m_streamRegistered = false;
    offsets.clear();
    // findHeader may replace the stream it is given. It works on this second pointer so that
    // m_stream remains the whole stream, which is the one registered.
    KPL::shared_ptr<KPL::IRAInputStream> clean = stream;
    const int64_t header = findHeader(clean);
    if (header < 0) return;
    registerOpenSourceStream(m_stream);
    m_streamRegistered = true;
    makeJob()->getIncrementalOffsets(clean, offsets);
    // The job counts from the header, the callers from the start of the stream. With the header at
    // 10, a reported offset of 500 becomes 510. Without the addition, revision would cut each
    // stream 10 bytes short.
    if (header > 0)
        for (uint64_t& offset : offsets) offset += uint64_t(header);
}

// Needs a running job and does not restart one, unlike the page queries. Within this code it is
// called straight after open.
void CPDFSource::scanFonts(const KPL::shared_ptr<IProgressMonitor>& monitor, bool makeType3DOMFonts,
                           KPL::CKPLVector<CPdfFontInfo, 1>& fonts) {
    KPL::CKPLLock l(m_interpreterLock);
    if (!m_job) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Interpreter not started");
    m_job->scanFonts(monitor, makeType3DOMFonts, fonts);
}

void CPDFSource::scanInks(const KPL::shared_ptr<IProgressMonitor>& monitor, uint32_t firstPage, uint32_t endPage,
                          KPL::CKPLVector<CPdfScannedInk, 1>& inks) {
    KPL::CKPLLock l(m_interpreterLock);
    if (!m_job) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Interpreter not started");
    m_job->scanInks(monitor, firstPage, endPage, inks);
}

// --- Queries ------------------------------------------------------------------------------------

bool CPDFSource::pageExists(uint32_t documentIndex, uint32_t pageIndex) {
    // A source holds exactly one document, so 0 is the only index allowed. Another index is an
    // error here, while a page index out of range just gives false.
    if (documentIndex != 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock c(m_cacheLock);
    return pageIndex < uint32_t(m_pageCount.load());
}

namespace {

// Runs one maker; a failure leaves its object out with a warning naming the
// maker, so one broken bookmark, label tree or destination costs only that.
template <class F>
void leftOutOnFailure(const char* function, const char* what, F&& make) {
    try {
        make();
    } catch (const KPL::IKPLError& e) {
        const int code = e.getErrorCode();
        // A panic or an abort concerns the whole run and not one object, so neither may be turned
        // into a warning; the caller's recovering decides about the job.
        if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
        KPL::reportWarning(function, "%s could not be read (error %d); the document is read without it", what, code);
    }
}

}  // namespace

// Runs inside loadDocumentLevelMetadata with both locks held, which is why it may write
// m_pageLabels directly. Each destination is guarded separately, and since push_back comes after
// create, one that fails leaves no empty entry in the list.
void CPDFSource::makeDocumentObjects(CDocumentObjectUnpacker& unpacker, CDocumentLevelMetadata& metadata) {
    if (unpacker.embeddedFilesStore && unpacker.embeddedFilesStore->hasRoot())
        leftOutOnFailure("TulnOrvo::IEmbeddedFiles::create", "The embedded files", [&] {
            // A tree root that is no dictionary could never be listed.
            const KPL::shared_ptr<IPDFObject> root = unpacker.embeddedFilesStore->getRoot();
            if (!root || (root->getType() != ePDFDictionary && root->getType() != ePDFStream))
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            metadata.embeddedFiles = IEmbeddedFiles::create(m_root, unpacker.embeddedFilesStore);
        });
    if (unpacker.pageLabelsStore && unpacker.pageLabelsStore->hasRoot())
        leftOutOnFailure("TulnOrvo::CPageLabels::getPageLabel", "The page labels", [&] {
            KPL::shared_ptr<IPageLabels> labels = IPageLabels::create(m_root, unpacker.pageLabelsStore);
            // Read now, so that a tree that cannot be read is left out once rather than failing every page.
            labels->getPageLabel(0);
            // Set only after the trial read above has succeeded. If it stays null,
            // getPageLevelMetadata skips labels for all pages.
            m_pageLabels = labels;
        });
    for (const auto& destination : unpacker.dictionaryDestinations) {
        const auto& key = destination.first;
        const auto& store = destination.second;
        // The target is optional: a key missing from the map passes nullptr, and the destination
        // is still made.
        auto target = unpacker.dictionaryDestinationTargets.find(key);
        leftOutOnFailure("TulnOrvo::INamedDestination::create", "A named destination", [&] {
            metadata.namedDestinations.push_back(INamedDestination::create(
                m_root, key, store,
                target == unpacker.dictionaryDestinationTargets.end() ? nullptr : target->second));
        });
    }
    for (const auto& destination : unpacker.nameTreeDestinations) {
        const auto& key = destination.first;
        const auto& entry = destination.second;
        auto target = unpacker.nameTreeDestinationTargets.find(key);
        leftOutOnFailure("TulnOrvo::INamedDestination::createFromNameTree", "A named destination", [&] {
            metadata.namedDestinations.push_back(INamedDestination::createFromNameTree(
                m_root, key, entry.first,
                target == unpacker.nameTreeDestinationTargets.end() ? nullptr : target->second, entry.second));
        });
    }
    if (unpacker.threadsStore && unpacker.threadsStore->hasRoot()) metadata.threads = IThreads::create(unpacker.threadsStore);
    if (unpacker.outline) metadata.outline = unpacker.outline;
}

// Loads the document's metadata once. The cache lock is held for the whole load, so other threads
// wait and then find the result instead of loading again. The interpreter lock is taken inside it;
// this order is the reason startInterpreter must stay away from the cache lock.
void CPDFSource::loadDocumentLevelMetadata() {
    KPL::CKPLLock c(m_cacheLock);
    if (m_documentMetadata) return;
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = IDocumentLevelMetadata::create(m_root);
    {
        KPL::CKPLLock l(m_interpreterLock);
        ensureInterpreter();
        CDocumentObjectUnpacker unpacker(m_root, abortOf(m_progressMonitor), objectSource(), m_catalog, m_uniqueId);
        if (unpacker.objectStore) metadata->objectStore = unpacker.objectStore;
        for (const auto& intent : unpacker.outputIntents) metadata->outputIntents.push_back(intent);
        metadata->optionalContent = unpacker.optionalContent;
        metadata->form = makeDocumentForm(m_root, unpacker);
        metadata->structure = makeDocumentStructure(m_root, unpacker);
        for (const KPL::shared_ptr<CObjectStore>& store :
             {unpacker.threadsStore, unpacker.formStore, unpacker.embeddedFilesStore, unpacker.outlineStore,
              unpacker.structureStore, unpacker.pageLabelsStore})
            if (store) metadata->objectStores.push_back(store);
        for (const KPL::shared_ptr<CObjectStore>& store : unpacker.formFieldStores) metadata->objectStores.push_back(store);
        for (const KPL::shared_ptr<CObjectStore>& store : unpacker.annotationStores)
            metadata->annotationStores.push_back(store);
        makeDocumentObjects(unpacker, *metadata);
        // Without it an output numbers every object anew.
        leftOutOnFailure("TulnOrvo::CPDFFileInformation::read", "The file information",
                         [&] { metadata->fileInformation = CPDFFileInformation::read(*objectSource()); });
    }
    // Published only when the whole load has succeeded. An error before this point leaves the
    // member null, and the next query loads again from the start.
    m_documentMetadata = metadata;
    // The interpreter lock was free for a moment, and another thread may have dropped the job
    // meanwhile, hence the second ensureInterpreter. The two objects are kept in members as well
    // as handed to this job, because startInterpreter needs them for the jobs that follow.
    KPL::CKPLLock l(m_interpreterLock);
    ensureInterpreter();
    m_jobOptionalContent = metadata->optionalContent;
    m_jobStructure = metadata->structure;
    m_jobHasDocumentObjects = true;
    m_job->setDocumentObjects(m_jobOptionalContent, m_jobStructure);
}

// Answers from the page's cached metadata if there are any, else asks the job and converts. The
// cache lock is released before the interpreter lock is taken, so this method adds no
// cache-then-interpreter nesting of its own. The result is not stored here; that is left to
// getPageLevelMetadata.
void CPDFSource::fetchPageBoxes(uint32_t pageIndex, PageBoxes& boxes) {
    {
        KPL::CKPLLock c(m_cacheLock);
        if (pageIndex >= uint32_t(m_pageCount.load())) KPL::throwVectorAccessError();
        if (pageIndex < m_pageMetadata.size() && m_pageMetadata[pageIndex]) {
            boxes = m_pageMetadata[pageIndex]->boxes;
            return;
        }
    }
    PageBoxes raw;
    {
        KPL::CKPLLock l(m_interpreterLock);
        ensureInterpreter();
        m_job->getPageBoxes(pageIndex, raw);
    }
    // The job gives the boxes without defaults: a page without a usable
    // MediaBox runs as US Letter, and the other boxes are placed on that.
    const KPL::RectTmpl<double> media = runMediaBox(raw);
    // Passed on as the job gave it, in points and possibly absent, while the other boxes are
    // converted. The callers fill the gap differently: getPageBoxes with US Letter,
    // getPageLevelMetadata with the size of the page actually made.
    boxes.mediaBox = raw.mediaBox;
    boxes.cropBox = pdfBoxToDOM(raw.cropBox, media);
    boxes.bleedBox = pdfBoxToDOM(raw.bleedBox, media);
    boxes.trimBox = pdfBoxToDOM(raw.trimBox, media);
    boxes.artBox = pdfBoxToDOM(raw.artBox, media);
    // Rotate counts in whole quarter turns clockwise.
    boxes.rotate = ((raw.rotate % 360) + 360) % 360 / 90 * 90;
    boxes.userUnit = raw.userUnit;
}

// Checks the index before a query enters recovering. A wrong index thrown from inside would drop a
// healthy job and cost a restart. The code lets each query report its own error; vector access has
// a thrower of its own.
void CPDFSource::requirePage(uint32_t pageIndex, int code) {
    KPL::CKPLLock c(m_cacheLock);
    if (pageIndex >= uint32_t(m_pageCount.load()) || pageIndex >= m_pageMetadata.size()) {
        if (code == KPL::KPL_ERR_VECTOR_ACCESS) KPL::throwVectorAccessError();
        fail(code, __LINE__);
    }
}

// The document index is ignored, unlike in the other page queries. The MediaBox comes back in
// points, the other boxes in DOM units relative to it.
void CPDFSource::getPageBoxes(uint32_t, uint32_t pageIndex, PageBoxes& boxes) {
    requirePage(pageIndex, KPL::KPL_ERR_VECTOR_ACCESS);
    recovering(false, [&] { fetchPageBoxes(pageIndex, boxes); });
    boxes.mediaBox = runMediaBox(boxes);
}

// Has the job make the page, then adds the page boxes and the rotation, which are set here and not
// left to the job.
KPL::shared_ptr<KPL::IDOMFixedPage> CPDFSource::getFixedPage(uint32_t documentIndex, uint32_t pageIndex) {
    if (documentIndex != 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    requirePage(pageIndex, KPL::KPL_ERR_PAGE_NOT_FOUND);
    return recovering(true, [&] {
        {
            KPL::CKPLLock c(m_cacheLock);
            if (pageIndex >= uint32_t(m_pageCount.load())) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        }
        // Must come first for two reasons. The job has to know the optional content and structure
        // before it makes a page. And below, the interpreter lock is held while fetchPageBoxes
        // takes the cache lock, the reverse of the load's order; once the load is done,
        // loadDocumentLevelMetadata returns under the cache lock alone, so the two orders do not
        // meet.
        loadDocumentLevelMetadata();
        KPL::CKPLLock l(m_interpreterLock);
        ensureInterpreter();
        KPL::shared_ptr<KPL::IDOMFixedPage> page = m_job->getFixedPage(pageIndex);
        if (!page) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        PageBoxes boxes;
        fetchPageBoxes(pageIndex, boxes);
        page->setCropBox(boxes.cropBox);
        page->setBleedBox(boxes.bleedBox);
        page->setTrimBox(boxes.trimBox);
        page->setContentBox(boxes.artBox);
        page->setProperty("Rotate", KPL::PValue(boxes.rotate));
        // The page at hand is finished with the present job. Only the flag is set, and the next
        // ensureInterpreter ends the job and starts a fresh one.
        if (m_job->passedResourceLimit()) m_restartNeeded = true;
        return page;
    });
}

// Gives the page's ID in the catalog: from the cached metadata if they exist, else by looking up
// the page's object reference. An ID of 0 stands for none and is reported as an error.
uint64_t CPDFSource::getPageId(uint32_t documentIndex, uint32_t pageIndex) {
    if (documentIndex != 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    requirePage(pageIndex, KPL::KPL_ERR_PAGE_NOT_FOUND);
    return recovering(false, [&]() -> uint64_t {
        loadDocumentLevelMetadata();
        KPL::shared_ptr<KPL::IDOMCatalog> catalog;
        {
            KPL::CKPLLock c(m_cacheLock);
            if (pageIndex >= m_pageMetadata.size()) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
            if (m_pageMetadata[pageIndex]) return m_pageMetadata[pageIndex]->pageId;
            // The pointer is copied under the cache lock and used after its release, so the lookup
            // below runs under the interpreter lock only.
            catalog = m_catalog;
        }
        KPL::CKPLLock l(m_interpreterLock);
        ensureInterpreter();
        PDFReferenceId reference;
        if (!m_job->getPageReference(pageIndex, reference)) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
        const uint64_t id = catalog->findIdForObjectRef(reference.objectNumber, reference.generation, true);
        if (id == 0) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return id;
    });
}

// Builds a page's metadata in stages: annotation appearances into the catalog, boxes, the unpacked
// page objects, annotations and finally the label. Locks are taken per stage and not for the
// whole, so two threads may build the same page at once; the end of the method settles which
// result stays.
KPL::shared_ptr<CPageLevelMetadata> CPDFSource::getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) {
    if (documentIndex != 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    requirePage(pageIndex, KPL::KPL_ERR_PAGE_NOT_FOUND);
    return recovering(false, [&] {
        loadDocumentLevelMetadata();
        KPL::shared_ptr<KPL::IDOMCatalog> catalog;
        KPL::shared_ptr<CDocumentLevelMetadata> documentMetadata;
        {
            KPL::CKPLLock c(m_cacheLock);
            if (pageIndex >= m_pageMetadata.size()) fail(KPL::KPL_ERR_PAGE_NOT_FOUND, __LINE__);
            if (m_pageMetadata[pageIndex]) return m_pageMetadata[pageIndex];
            catalog = m_catalog;
            documentMetadata = m_documentMetadata;
        }
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMForm>, 1> forms;
        {
            KPL::CKPLLock l(m_interpreterLock);
            ensureInterpreter();
            try {
                forms = m_job->getAnnotationAppearances(pageIndex);
            } catch (const KPL::IKPLError& e) {
                // One broken appearance stream costs the page its annotations, not its content.
                const int code = e.getErrorCode();
                if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
                KPL::reportWarning("TulnOrvo::CPDFSource::getPageLevelMetadata",
                                   "The annotation appearances of page %u could not be made (error %d); the page "
                                   "keeps its content without them",
                                   pageIndex + 1, code);
                forms.clear();
            }
        }
        // The annotation unpacking finds the appearances through the catalog.
        for (const KPL::shared_ptr<KPL::IDOMForm>& form : forms) {
            // The two properties give the object reference under which the form is entered in the
            // catalog. Both must be present and be integers. Unlike a failure to make the
            // appearances, a form without them fails the whole query, since it could not be found
            // again.
            KPL::PValue object, generation;
            if (!form || !form->getProperty("AnnotAPObject", object) ||
                !form->getProperty("AnnotAPGeneration", generation) || object.getTag() != KPL::PValue::kInt ||
                generation.getTag() != KPL::PValue::kInt)
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            const uint64_t id = catalog->findIdForObjectRef(object.getInt(), generation.getInt(), true);
            if (id == 0 || !catalog->setObject(id, form)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        KPL::shared_ptr<CPageLevelMetadata> metadata = IPageLevelMetadata::create(m_root);
        fetchPageBoxes(pageIndex, metadata->boxes);
        KPL::CKPLVector<KPL::shared_ptr<CObjectStore>, 1> annotationStores;
        {
            KPL::CKPLLock l(m_interpreterLock);
            ensureInterpreter();
            CPageObjectUnpacker unpacker(m_root, abortOf(m_progressMonitor), objectSource(), catalog, documentMetadata,
                                         pageIndex, m_uniqueId);
            metadata->pageId = unpacker.pageId;
            metadata->objectStore = unpacker.objectStore;
            for (const auto& intent : unpacker.outputIntents) metadata->outputIntents.push_back(intent);
            // Taken out of the unpacker because the annotations are made further down, after the
            // interpreter lock has been released and the unpacker is gone.
            annotationStores = unpacker.annotationStores;
        }
        // A reference into the record, so the size filled in below also lands in the boxes that
        // are cached and later handed out by fetchPageBoxes.
        KPL::RectTmpl<double>& media = metadata->boxes.mediaBox;
        if (absent(media)) {
            KPL::shared_ptr<KPL::IDOMFixedPage> page = getFixedPage(0, pageIndex);
            // The page's size is in DOM units of 96 per inch and the MediaBox in points: a width
            // of 816 gives 816 / 96 * 72 = 612. Making the whole page for this is costly, so it is
            // done only when the PDF has no usable MediaBox.
            media = KPL::RectTmpl<double>(0, 0, page->getWidth() / 96.0 * 72.0, page->getHeight() / 96.0 * 72.0);
        }
        if (!absent(media))
            makePageAnnotations(m_root, catalog, annotationStores, media, metadata->boxes.userUnit, pageIndex,
                                "TulnOrvo::CPDFSource::getPageLevelMetadata", metadata->annotations);
        KPL::shared_ptr<IPageLabels> labels;
        {
            KPL::CKPLLock c(m_cacheLock);
            // Copied under the lock and used after its release, so that reading the label tree
            // does not hold up other users of the cache.
            labels = m_pageLabels;
        }
        if (labels) {
            try {
                metadata->pageLabel = labels->getPageLabel(pageIndex);
            } catch (const KPL::IKPLError& e) {
                // A number past the label's range costs this page its label only.
                const int code = e.getErrorCode();
                if (code == KPL::KPL_ERR_PANIC || code == KPL::KPL_ERR_JOB_ABORTED) throw;
                KPL::reportWarning("TulnOrvo::CPDFSource::getPageLevelMetadata",
                                   "Page %u has no label: its range's numbering cannot reach it (error %d)",
                                   pageIndex + 1, code);
            }
        }
        KPL::CKPLLock c(m_cacheLock);
        // If another thread stored its result first, that one stays and this one is discarded.
        // Every caller thus gets the same object for a page.
        if (!m_pageMetadata[pageIndex]) m_pageMetadata[pageIndex] = metadata;
        return m_pageMetadata[pageIndex];
    });
}

// A wrong document index is reported as KPL_ERR_DOCUMENT_NOT_FOUND here, where the page queries
// use KPL_ERR_BAD_ARGUMENTS.
KPL::shared_ptr<CDocumentLevelMetadata> CPDFSource::getDocumentLevelMetadata(uint32_t documentIndex) {
    if (documentIndex != 0) fail(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, __LINE__);
    return recovering(false, [&] {
        loadDocumentLevelMetadata();
        KPL::CKPLLock c(m_cacheLock);
        if (!m_documentMetadata) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_documentMetadata;
    });
}

KPL::shared_ptr<KPL::ISession> CPDFSource::getSession() {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_root;
}

KPL::shared_ptr<KPL::IDOMDocumentSequence> CPDFSource::getDocumentSequence() {
    KPL::CKPLLock c(m_cacheLock);
    // The sequence is made by open, so asking before a successful open is an error and not a null
    // result.
    if (!m_documentSequence) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_documentSequence;
}

KPL::shared_ptr<KPL::IInputStream> CPDFSource::getJobStream() {
    return recovering(false, [&] {
        KPL::CKPLLock l(m_interpreterLock);
        ensureInterpreter();
        return m_job->getMetadataStream();
    });
}

KPL::shared_ptr<KPL::IDOMCatalog> CPDFSource::getCatalog() {
    KPL::CKPLLock c(m_cacheLock);
    if (!m_catalog) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_catalog;
}

uint64_t CPDFSource::getUniqueId() {
    KPL::CKPLLock l(m_interpreterLock);
    return m_uniqueId;
}

// Gives a clone of the stream the source was handed, including anything before the header, and not
// the cut or copied stream the job reads. Before any stream was handed over the result is null,
// which is no error.
KPL::shared_ptr<KPL::IInputStream> CPDFSource::getInputStream() {
    KPL::CKPLLock l(m_interpreterLock);
    if (!m_inputStream) return nullptr;
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<KPL::IInputStream> copy = KPL::cloneAs<KPL::IInputStream>(m_inputStream, m_root.get());
    if (!copy) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return copy;
}

// Runs outside recovering, so an error here reaches the caller and leaves the job in place.
KPL::shared_ptr<IPDFObject> CPDFSource::getPDFObject(const KPL::shared_ptr<IPDFReference>& reference) {
    KPL::CKPLLock l(m_interpreterLock);
    ensureInterpreter();
    return m_job->getObject(reference, false);
}

KPL::shared_ptr<IPDFObject> CPDFSource::getTrailer() {
    KPL::CKPLLock l(m_interpreterLock);
    ensureInterpreter();
    KPL::shared_ptr<IPDFObject> trailer = m_job->getTrailer();
    // A stream is accepted beside a dictionary because a PDF with a cross-reference stream keeps
    // its trailer entries in that stream's dictionary. Anything else counts as no trailer. The
    // caller gets a deep clone, so changing it does not alter the job's own object.
    if (!trailer || (trailer->getType() != ePDFDictionary && trailer->getType() != ePDFStream)) return nullptr;
    return trailer->deepClone();
}

// --- The input --------------------------------------------------------------------------------

KPL::shared_ptr<IPDFInput> IPDFInput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The cast also catches a null root, which gives a null pointer and so the same error as a
    // root of another class.
    auto* impl = dynamic_cast<CTulnOrvo*>(root.get());
    if (!impl) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The jobs read the font map kept in the font folder.
    impl->ensureFontMapReady();
    KPL::shared_ptr<CPDFInput> input = KPL::makeObject<CPDFInput>();
    input->init(root, progressMonitor);
    return input;
}

// Starts from default settings, so anything set on the input earlier, font replacements included,
// is discarded. The font folder is derived from the font map's path, which is why create readies
// the map first.
void CPDFInput::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    CInputCommon<IPDFInput>::init(root, progressMonitor);
    auto* impl = dynamic_cast<CTulnOrvo*>(root.get());
    if (!impl) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_settings = CPDFInputSettings();
    m_settings.fontFolder = fontFolderOf(impl->getFontMapPath());
}

// Each operation gets a source of its own, with its own job and caches, so several assemblies
// opened from one input do not disturb each other.
KPL::shared_ptr<CPDFSource> CPDFInput::makeSource() {
    KPL::shared_ptr<CPDFSource> source = KPL::makeObject<CPDFSource>();
    source->init(m_root, m_progressMonitor, m_settings);
    return source;
}

KPL::shared_ptr<IDocumentAssembly> CPDFInput::open(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CPDFSource> source = makeSource();
    // The assembly is created only after open has succeeded; when open throws, the source goes
    // away with its last pointer and its destructor cleans up.
    source->open(stream);
    return createAssembly(source);
}

KPL::shared_ptr<IDocumentAssembly> CPDFInput::open(std::u16string_view path) {
    // The converted string is a temporary that lives until the call has returned, so the view
    // stays valid throughout. The cast to string_view selects the UTF-8 overload.
    return open(std::string_view(U16StringToUTF8String(path)));
}

KPL::shared_ptr<IDocumentAssembly> CPDFInput::open(std::string_view utf8Path) {
    KPL::shared_ptr<CPDFSource> source = makeSource();
    source->open(utf8Path);
    return createAssembly(source);
}

// This input offers no parameter object, and the call ends in KPL_ERR_CONFIGURATION every time.
KPL::shared_ptr<KPL::IRCObject> CPDFInput::getParameterObject() { fail(KPL::KPL_ERR_CONFIGURATION, __LINE__); }

// An empty font name is ignored. An empty replacement clears an earlier one, and with no table yet
// there is nothing to clear, so the table and its font library are not set up for it.
void CPDFInput::addBase35FontReplacement(std::string_view fontName, std::string_view replacement) {
    if (fontName.empty()) return;
    if (replacement.empty() && !m_settings.base35FontReplacements) return;
    if (!m_settings.base35FontReplacements) m_settings.base35FontReplacements = KPL::makeObject<CTulnBase35Fonts>(m_root);
    m_settings.base35FontReplacements->setFont(fontName, replacement);
}

// --- Scans -------------------------------------------------------------------------------------

KPL::CKPLVector<CPdfFontInfo, 1> CPDFInput::scanFonts(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                     const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                     bool makeType3DOMFonts) {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CPDFSource> source = makeSource();
    // The source lives only for this call: its destructor ends the job and flushes the root's
    // caches for it. The monitor passed in serves the scan alone; the opening reports to the
    // input's own monitor.
    source->open(stream);
    KPL::CKPLVector<CPdfFontInfo, 1> fonts;
    source->scanFonts(monitor, makeType3DOMFonts, fonts);
    return fonts;
}

KPL::CKPLVector<CPdfFontInfo, 1> CPDFInput::scanFonts(std::u16string_view path,
                                                     const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                     bool makeType3DOMFonts) {
    return scanFonts(std::string_view(U16StringToUTF8String(path)), monitor, makeType3DOMFonts);
}

KPL::CKPLVector<CPdfFontInfo, 1> CPDFInput::scanFonts(std::string_view utf8Path,
                                                     const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                     bool makeType3DOMFonts) {
    return scanFonts(fileStream(utf8Path), monitor, makeType3DOMFonts);
}

KPL::CKPLVector<CPdfScannedInk, 1> CPDFInput::scanInks(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                      const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                      uint32_t firstPage, uint32_t endPage) {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CPDFSource> source = makeSource();
    source->open(stream);
    KPL::CKPLVector<CPdfScannedInk, 1> inks;
    // The page range goes to the job as given; this method does not check it against the page
    // count.
    source->scanInks(monitor, firstPage, endPage, inks);
    return inks;
}

KPL::CKPLVector<CPdfScannedInk, 1> CPDFInput::scanInks(std::u16string_view path,
                                                      const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                      uint32_t firstPage, uint32_t endPage) {
    return scanInks(std::string_view(U16StringToUTF8String(path)), monitor, firstPage, endPage);
}

KPL::CKPLVector<CPdfScannedInk, 1> CPDFInput::scanInks(std::string_view utf8Path,
                                                      const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                      uint32_t firstPage, uint32_t endPage) {
    return scanInks(fileStream(utf8Path), monitor, firstPage, endPage);
}

// --- Incremental revisions ------------------------------------------------------------------

KPL::shared_ptr<KPL::IRAInputStream> CPDFInput::prepareStream(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    // Gives the revision methods a random access stream, copied to the temporary store if need be,
    // and wraps it for sharing unless the environment variable turns that off.
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!stream) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<KPL::IRAInputStream> ra = KPL::dynamicCast<KPL::IRAInputStream>(stream);
    if (!ra) {
        KPL::shared_ptr<KPL::IKPLTempStore> store = m_root->getTempStore();
        if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        ra = store->makeRandomAccessCopy(stream);
        if (!ra) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    // A value longer than a path counts as unset.
    const KPL::KPLSysString dontShare = kplGetEnv("ORVO_PDF_DONT_SHARE_STREAM");
    // Unset, empty or longer than 260 characters means the stream is shared; any other value, such
    // as "0" as well as "1", turns sharing off.
    if (dontShare.empty() || dontShare.size() > 260) ra = KPL::IRAInputStream::createShared(m_root.get(), ra);
    return ra;
}

KPL::shared_ptr<KPL::IInputStream> CPDFInput::fileStream(std::string_view utf8Path) {
    if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return KPL::IInputStream::createFromFile(m_root.get(), utf8Path);
}

// A revision is the file from its first byte up to the given end, as each incremental update of a
// PDF is appended to what was there before. Bytes before the header are included, and open cuts
// them off again.
KPL::shared_ptr<KPL::IRAInputStream> CPDFInput::revision(const KPL::shared_ptr<KPL::IRAInputStream>& stream,
                                                         uint64_t end) {
    KPL::shared_ptr<KPL::IRAInputStream> sub =
        KPL::dynamicCast<KPL::IRAInputStream>(KPL::IInputStream::createSubfile(m_root.get(), stream, 0, int64_t(end)));
    if (!sub) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    return sub;
}

// The count is the number of offsets found, so a stream without a PDF header gives 0 and no error.
uint32_t CPDFInput::getNumIncrementalRevisions(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    KPL::shared_ptr<KPL::IRAInputStream> prepared = prepareStream(stream);
    KPL::CKPLVector<uint64_t, 1> offsets;
    makeSource()->getIncrementalOffsets(prepared, offsets);
    return offsets.size();
}

uint32_t CPDFInput::getNumIncrementalRevisions(std::u16string_view path) {
    return getNumIncrementalRevisions(std::string_view(U16StringToUTF8String(path)));
}

uint32_t CPDFInput::getNumIncrementalRevisions(std::string_view utf8Path) {
    return getNumIncrementalRevisions(fileStream(utf8Path));
}

KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> CPDFInput::getIncrementalRevisionStreams(
    const KPL::shared_ptr<KPL::IInputStream>& stream) {
    KPL::shared_ptr<KPL::IRAInputStream> prepared = prepareStream(stream);
    KPL::CKPLVector<uint64_t, 1> offsets;
    makeSource()->getIncrementalOffsets(prepared, offsets);
    KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> streams;
    // All the streams are subfiles over the one prepared stream, and no revision's data are copied
    // here.
    for (uint64_t end : offsets) streams.push_back(revision(prepared, end));
    return streams;
}

KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> CPDFInput::getIncrementalRevisionStreams(
    std::u16string_view path) {
    return getIncrementalRevisionStreams(std::string_view(U16StringToUTF8String(path)));
}

KPL::CKPLVector<KPL::shared_ptr<KPL::IRAInputStream>, 1> CPDFInput::getIncrementalRevisionStreams(
    std::string_view utf8Path) {
    return getIncrementalRevisionStreams(fileStream(utf8Path));
}

// Finds the offsets and opens the chosen revision with a single source. The offsets must come
// first, because getIncrementalOffsets refuses a source that already has a job.
KPL::shared_ptr<IDocumentAssembly> CPDFInput::openIncrementalRevision(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                                      uint32_t index) {
    KPL::shared_ptr<KPL::IRAInputStream> prepared = prepareStream(stream);
    KPL::shared_ptr<CPDFSource> source = makeSource();
    KPL::CKPLVector<uint64_t, 1> offsets;
    source->getIncrementalOffsets(prepared, offsets);
    // The index counts from 0 in the order of the offsets, so three revisions allow 0 to 2. A
    // stream without a header has no offsets, and any index fails here.
    if (index >= offsets.size()) failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Failed to open PDF, invalid incremental index");
    source->open(revision(prepared, offsets[index]));
    return createAssembly(source);
}

KPL::shared_ptr<IDocumentAssembly> CPDFInput::openIncrementalRevision(std::u16string_view path, uint32_t index) {
    return openIncrementalRevision(std::string_view(U16StringToUTF8String(path)), index);
}

KPL::shared_ptr<IDocumentAssembly> CPDFInput::openIncrementalRevision(std::string_view utf8Path, uint32_t index) {
    return openIncrementalRevision(fileStream(utf8Path), index);
}

}  // namespace TulnOrvo
