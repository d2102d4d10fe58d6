// The PCL XL session interpreter (see pxlparser.h).
#include "pxlparser.h"

#include <cmath>

#include "domcolor.h"
#include "domcolorspace.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domshape.h"
#include "domspanshape.h"
#include "kplerror.h"
#include "kpltempstore.h"
#include "progressmonitor.h"
#include "pxloperators.h"
#include "pxlpagectm.h"
#include "pxlscanlines.h"
#include "pxltickets.h"
#include "transformstate.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Runs a PCL XL session: operators are read with their attributes, dispatched by tag and applied
// to a stack of graphics states, whose target is the DOM page being built. A page is first met in
// job order, starting from the state in which the page before it ended, and its bytes and its
// start and end state go into a CPxlPageInfo. With that record getPage can run the page again
// without those before it. A scan runs a page just to record it, so many drawing operators return
// early then. The public page calls take m_lock, and the methods ending in Locked expect it to be
// held.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlparser";

// Attribute identifiers.
enum : uint32_t {
    kAllObjectTypes = 0x1D, kTextObjects = 0x1E, kVectorObjects = 0x1F, kRasterObjects = 0x20,
    kDeviceMatrix = 0x21, kDitherMatrixDataType = 0x22, kDitherOrigin = 0x23, kMediaDestination = 0x24,
    kMediaSize = 0x25, kMediaSource = 0x26, kMediaType = 0x27, kOrientation = 0x28, kPageAngle = 0x29,
    kPageOrigin = 0x2A, kPageScale = 0x2B, kPageCopies = 0x31, kDitherMatrixSize = 0x32, kDitherMatrixDepth = 0x33,
    kSimplexPageMode = 0x34, kDuplexPageMode = 0x35, kDuplexPageSide = 0x36, kCustomMediaSize = 0x2F,
    kCustomMediaSizeUnits = 0x30, kArcDirection = 0x41, kBoundingBox = 0x42, kEllipseDimension = 0x44,
    kEndPoint = 0x45, kPoint = 0x4C, kNumberOfPoints = 0x4D, kStartPoint = 0x4F, kPointType = 0x50,
    kControlPoint1 = 0x51, kControlPoint2 = 0x52, kClipRegion = 0x53, kClipMode = 0x54, kColorTreatment = 0x78,
    kDataOrg = 0x82, kMeasure = 0x86, kSourceType = 0x88, kUnitsPerMeasure = 0x89, kErrorReport = 0x8F,
};

// Operator tags the parser tests by name.
enum : uint32_t {
    // BeginPage and EndSession end the search for a page in processPageBody, EndPage and
    // EndSession end runPageLoop, and a scan of BeginScan accepts nothing but ScanLineRel and
    // EndScan after it.
    kBeginSession = 0x41, kEndSession = 0x42, kBeginPage = 0x43, kEndPage = 0x44, kSetBrushSource = 0x63,
    kSetPenSource = 0x79, kScanLineRel = 0xB9, kEndScan = 0xB8,
};

using Point = KPL::PointTmpl<double>;
using Matrix = KPL::CTransformMatrix<double>;

// The most of a failed page's bytes taken back into a job that cannot seek, and the stretch moved at once.
constexpr int64_t kMaxUnreadPageBytes = int64_t(64) << 20;
// A copy at the 64 MiB bound goes back in 64 stretches, so the buffer stays at 1 MiB.
constexpr int64_t kUnreadChunk = int64_t(1) << 20;
// Entries of the graphics-state stack: the page's two and the pushed ones.
constexpr size_t kMaxGraphicsStates = 66;
// The largest coordinate, in session units, of a clip taken as a region.
constexpr double kMaxRegionUnits = double(1 << 24);

// Makes a new brush on each call, so the default brush and pen of a state are separate objects.
KPL::shared_ptr<KPL::IDOMBrush> solidBlack(KPL::IKPLClassFactory* f) {
    KPL::shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(f);
    return KPL::IDOMSolidColorBrush::create(f, KPL::IDOMColor::createWith3Components(f, rgb, 1.0, 0, 0, 0), 1.0f);
}

// Every three-valued hint of one operator.
int32_t* hintField(CPxlParser::CPxlGraphicsState& gs, uint32_t tag) {
    // Each array holds text at 0, vector at 1 and raster at 2, the order of the attributes in
    // opRenderingHint and of the type in applyObjectTreatment. A tag without a case gets
    // neutralAxis, so a new hint operator needs a case of its own.
    switch (tag) {
        case 0x6D: return gs.halftoneMethod;
        case 0x94: return gs.adaptiveHalftoning;
        case 0x58: return gs.colorTreatment;
        case 0x92: return gs.colorTrapping;
        default: return gs.neutralAxis;
    }
}


}  // namespace

// Raises through the stream being read, with the source line of the check. Code after a raise
// counts on it not returning: opBeginPage leaves its divisor unset in the case that raises.
#define PXL_RAISE(stream, text) (stream).raise((text), __LINE__)

// --- Graphics state ------------------------------------------------------------

void CPxlParser::CPxlGraphicsState::setDefaults(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::IKPLClassFactory* f = root.get();
    *this = CPxlGraphicsState();
    // These follow the assignment of a fresh state, which would wipe anything set earlier. Members
    // not set here keep the defaults of their declaration; target and CTM are filled in by
    // opBeginPage.
    brush.brush = solidBlack(f);
    pen.brush = solidBlack(f);
    colors.colorSpace = KPL::IDOMColorSpaceDeviceRGB::create(f);
    path.reset(f);
}

// --- Creation ------------------------------------------------------------------

KPL::shared_ptr<CPxlParser> CPxlParser::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                               const KPL::shared_ptr<KPL::IInputPushbackStream>& stream,
                                               const KPL::shared_ptr<KPL::IRAInputStream>& jobRandomAccess,
                                               const KPL::shared_ptr<KPL::IRAInputStream>& jobView,
                                               const KPL::shared_ptr<IPJLParser>& pjl, int32_t resolution,
                                               bool flattenRops, IPxlMediaSizeResolver* mediaSizeResolver,
                                               IPxlAttributeAcceptor* attributeAcceptor,
                                               const CStreamHeaderRecord& inheritedHeader) {
    KPL::shared_ptr<CPxlParser> parser = KPL::makeObject<CPxlParser>();
    // init already reads the start of the job, so a stream that is not PCL XL throws here and no
    // parser is returned.
    parser->init(root, progressMonitor, stream, jobRandomAccess, jobView, pjl, resolution, flattenRops, mediaSizeResolver,
                 attributeAcceptor, inheritedHeader);
    return parser;
}

void CPxlParser::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                      const KPL::shared_ptr<KPL::IInputPushbackStream>& stream,
                      const KPL::shared_ptr<KPL::IRAInputStream>& jobRandomAccess,
                      const KPL::shared_ptr<KPL::IRAInputStream>& jobView,
                      const KPL::shared_ptr<IPJLParser>& pjl, int32_t resolution, bool flattenRops,
                      IPxlMediaSizeResolver* mediaSizeResolver, IPxlAttributeAcceptor* attributeAcceptor,
                      const CStreamHeaderRecord& inheritedHeader) {
    // The root, the stream, the PJL parser and a resolution other than 0 are required. The
    // progress monitor and the random-access streams may be null, and later code tests for them.
    if (!root || !stream || !pjl || resolution == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    m_root = root;
    m_progressMonitor = progressMonitor;
    m_pjlParser = pjl;
    m_mediaSizeResolver = mediaSizeResolver;
    m_attributeAcceptor = attributeAcceptor;
    m_attributes.setAttributeAcceptor(attributeAcceptor);
    m_jobRandomAccess = jobRandomAccess;
    // The view is kept only along with random access. Elsewhere a non-null m_jobView means that
    // the job can be set back to an earlier position.
    if (jobRandomAccess) m_jobView = jobView;
    if (flattenRops) {
        m_ropFlattener = IRopFlattenerTransform::create(root, progressMonitor ? progressMonitor->getAbort() : nullptr);
        if (!m_ropFlattener) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        // The sign of the resolution is dropped: -600 and 600 both give 600.
        m_ropFlattener->setResolution(uint32_t(resolution < 0 ? -resolution : resolution));
    }
    IBuiltInSymbolSet::createIdentity(m_identitySymbolSet);
    m_stream = KPL::makeObject<CPxlStream>();
    m_stream->open(root, stream, true);
    if (jobRandomAccess) m_stream->setRandomAccessSource(jobRandomAccess);
    m_documentMetadata = buildPxlDocumentTicket(root, pjl.get());
    size_t operatorCount = 0;
    const CPxlOperatorEntry* operators = getPxlOperatorTable(operatorCount);
    // The map points at the entries of the table instead of copying them, so the table has to stay
    // in place for as long as the parser is used.
    for (size_t i = 0; i < operatorCount; ++i) m_operatorTable[operators[i].tag] = &operators[i];
    // With an inherited header the stream is expected to stand behind any header already, so
    // nothing is looked for here and nothing is read as a header below.
    if (!inheritedHeader.known) {
        // Peeks: the end of the job here is "Unexpected EOF" of the read.
        uint8_t b = m_stream->readUByte();
        m_stream->unreadByte(b);
        // skipPrescribe works on the pushback stream beneath the reader, so the peeked byte must
        // be back before the call. The byte is then peeked again, as several such lines can follow
        // one another.
        while (b == '!' && CPjlParser::skipPrescribe(stream.get())) {
            b = m_stream->readUByte();
            m_stream->unreadByte(b);
        }
        // A PCL XL header opens with ( for high byte first or ) for low byte first. The byte was
        // put back, since readPxlStreamHeader reads the header from its start.
        if (b != '(' && b != ')') PXL_RAISE(*m_stream, "PCL/XL Header not found");
    }
    applyPjlAttributes(*pjl);
    // Copied after the PJL attributes are applied, so that defaults they change reach the first
    // page.
    m_pageSettings = m_defaultPageSettings;
    if (inheritedHeader.known) {
        m_streamHeader = inheritedHeader.header;
    } else {
        KPL::CKPLLock l(m_lock);
        m_streamHeader = readPxlStreamHeader(*m_stream);
    }
    // The byte order is known only once the header is read, and it has to be set before the first
    // operator with multi-byte values.
    m_stream->setByteOrder(m_streamHeader.littleEndian);
    // The first page is looked for from here. On a job that seeks, processPageBody comes back to
    // this position when there is no previous page.
    m_sessionStart = m_stream->getPosition();
}

// Fills in a size even when it returns false: the default page size if both its sides are set,
// otherwise the size of number 2. The false return tells opBeginPage to ask the resolver, with
// that fallback as the starting values.
bool CPxlParser::getMediaSize(uint32_t mediaSize, double& width, double& height) const {
    if (pxlMediaSizeOf(mediaSize, width, height)) return true;
    if (m_defaultPageSettings.width != 0 && m_defaultPageSettings.height != 0) {
        width = m_defaultPageSettings.width;
        height = m_defaultPageSettings.height;
    } else {
        pxlMediaSizeOf(2, width, height);
    }
    return false;
}

// --- Pages ---------------------------------------------------------------------

void CPxlParser::popExecStack() {
    // The stack must not be empty. The local pointer keeps the entry alive past pop_back, and
    // since the entry then lets go of its reader, a reference to that reader must not be used
    // after this call.
    KPL::shared_ptr<CPxlUserStream> entry = m_execStack.back();
    m_execStack.pop_back();
    entry->executing = false;
    entry->reader.reset();
}

void CPxlParser::seekJob(int64_t position) {
    // Pages read one after another find the job in place already and cost no seek. Moving it needs
    // m_jobView.
    if (m_stream->getPosition() == position) return;
    if (!seekPushbackStream(*m_stream->getInputStream(), *m_jobView, position)) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
}

bool CPxlParser::unreadPageCopy() {
    // The copy streams are set only while a new page of a job without random access is being read.
    if (!m_pageCopyReader || !m_pageCopyWriter) return false;
    const int64_t length = m_pageCopyWriter->getPos();
    // The bytes go back into memory, not the temporary store: past the bound the page keeps its error.
    if (length < 0 || length > kMaxUnreadPageBytes) return false;
    try {
        KPL::shared_ptr<KPL::IInputPushbackStream> job = m_stream->getInputStream();
        std::vector<uint8_t> chunk;
        // Last stretch first: later push backs are read first.
        for (int64_t end = length; end > 0;) {
            // A copy of 2.5 MiB goes back as 1.5 to 2.5, then 0.5 to 1.5, then 0 to 0.5, so the
            // job next yields byte 0 of the copy.
            const int64_t start = end > kUnreadChunk ? end - kUnreadChunk : 0;
            chunk.resize(size_t(end - start));
            if (!m_pageCopyReader->setPos(start) || !m_pageCopyReader->completeRead(chunk.data(), uint32_t(chunk.size())) ||
                !job->unread(chunk.data(), uint32_t(chunk.size())))
                return false;
            end = start;
        }
    } catch (const KPL::IKPLError&) {
        // An error here is not passed on, because the caller is already handling the page's own
        // error and keeps that one.
        return false;
    }
    return true;
}

void CPxlParser::runPushedStreams(bool scanning) {
    try {
        // Runs until the stack is empty, not just until the stream that was pushed first ends. An
        // operator may push a further stream; the next round then takes that one from the top, so
        // inner streams finish before the outer one goes on.
        while (!m_execStack.empty()) {
            // Held by a shared pointer because the operator run below can change the stack.
            KPL::shared_ptr<CPxlUserStream> entry = m_execStack.back();
            CPxlStream& reader = *entry->reader;
            if (reader.atEnd()) {
                popExecStack();
                continue;
            }
            const uint32_t tag = m_attributes.readOperator(reader);
            executeOperators(reader, tag, scanning);
        }
    } catch (...) {
        while (!m_execStack.empty()) popExecStack();
        throw;
    }
}

void CPxlParser::runPageLoop(bool scanning) {
    // executeOperators returns 0 for an operator it passes over, so a skipped EndPage does not end
    // the page.
    uint32_t last = 0;
    while (last != kEndSession && last != kEndPage) {
        KPL::shared_ptr<CPxlUserStream> entry = m_execStack.back();
        CPxlStream& reader = *entry->reader;
        if (!reader.atEnd()) {
            const uint32_t tag = m_attributes.readOperator(reader);
            last = executeOperators(reader, tag, scanning);
            continue;
        }
        const bool only = m_execStack.size() == 1;
        // The bottom entry is the page's own reader: its end before EndPage is an error. The end
        // of a stream pushed above it just returns to the stream that ran it.
        if (only) PXL_RAISE(reader, "Unexpected EOF");
        popExecStack();
    }
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPxlParser::processPage(CPxlPageInfo& page, const CPxlPageInfo* previous,
                                                            bool scanning) {
    // A failed page is met again from its start: a job that seeks is set
    // back there, one that cannot takes back the bytes its copy holds.
    const bool replay = page.scanned;
    // Set once the bytes of a failed page could not be given back. The job then stands somewhere
    // inside that page, so each later try for a new page gets the same error, while pages already
    // recorded can still be replayed.
    if (!replay && m_lostReader) std::rethrow_exception(m_lostReader);
    const int64_t entryPosition = m_jobView ? m_stream->getPosition() : -1;
    KPL::shared_ptr<KPL::IDOMFixedPage> fixed;
    try {
        fixed = processPageBody(page, previous, scanning);
    } catch (...) {
        // A replay reads from its own record and a job with a view seeks back on the next try, so
        // neither loses anything. Otherwise the copied bytes are pushed back, and if that fails
        // the error is kept for later calls.
        if (!replay && !m_jobView && !unreadPageCopy()) m_lostReader = std::current_exception();
        m_pageCopyReader.reset();
        m_pageCopyWriter.reset();
        throw;
    }
    // The page record holds its own pointer to the copy, so letting go of these members does not
    // end the replay of the page.
    m_pageCopyReader.reset();
    m_pageCopyWriter.reset();
    // The job goes back to where this call found it, even after a page that was read for the first
    // time. The next new page finds its place from the previous record, not from this position.
    if (m_jobView) seekJob(entryPosition);
    return fixed;
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPxlParser::processPageBody(CPxlPageInfo& page, const CPxlPageInfo* previous,
                                                                bool scanning) {
    // A page that failed midway can leave states behind, and opBeginPage raises when the stack is
    // not empty.
    m_gsStack.clear();
    // Kept for a replay, which runs under the page's recorded data source state and must
    // afterwards hand back the state it found.
    const bool savedDataSourceOpen = m_dataSourceOpen;
    const bool savedLowByteFirst = m_dataLowByteFirst;
    KPL::shared_ptr<CPxlStream> own = KPL::makeObject<CPxlStream>();
    KPL::shared_ptr<CPxlStream> reader;
    if (page.scanned) {
        // A recorded page has nothing left to scan; replays are there to build the page.
        if (scanning) PXL_RAISE(*m_stream, "Invalid scanning state for a previously processed page");
        // A view of its own: the job's reader keeps its position.
        KPL::shared_ptr<KPL::IRAInputStream> view = KPL::IRAInputStream::createShared(m_root.get(), page.dataStream);
        if (!view->isOpen()) view->open();
        // The reader sees just the page's bytes, from the attributes of BeginPage through EndPage,
        // so a replay cannot run on into the next page.
        own->openSubfile(m_root, view, m_streamHeader.littleEndian, page.dataOffset, page.dataLength,
                         page.startPosition);
        // These bring back the state just before BeginPage, including what operators between the
        // pages had done, as those operators are not part of the page's bytes.
        m_dataSourceOpen = page.startDataSourceOpen;
        m_dataLowByteFirst = page.startDataLowByteFirst;
        m_fontGeneration = page.startFontGeneration;
        m_sessionPatterns = page.startSessionPatterns;
        m_streams = page.startUserStreams;
        // opBeginPage starts from the settings in force, so the previous record must be that of
        // the page directly before this one, copy count 0 or not.
        m_pageSettings = previous ? previous->endPageSettings : m_defaultPageSettings;
        reader = own;
    } else {
        // The state comes from the previous record instead of from the members as they stand,
        // because a replay of some other page may have changed them since.
        if (previous) {
            m_fontGeneration = previous->endFontGeneration;
            m_pageSettings = previous->endPageSettings;
            m_sessionPatterns = previous->endSessionPatterns;
            m_streams = previous->endUserStreams;
        } else {
            m_fontGeneration = 0;
            m_pageSettings = m_defaultPageSettings;
            m_sessionPatterns.clear();
            m_streams.clear();
        }
        // After a page that failed the data source goes back to where the page found it too.
        m_dataSourceOpen = previous ? previous->endDataSourceOpen : false;
        m_dataLowByteFirst = previous ? previous->endDataLowByteFirst : true;
        // The first byte after the previous page: with a start of 1200 and a length of 800 the job
        // is set to 2000.
        if (m_jobView) seekJob(previous ? previous->startPosition + previous->dataLength : m_sessionStart);
        page.startPosition = m_stream->getPosition();
        page.dataStream = m_jobRandomAccess;
        // With random access the page is later read from the job itself, at its position there.
        // Without it, every byte read for the page is also written to a temporary object, and
        // offsets count from the start of that copy.
        if (m_jobRandomAccess) {
            page.dataOffset = page.startPosition;
            reader = m_stream;
        } else {
            KPL::shared_ptr<KPL::IKPLTempStore> store = m_root->getTempStore();
            if (!store) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
            KPL::shared_ptr<KPL::IKPLTempStoreObject> temp = store->createTempObject();
            if (!temp) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
            KPL::shared_ptr<KPL::IRAOutputStream> writer = temp->createWriter();
            KPL::shared_ptr<KPL::IRAInputStream> copy = temp->createReader();
            if (!writer || !copy) KPL_THROW(KPL::KPL_ERR_IO, kPlace);
            writer->open();
            copy->open();
            page.dataStream = copy;
            // Kept as members so that processPage can give the bytes back to the job if the page
            // fails.
            m_pageCopyReader = copy;
            m_pageCopyWriter = writer;
            page.dataOffset = 0;
            own->openWithCopy(m_root, m_stream->getInputStream(), m_streamHeader.littleEndian, copy, writer);
            reader = own;
        }
        // first is where reading began and last is where the attributes of the latest operator
        // begin. Both are needed to cut the operators between the pages off the page's record.
        int64_t first = -1, last = 0;
        uint32_t tag = 0;
        for (;;) {
            last = reader->getPosition();
            if (first < 0) first = last;
            tag = m_attributes.readOperator(*reader);
            // BeginPage is not run in this loop, as the state before it has to be recorded first.
            // Its attributes stay in m_attributes until it is run below.
            if (tag == kBeginPage || tag == kEndSession) break;
            executeOperators(*reader, tag, false);
            // A stream run between pages ends before the job's next operator.
            runPushedStreams(false);
        }
        // If reading began at 100 and the attributes of BeginPage start at 140, both the offset
        // and the start move on by 40, so a replay begins with BeginPage and its attributes.
        page.dataOffset += last - first;
        page.startPosition += last - first;
        if (tag == kEndSession) {
            m_attributes.clearAttributes(*reader);
            // The end of the session is no page: the record is emptied, which also drops its data
            // stream, and null tells the callers that there are no more pages.
            page = CPxlPageInfo();
            m_sessionEnd = m_stream->getPosition();
            return nullptr;
        }
        // Taken after the operators between the pages and before BeginPage, which is the point
        // where a replay enters.
        page.startDataSourceOpen = m_dataSourceOpen;
        page.startDataLowByteFirst = m_dataLowByteFirst;
        page.startFontGeneration = m_fontGeneration;
        page.startSessionPatterns = m_sessionPatterns;
        page.startUserStreams = m_streams;
        // The operator has already been read from the stream, so it is run directly. In a replay
        // runPageLoop meets it in the bytes instead.
        executeOperators(*reader, kBeginPage, false);
    }

    KPL::shared_ptr<CPxlUserStream> entry = KPL::makeObject<CPxlUserStream>();
    entry->executing = true;
    entry->reader = reader;
    // The page's reader is the bottom of the stack, and streams that the page runs are pushed
    // above it.
    m_execStack.push_back(entry);
    try {
        // Replayed bytes start with BeginPage itself, which the loop runs.
        runPageLoop(scanning);
    } catch (...) {
        while (!m_execStack.empty()) popExecStack();
        throw;
    }
    while (!m_execStack.empty()) popExecStack();

    // EndPage leaves one state. A page ended by EndSession can still have several, and the first
    // one, made by BeginPage, is kept.
    if (m_gsStack.size() > 1) m_gsStack.resize(1);
    // An empty stack means that BeginPage did not run.
    if (m_gsStack.size() != 1) PXL_RAISE(*reader, "Page Creation Internal Logic Error");
    // The first state's target is the fixed page that opBeginPage created.
    KPL::shared_ptr<KPL::IDOMFixedPage> fixed = KPL::objectCast<KPL::IDOMFixedPage>(m_gsStack[0].target);
    m_gsStack.clear();
    if (!fixed) PXL_RAISE(*reader, "Page Creation Internal Logic Error");
    // The glyph runs of a built page hold the fonts' current versions: give them their glyphs.
    if (!scanning) completeFonts();

    if (page.scanned) {
        m_dataSourceOpen = savedDataSourceOpen;
        m_dataLowByteFirst = savedLowByteFirst;
    } else {
        // startPosition was moved to the attributes of BeginPage, so the length reaches from there
        // to just behind the operator that ended the page.
        page.dataLength = reader->getPosition() - page.startPosition;
        // The next page starts from these end values, whatever is replayed in between.
        page.endPageSettings = m_pageSettings;
        page.endFontGeneration = m_fontGeneration;
        page.endSessionPatterns = m_sessionPatterns;
        page.endUserStreams = m_streams;
        page.endDataSourceOpen = m_dataSourceOpen;
        page.endDataLowByteFirst = m_dataLowByteFirst;
        // Built from the settings at the end of the page, because EndPage can still change the
        // copy count.
        page.pageMetadata = buildPxlPageTicket(m_root, page.endPageSettings, *reader);
        // Set after everything else in the record is filled in, so a page that throws before this
        // point is not taken for one that can be replayed.
        page.scanned = true;
    }
    // A scan drops the page it made, so flattening is left to the runs that return one.
    if (!scanning && m_ropFlattener) {
        KPL::shared_ptr<KPL::IDOMNode> out;
        bool changed = false;
        m_ropFlattener->transform(out, fixed, &changed, true, CTransformState());
        // The result replaces the page whether or not the transform reports a change, and it must
        // still be a fixed page.
        fixed = KPL::objectCast<KPL::IDOMFixedPage>(out);
        if (!fixed) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    }
    if (page.pageMetadata) fixed->setJobTicket(page.pageMetadata->jobTicket);
    return fixed;
}

void CPxlParser::appendPage(const CPxlPageInfo& page) {
    // Every page that was run is recorded, since the next one needs its end state, but just those
    // with copies get a number. With copies 1, 0, 1 the records are 0, 1, 2 and the index holds 0
    // and 2, so page number 1 is record 2.
    m_pageInfos.push_back(page);
    // Reads the settings in force, so this has to follow processPage of the same page directly.
    if (m_pageSettings.copies != 0) m_pageIndex.push_back(unsigned(m_pageInfos.size() - 1));
}

bool CPxlParser::scanNextPageLocked() {
    if (m_complete) PXL_RAISE(*m_stream, "Scanning for pages in a complete source");
    CPxlPageInfo page;
    // Points into the vector, so it holds only until appendPage adds to it; processPage is done
    // with it by then.
    const CPxlPageInfo* previous = m_pageInfos.empty() ? nullptr : &m_pageInfos.back();
    // A page with copy count 0 also returns true, so true does not mean that there is one more
    // numbered page.
    if (processPage(page, previous, true)) {
        appendPage(page);
        return true;
    }
    m_complete = true;
    return false;
}

bool CPxlParser::scanNextPage() {
    KPL::CKPLLock l(m_lock);
    return scanNextPageLocked();
}

int64_t CPxlParser::scanToEnd() {
    KPL::CKPLLock l(m_lock);
    while (!m_complete) scanNextPageLocked();
    // The position behind EndSession. Once the session is complete, later calls return it without
    // reading.
    return m_sessionEnd;
}

bool CPxlParser::pageExistsLocked(uint32_t n) {
    // Loops because a scanned page with copy count 0 adds a record but no number.
    while (n >= m_pageIndex.size()) {
        if (m_complete || !scanNextPageLocked()) return false;
    }
    return true;
}

bool CPxlParser::pageExists(uint32_t n) {
    KPL::CKPLLock l(m_lock);
    return pageExistsLocked(n);
}

KPL::shared_ptr<KPL::IDOMFixedPage> CPxlParser::getPage(uint32_t n) {
    KPL::CKPLLock l(m_lock);
    if (n < m_pageIndex.size()) {
        const unsigned i = m_pageIndex[n];
        // A recorded page is replayed with the record before it, which gives the page settings it
        // starts from. Record 0 has none and starts from the defaults.
        KPL::shared_ptr<KPL::IDOMFixedPage> page =
            processPage(m_pageInfos[i], i > 0 ? &m_pageInfos[i - 1] : nullptr, false);
        if (!page) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        return page;
    }
    if (m_complete) KPL_THROW(KPL::KPL_ERR_PAGE_NOT_FOUND, kPlace);
    // Scans up to the page before n and no further, so that page n is still new and can be
    // recorded and built in one run. Asking for page 3 of a fresh job scans pages 0 to 2 and then
    // builds 3.
    if (n > 0 && !pageExistsLocked(n - 1)) KPL_THROW(KPL::KPL_ERR_PAGE_NOT_FOUND, kPlace);
    // Pages of copy count 0 on the way are run and recorded but numbered by none.
    for (;;) {
        if (m_complete) KPL_THROW(KPL::KPL_ERR_PAGE_NOT_FOUND, kPlace);
        CPxlPageInfo info;
        const CPxlPageInfo* previous = m_pageInfos.empty() ? nullptr : &m_pageInfos.back();
        KPL::shared_ptr<KPL::IDOMFixedPage> page = processPage(info, previous, false);
        if (!page) {
            m_complete = true;
            KPL_THROW(KPL::KPL_ERR_PAGE_NOT_FOUND, kPlace);
        }
        appendPage(info);
        // The same test as in appendPage: a page that got a number is number n, because exactly n
        // were numbered before the loop.
        if (m_pageSettings.copies != 0) return page;
    }
}

KPL::shared_ptr<CPageLevelMetadata> CPxlParser::getPageMetadata(uint32_t n) {
    KPL::CKPLLock l(m_lock);
    if (n >= m_pageIndex.size()) {
        // The metadata comes from the record, so a scan is enough and no page has to be built.
        if (m_complete || !pageExistsLocked(n)) KPL_THROW(KPL::KPL_ERR_PAGE_NOT_FOUND, kPlace);
    }
    if (n >= m_pageIndex.size() || m_pageIndex[n] >= m_pageInfos.size()) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    KPL::shared_ptr<CPageLevelMetadata> metadata = m_pageInfos[m_pageIndex[n]].pageMetadata;
    if (!metadata) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    return metadata;
}

CPxlParser::CStreamHeaderRecord CPxlParser::getStreamHeader() {
    KPL::CKPLLock l(m_lock);
    // Given out once EndSession was reached. A parser that receives this record in init takes over
    // the header and does not look for one in the stream.
    if (!m_complete) KPL_THROW(KPL::KPL_ERR_NOT_YET_AVAILABLE, kPlace);
    CStreamHeaderRecord record;
    record.known = true;
    record.header = m_streamHeader;
    return record;
}

// Puts the rendering hints of the current state on a node; type is 0 for text, 1 for vector and 2
// for raster. The node has to be a path or glyphs node, as other kinds raise when the intent is
// set.
void CPxlParser::applyObjectTreatment(const KPL::shared_ptr<KPL::IDOMNode>& node, int32_t type, CPxlStream& stream) {
    if (!node || type < 0 || type > 2) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (m_gsStack.empty()) PXL_RAISE(stream, "IllegalOperatorSequence");
    const CPxlGraphicsState& gs = m_gsStack.back();
    node->setProperty("XlHalftoneMethod", KPL::PValue(gs.halftoneMethod[type]));
    node->setProperty("XlAdaptiveHalftoning", KPL::PValue(gs.adaptiveHalftoning[type]));
    const int32_t treatment = gs.colorTreatment[type];
    // Treatment 1 gives intent 0, treatment 2 gives intent 2, and any other value gives -1.
    const int32_t intent = treatment == 1 ? 0 : treatment == 2 ? 2 : -1;
    if (KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::objectCast<KPL::IDOMPathNode>(node)) {
        path->setRenderingIntent(intent);
    } else if (KPL::shared_ptr<KPL::IDOMGlyphs> glyphs = KPL::objectCast<KPL::IDOMGlyphs>(node)) {
        glyphs->setRenderingIntent(intent);
    } else {
        KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Internal Error: Unexpected node type when applying rendering intent");
        throw e;
    }
    node->setProperty("XlColorTrapping", KPL::PValue(gs.colorTrapping[type]));
    node->setProperty("XlNeutralAxis", KPL::PValue(gs.neutralAxis[type]));
}

KPL::shared_ptr<KPL::IDOMNode> CPxlParser::applyPathRop(const KPL::shared_ptr<KPL::IDOMNode>& node, CPxlStream& stream) {
    if (!node) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (m_gsStack.empty()) PXL_RAISE(stream, "Path Fill/Stroke: IllegalOperatorSequence");
    const CPxlGraphicsState& gs = m_gsStack.back();
    // The qualifier picks the free function; without it the name would find this member and not
    // the function meant. The result can be null, in which case appendNode adds nothing.
    return TulnOrvo::applyPathRop(m_root.get(), node, gs.rop, gs.brush.brush);
}

KPL::shared_ptr<KPL::IDOMNode> CPxlParser::applyTextRop(const KPL::shared_ptr<KPL::IDOMNode>& node, CPxlStream& stream) {
    if (!node) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (m_gsStack.empty()) PXL_RAISE(stream, "Text: IllegalOperatorSequence");
    const CPxlGraphicsState& gs = m_gsStack.back();
    return TulnOrvo::applyTextRop(m_root.get(), node, gs.rop, gs.brush.brush);
}

KPL::shared_ptr<KPL::IDOMNode> CPxlParser::applyImageRop(const KPL::shared_ptr<KPL::IDOMNode>& node, CPxlStream& stream) {
    if (!node) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    if (m_gsStack.empty()) PXL_RAISE(stream, "BeginImage: IllegalOperatorSequence");
    const CPxlGraphicsState& gs = m_gsStack.back();
    KPL::IKPLClassFactory* f = m_root.get();
    // The pattern brush is passed as a function, so it is cloned for the current CTM only if the
    // raster operation asks for it. The lambda refers to locals and must not be kept beyond the
    // call.
    return TulnOrvo::applyImageRop(f, node, gs.rop, gs.brush.brush,
                                   [&] { return gs.brush.makeBrush(f, gs.ctm, stream); });
}

void CPxlParser::clearRastPatterns(CPxlRastPatternMap& patterns) {
    // Only the entries go: the page records share these pattern objects, and
    // a page replayed later must still find its patterns' images.
    patterns.clear();
}

CPxlPath& CPxlParser::clipStackTop(std::vector<CPxlPath>& clips, CPxlStream& stream) {
    if (clips.empty()) PXL_RAISE(stream, "Trying to get item from empty clip stack");
    return clips.back();
}

bool CPxlParser::findRastPattern(int32_t id, KPL::shared_ptr<CPxlRastPattern>& found) const {
    const CPxlRastPatternMap* maps[2] = {&m_pagePatterns, &m_sessionPatterns};
    // The innermost definition wins: first the graphics states from the top down, then the page's
    // patterns, then the session's. An id defined for both page and session gives the page's
    // pattern. When nothing matches, found is left as it was.
    for (size_t i = m_gsStack.size(); i-- > 0;) {
        auto it = m_gsStack[i].patterns.find(id);
        if (it != m_gsStack[i].patterns.end()) {
            found = it->second;
            return true;
        }
    }
    for (const CPxlRastPatternMap* map : maps) {
        auto it = map->find(id);
        if (it != map->end()) {
            found = it->second;
            return true;
        }
    }
    return false;
}

// --- Dispatcher ----------------------------------------------------------------

CPxlParser::CPxlGraphicsState& CPxlParser::top(CPxlStream& stream, const char* sequenceText) {
    // The reference points into the stack, so it must not be used after a push or pop. The text is
    // the whole error message, including the operator's name.
    if (m_gsStack.empty()) PXL_RAISE(stream, sequenceText);
    return m_gsStack.back();
}

CPxlParser::CPxlGraphicsState& CPxlParser::topOfTwo(CPxlStream& stream, const char* sequenceText) {
    // For operators that change the working state: with two entries the top is never entry 0,
    // which keeps the page's defaults for SetDefaultGS and SetPageDefaultCTM.
    if (m_gsStack.size() < 2) PXL_RAISE(stream, sequenceText);
    return m_gsStack.back();
}

void CPxlParser::checkUnused(const char* name, CPxlStream& stream) { m_attributes.checkUnusedAttributes(name, stream); }

uint32_t CPxlParser::executeOperators(CPxlStream& stream, uint32_t tag, bool scanning) {
    const auto found = m_operatorTable.find(tag);
    // A tag that is not in the table is no error: nothing is run, its attributes are dropped and 0
    // is returned.
    const CPxlOperatorEntry* entry = found == m_operatorTable.end() ? nullptr : found->second;
    uint32_t result = 0;
    // An operator with flag 0 is passed over while the stream on top is marked as nested.
    if (entry && !(entry->flag == 0 && !m_execStack.empty() && m_execStack.back()->nested)) {
        result = tag;
        switch (tag) {
            case kBeginSession: opBeginSession(stream); break;
            case kEndSession: checkUnused("EndSession", stream); break;
            case kBeginPage: opBeginPage(stream); break;
            case kEndPage: opEndPage(stream); break;
            case 0x48: opOpenDataSource(stream); break;
            case 0x49:
                checkUnused("CloseDataSource", stream);
                m_dataSourceOpen = false;
                break;
            case 0x57: {
                // Entry 0 holds the state as BeginPage made it. The whole top entry is replaced by
                // it, so the path, clips, brushes and CTM all go back together.
                if (m_gsStack.size() <= 1) PXL_RAISE(stream, "SetDefaultGS: IllegalOperatorSequence");
                const CPxlGraphicsState copy = m_gsStack[0];
                m_gsStack.back() = copy;
                break;
            }
            case 0x60:
                // With two entries left the operator does nothing, so a pop without a matching
                // push cannot take away the page's own states.
                if (m_gsStack.size() >= 3) m_gsStack.pop_back();
                break;
            case 0x61: opPushGS(stream); break;
            case 0x58: opSetColorTreatment(stream, scanning); break;
            case 0x6D: opSetHalftoneMethod(stream, scanning); break;
            case 0x7E: opSetNeutralAxis(stream, scanning); break;
            case 0x92: opSetColorTrapping(stream, scanning); break;
            case 0x94: opSetAdaptiveHalftoning(stream, scanning); break;
            case 0x74: {
                // Leaves the switch, not the function, so the attributes are still cleared below.
                if (scanning) break;
                // The check first: the right side of an assignment is read before the left.
                CPxlGraphicsState& gs = topOfTwo(stream, "SetPageDefaultCTM: IllegalOperatorSequence");
                gs.ctm = m_gsStack[0].ctm;
                break;
            }
            case 0x75: opSetPageOrigin(stream, scanning); break;
            case 0x76: opSetPageRotation(stream, scanning); break;
            case 0x77: opSetPageScale(stream, scanning); break;
            case 0x84: opCloseSubPath(stream, scanning); break;
            case 0x85: opNewPath(stream, scanning); break;
            case 0x86: opPaintPath(stream, scanning); break;
            case 0x91: opArcPath(stream, scanning); break;
            case 0x93: opBezierPath(stream, scanning); break;
            case 0x95: opBezierRelPath(stream, scanning); break;
            case 0x9B: opLinePath(stream, scanning); break;
            case 0x9D: opLineRelPath(stream, scanning); break;
            case 0xB6: opBeginScan(stream, scanning); break;
            case kSetBrushSource: case kSetPenSource: opSetBrushOrPenSource(stream, scanning, tag); break;
            case 0x6A: opSetColorSpace(stream); break;
            case 0x6B: opSetCursor(stream, scanning); break;
            case 0x6C: opSetCursorRel(stream, scanning); break;
            case 0x6E: opSetFillMode(stream, scanning); break;
            case 0x70: opSetLineDash(stream, scanning); break;
            case 0x71: opSetLineCap(stream, scanning); break;
            case 0x72: opSetLineJoin(stream, scanning); break;
            case 0x73: opSetMiterLimit(stream, scanning); break;
            case 0x7A: opSetPenWidth(stream, scanning); break;
            case 0x96: opChord(stream, scanning); break;
            case 0x97: opChordPath(stream, scanning); break;
            case 0x98: opEllipse(stream, scanning); break;
            case 0x99: opEllipsePath(stream, scanning); break;
            case 0x9E: opPie(stream, scanning); break;
            case 0x9F: opPiePath(stream, scanning); break;
            case 0xA0: opRectangle(stream, scanning); break;
            case 0xA1: opRectanglePath(stream, scanning); break;
            case 0xA2: opRoundRectangle(stream, scanning); break;
            case 0xA3: opRoundRectanglePath(stream, scanning); break;
            case 0x62: opSetClipReplace(stream, scanning); break;
            case 0x67: opSetClipIntersect(stream, scanning); break;
            case 0x68: opSetClipRectangle(stream, scanning); break;
            case 0x69: opSetClipToPage(stream, scanning); break;
            case 0x7F: opSetClipMode(stream, scanning); break;
            case 0x80: opSetPathToClip(stream, scanning); break;
            case 0x78: opSetPaintTxMode(stream, scanning); break;
            case 0x7B: opSetROP(stream, scanning); break;
            case 0x7C: opSetSourceTxMode(stream, scanning); break;
            case 0xB0: opBeginImage(stream, scanning); break;
            case 0xB3: opBeginRastPattern(stream); break;
            case 0x5B: opBeginStream(stream); break;
            case 0x5E: opExecStream(stream); break;
            case 0x5F: opRemoveStream(stream); break;
            case 0x4F: opReadFontHeader(stream); break;
            case 0x52: opReadChar(stream); break;
            case 0x55: opRemoveFont(stream); break;
            case 0x6F: opSetFont(stream, scanning); break;
            case 0x56: case 0x64: case 0x65: case 0x66: case 0x7D: case 0x81: opCharAttribute(stream, scanning, tag); break;
            case 0xA8: opText(stream, scanning); break;
            case 0xA9: opTextPath(stream, scanning); break;
            default: break;  // read by the operators that begin them, nothing on their own
        }
    }
    // Runs for skipped and unknown operators too. Methods that return early in a scan leave their
    // attributes unread, and these must not be taken for attributes of the next operator.
    m_attributes.clearAttributes(stream);
    return result;
}

// --- Session, page and graphics state --------------------------------------------

void CPxlParser::opBeginSession(CPxlStream& stream) {
    // The measure and the units per measure define the session's user unit. opBeginPage derives
    // the page CTM from them and opSetPageScale converts against them.
    const uint64_t measure = m_attributes.getUIntAttribute(stream, kMeasure);
    if (measure > 2) PXL_RAISE(stream, "BeginSession: IllegalAttributeValue (Measure)");
    m_measure = int64_t(measure);
    const Point units = m_attributes.getXYAttribute(stream, kUnitsPerMeasure);
    // Written as a negated test so that a value that is not a number is refused as well.
    if (!(units.x > 0 && units.y > 0)) PXL_RAISE(stream, "BeginSession: IllegalAttributeValue (UnitsPerMeasure)");
    m_unitsPerMeasure[0] = units.x;
    m_unitsPerMeasure[1] = units.y;
    // The value has no effect here. It is read so that checkUnused does not report the attribute
    // as unused.
    if (m_attributes.hasAttribute(kErrorReport)) (void)m_attributes.getRealAttribute(stream, kErrorReport);
    checkUnused("BeginSession", stream);
    // Patterns of an earlier session must not be found under the same ids in this one.
    clearRastPatterns(m_sessionPatterns);
}

void CPxlParser::opBeginPage(CPxlStream& stream) {
    if (!m_gsStack.empty()) PXL_RAISE(stream, "BeginPage: Bad State; Graphics State Stack not empty");
    // Changes go into a copy that is stored once all attributes have passed, so a raise leaves the
    // settings in force as they were. Size, orientation, media and duplex carry over from the page
    // before; the copy count and the page side start afresh.
    CPxlPageSettings s = m_pageSettings;
    s.pageSideGiven = false;
    s.copies = m_defaultPageSettings.copies;
    if (m_attributes.hasAttribute(kOrientation)) {
        const uint64_t o = m_attributes.getUIntAttribute(stream, kOrientation);
        if (o > 4) PXL_RAISE(stream, "BeginPage: IllegalAttributeValue (Orientation)");
        // Orientation 4 is accepted and leaves the current orientation in place; 0 to 3 set it.
        if (o < 4) s.orientation = int32_t(o);
    }
    const bool custom = m_attributes.hasAttribute(kCustomMediaSize);
    const bool customUnits = m_attributes.hasAttribute(kCustomMediaSizeUnits);
    if (m_attributes.hasAttribute(kMediaSize)) {
        if (custom || customUnits) PXL_RAISE(stream, "BeginPage: IllegalAttributeCombination");
        KPL::PValue media;
        uint32_t number = 0;
        // Data type 0xC8 is a media size given by name. The name is turned into a number for the
        // built-in sizes, and the text itself is kept for the resolver.
        if (m_attributes.getAttributeDataType(stream, kMediaSize) == 0xC8) {
            KPL::KPLSysString name = m_attributes.getStringAttribute(stream, kMediaSize);
            KPL::toLowerInPlace(name);
            number = mediaSizeFromName(name);
            KPL::KPLString wide;
            wide.reserve(name.size());
            // The cast to uint8_t prevents sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9
            // where char is signed.
            for (char c : name) wide.push_back(char16_t(uint8_t(c)));
            media = KPL::PValue(wide);
        } else {
            const uint64_t v = m_attributes.getUIntAttribute(stream, kMediaSize);
            // Too large values are held at the limit instead of being cut to their low bits, which
            // could turn them into the number of a real size.
            number = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
            media = KPL::PValue(int32_t(number > 0x7FFFFFFF ? 0x7FFFFFFF : number));
        }
        double w = 0, h = 0;
        // The resolver is asked only about sizes that getMediaSize does not know. It works on
        // copies, so a refusal leaves the fallback size as it was.
        if (!getMediaSize(number, w, h) && m_mediaSizeResolver) {
            double rw = w, rh = h;
            if (m_mediaSizeResolver->resolveMediaSize(media, rw, rh)) {
                w = rw;
                h = rh;
            }
        }
        s.width = w;
        s.height = h;
    } else if (custom && customUnits) {
        const Point size = m_attributes.getXYAttribute(stream, kCustomMediaSize);
        const uint64_t units = m_attributes.getUIntAttribute(stream, kCustomMediaSizeUnits);
        double divisor;
        switch (units) {
            // Units 0, 1 and 2 are inches, millimetres and tenths of a millimetre, brought to 1/96
            // inch. A width of 210 mm gives 210 / 25.4 * 96, about 793.7, and so does 2100 in
            // tenths; 8.5 inches give 816.
            case 0: divisor = 1; break;
            case 1: divisor = 25.4; break;
            case 2: divisor = 254; break;
            default: PXL_RAISE(stream, "BeginPage: IllegalAttributeValue (CustomMediaSizeUnits)");
        }
        s.width = size.x / divisor * 96;
        s.height = size.y / divisor * 96;
    }
    // An infinite size is no page either.
    if (!(s.width > 0 && s.height > 0 && std::isfinite(s.width) && std::isfinite(s.height)))
        PXL_RAISE(stream, "BeginPage: IllegalAttributeValue");
    if (m_attributes.hasAttribute(kMediaType)) s.mediaType = m_attributes.getStringAttribute(stream, kMediaType);
    if (m_attributes.hasAttribute(kMediaSource))
        s.mediaSource = uint8_t(m_attributes.getUIntAttribute(stream, kMediaSource));
    if (m_attributes.hasAttribute(kMediaDestination))
        s.mediaDestination = uint8_t(m_attributes.getUIntAttribute(stream, kMediaDestination));
    if (m_attributes.hasAttribute(kSimplexPageMode)) {
        (void)m_attributes.getRealAttribute(stream, kSimplexPageMode);
        // The value of the attribute does not matter; its presence turns duplex off for this page
        // and the following ones until it is set again.
        s.duplex = 0;
    }
    // Orientations 1 and 3 lie on their side. The stored size stays that of the sheet, and the
    // sides are swapped only for the DOM page.
    const bool landscape = s.orientation == 1 || s.orientation == 3;
    if (m_attributes.hasAttribute(kDuplexPageMode)) {
        s.duplex = 1;
        // A binding given in the job outranks the PJL one from now on, as the cleared flag carries
        // over to later pages.
        s.bindingFromPjl = false;
        s.duplexBinding = int32_t(m_attributes.getUIntAttribute(stream, kDuplexPageMode));
    } else if (s.duplex && s.bindingFromPjl) {
        // The PJL binding names an edge of the sheet, so the result depends on the orientation and
        // is worked out anew for each page. Long edge gives 1 in portrait and 0 in landscape;
        // short edge gives 0 in portrait and 1 in landscape.
        s.duplexBinding = (m_pjlShortEdge == 0) != landscape ? 1 : 0;
    }
    if (m_attributes.hasAttribute(kDuplexPageSide)) {
        s.pageSideGiven = true;
        s.pageSide = int32_t(m_attributes.getUIntAttribute(stream, kDuplexPageSide));
    }
    m_pageSettings = s;

    // A sheet of 816 by 1056 becomes a page of 1056 by 816 in landscape.
    const double width = landscape ? s.height : s.width;
    const double height = landscape ? s.width : s.height;
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(m_root.get(), width, height);
    if (!page) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    CPxlGraphicsState gs;
    gs.setDefaults(m_root);
    clearRastPatterns(m_pagePatterns);
    gs.target = page;
    // Must be set before the page rectangle is added below, which is placed through this CTM.
    gs.ctm = pxlPageCtm(stream, s.orientation, width, height, m_measure, m_unitsPerMeasure[0], m_unitsPerMeasure[1]);
    double scale = 1;
    if (!pxlMeasureScale(m_measure, scale)) PXL_RAISE(stream, "BeginPage: Invalid Measure");
    // The page rectangle in session units, which exterior clips are cut out of. With 600 units per
    // measure and a scale of 96, a width of 816 gives 5100 units; fractions of a unit are cut off.
    m_pathBuilder.reset(m_root.get());
    m_pathBuilder.addRectangle(Point(0, 0),
                               Point(std::trunc(m_unitsPerMeasure[0] * width / scale),
                                     std::trunc(m_unitsPerMeasure[1] * height / scale)),
                               gs.ctm);
    // Pushed twice on purpose: entry 0 stays as the page's default state and entry 1 is the one
    // that operators work on.
    m_gsStack.push_back(gs);
    m_gsStack.push_back(gs);
    checkUnused("BeginPage", stream);
}

void CPxlParser::opEndPage(CPxlStream& stream) {
    while (m_gsStack.size() > 2) m_gsStack.pop_back();
    // One state has to remain, because processPageBody takes the finished page from its target.
    if (m_gsStack.size() > 1) m_gsStack.pop_back();
    if (m_attributes.hasAttribute(kPageCopies)) {
        const uint64_t copies = m_attributes.getUIntAttribute(stream, kPageCopies);
        // The count is capped at the largest int32_t. A count of 0 is kept and makes appendPage
        // record the page without a number.
        m_pageSettings.copies = int32_t(copies > 0x7FFFFFFF ? 0x7FFFFFFF : copies);
    }
    checkUnused("EndPage", stream);
}

void CPxlParser::opOpenDataSource(CPxlStream& stream) {
    if (m_dataSourceOpen) PXL_RAISE(stream, "OpenDataSource: Data Source already open");
    const uint64_t type = m_attributes.getUIntAttribute(stream, kSourceType);
    const uint64_t org = m_attributes.getUIntAttribute(stream, kDataOrg);
    if (type != 0 || org > 1) PXL_RAISE(stream, "OpenDataSource: IllegalAttributeValue");
    // Data organisation 1 means low byte first, 0 high byte first. This is the byte order of
    // embedded data such as points and runs, separate from the byte order of the stream header.
    m_dataLowByteFirst = org == 1;
    checkUnused("OpenDataSource", stream);
    // Set last, so attributes that are refused do not leave the source marked as open.
    m_dataSourceOpen = true;
}

void CPxlParser::opPushGS(CPxlStream& stream) {
    // Each entry copies the path and clips: a bounded depth keeps a run of
    // one-byte operators from multiplying the job's size.
    if (m_gsStack.size() >= kMaxGraphicsStates) PXL_RAISE(stream, "PushGS: Graphics State Stack overflow");
    // A copy is taken first because top returns a reference into the stack that is about to grow.
    // The limit of 66 entries allows 64 pushes above the page's two.
    const CPxlGraphicsState copy = top(stream, "PushGS: IllegalOperatorSequence");
    m_gsStack.push_back(copy);
}

void CPxlParser::opRenderingHint(CPxlStream& stream, uint32_t tag, bool scanning) {
    if (scanning) return;
    const CPxlOperatorEntry* entry = findPxlOperator(tag);
    const std::string name = pxlOperatorName(*entry);
    // Resolved before any attribute is read, so a hint outside a page reports the sequence error.
    // The pointer reaches into the top state and stays good as long as the stack is not changed.
    int32_t* field = hintField(top(stream, (name + ": IllegalOperatorSequence").c_str()), tag);
    auto value = [&](uint32_t id) { return int32_t(m_attributes.getUIntAttribute(stream, id)); };
    if (tag == 0x6D) {
        // The dither attributes have no effect on the state; they are read so that checkUnused
        // accepts them. The origin and the matrix size are pairs, the others single values.
        for (uint32_t id : {kDitherOrigin, kDeviceMatrix, kDitherMatrixDataType, kDitherMatrixSize, kDitherMatrixDepth}) {
            if (!m_attributes.hasAttribute(id)) continue;
            if (id == kDitherOrigin || id == kDitherMatrixSize) {
                (void)m_attributes.getXYAttribute(stream, id);
            } else {
                (void)m_attributes.getRealAttribute(stream, id);
            }
        }
    }
    const uint32_t ids[3] = {kTextObjects, kVectorObjects, kRasterObjects};
    bool any = false;
    for (int i = 0; i < 3; ++i) any = any || m_attributes.hasAttribute(ids[i]);
    // If any object type is named, just the named ones change: with VectorObjects alone, field[1]
    // is set and text and raster keep their values. AllObjectTypes is not read in that case.
    if (any) {
        for (int i = 0; i < 3; ++i) {
            if (m_attributes.hasAttribute(ids[i])) field[i] = value(ids[i]);
        }
    } else if (tag == 0x6D && !m_attributes.hasAttribute(kAllObjectTypes)) {
        // Without object types the method stays.
    } else {
        uint32_t id = kAllObjectTypes;
        // SetColorTreatment may carry its value in the ColorTreatment attribute instead of
        // AllObjectTypes.
        if (tag == 0x58 && !m_attributes.hasAttribute(kAllObjectTypes)) id = kColorTreatment;
        const int32_t v = value(id);
        field[0] = field[1] = field[2] = v;
    }
    checkUnused(name.c_str(), stream);
}

void CPxlParser::opSetPageOrigin(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = topOfTwo(stream, "SetPageOrigin: IllegalOperatorSequence");
    const Point origin = m_attributes.getXYAttribute(stream, kPageOrigin);
    // Multiplied in front of the CTM, so the origin counts in the user units now in force: after a
    // scale of 2, an origin of (10, 0) moves by 20 of the earlier units.
    gs.ctm.preMultiply(Matrix(1, 0, 0, 1, origin.x, origin.y));
    checkUnused("SetPageOrigin", stream);
}

void CPxlParser::opSetPageRotation(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = topOfTwo(stream, "SetPageRotation: IllegalOperatorSequence");
    const double angle = m_attributes.getRealAttribute(stream, kPageAngle);
    // Goes in front of the CTM as well, so the page turns about the current origin, and the order
    // of origin, rotation and scale operators matters.
    gs.ctm.preMultiply(pxlPageRotation(angle));
    checkUnused("SetPageRotation", stream);
}

void CPxlParser::opSetPageScale(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = topOfTwo(stream, "SetPageScale: IllegalOperatorSequence");
    double sx, sy;
    // The scale is either given directly or as a measure with units, which pxlPageScale relates to
    // the session's own measure and units.
    if (m_attributes.hasAttribute(kPageScale)) {
        const Point p = m_attributes.getXYAttribute(stream, kPageScale);
        sx = p.x;
        sy = p.y;
    } else {
        const uint64_t measure = m_attributes.getUIntAttribute(stream, kMeasure);
        if (measure > 2) PXL_RAISE(stream, "SetPageScale: IllegalAttributeValue (Measure)");
        const Point units = m_attributes.getXYAttribute(stream, kUnitsPerMeasure);
        if (!(units.x > 0 && units.y > 0)) PXL_RAISE(stream, "SetPageScale: IllegalAttributeValue (UnitsPerMeasure)");
        if (!pxlPageScale(int64_t(measure), units.x, units.y, m_measure, m_unitsPerMeasure[0], m_unitsPerMeasure[1], sx,
                          sy))
            PXL_RAISE(stream, "SetPageScale: InternalError: Invalid session measure");
    }
    gs.ctm.preMultiply(Matrix(sx, 0, 0, sy, 0, 0));
    checkUnused("SetPageScale", stream);
}

// --- Paths ---------------------------------------------------------------------

void CPxlParser::readPoints(CPxlStream& stream, const char* notOpenText,
                            KPL::CKPLVector<KPL::PointTmpl<double>, 1>& points) {
    const uint64_t count = m_attributes.getUIntAttribute(stream, kNumberOfPoints);
    const uint64_t type = m_attributes.getUIntAttribute(stream, kPointType);
    // Tested before any data is read. The text comes from the caller, as it names the operator.
    if (!m_dataSourceOpen) PXL_RAISE(stream, notOpenText);
    // Both values are capped at 32 bits, so an oversized one cannot wrap round to a small valid
    // one.
    readPxlEmbeddedPoints(stream, uint32_t(type > 0xFFFFFFFFu ? 0xFFFFFFFFu : type),
                          uint32_t(count > 0xFFFFFFFFu ? 0xFFFFFFFFu : count), points, m_dataLowByteFirst,
                          m_dataSourceOpen);
}

void CPxlParser::opNewPath(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    checkUnused("NewPath", stream);
    top(stream, "NewPath: IllegalOperatorSequence").path.newPath();
}

void CPxlParser::linePath(CPxlStream& stream, bool scanning, bool relative) {
    if (scanning) return;
    CPxlGraphicsState& gs =
        top(stream, relative ? "LineRelPath: IllegalOperatorSequence" : "LinePath: IllegalOperatorSequence");
    // A path without a current point makes this call raise; the point itself is not used here.
    if (!gs.path.hasCurrentPoint()) gs.path.getCurrentPoint(gs.ctm);  // raises CurrentCursorUndefined
    // For the absolute form the base is (0, 0), so the single end point below can be added to it
    // in both forms.
    Point base = relative ? gs.path.getCurrentPoint(gs.ctm) : Point(0, 0);
    if (m_attributes.hasAttribute(kEndPoint)) {
        const Point p = m_attributes.getXYAttribute(stream, kEndPoint);
        gs.path.lineTo(Point(base.x + p.x, base.y + p.y), gs.ctm);
        return;
    }
    KPL::CKPLVector<Point, 1> points;
    readPoints(stream, "LinePath: DataSourceNotOpen", points);
    for (const Point& p : points) {
        if (relative) {
            // Each point counts from the one before: from a cursor at (100, 100), the points (10,
            // 0) and (0, 5) give lines to (110, 100) and (110, 105).
            base = Point(base.x + p.x, base.y + p.y);
            gs.path.lineTo(base, gs.ctm);
        } else {
            gs.path.lineTo(p, gs.ctm);
        }
    }
}

void CPxlParser::bezierPath(CPxlStream& stream, bool scanning, bool relative) {
    if (scanning) return;
    CPxlGraphicsState& gs =
        top(stream, relative ? "BezierRelPath: IllegalOperatorSequence" : "BezierPath: IllegalOperatorSequence");
    if (!gs.path.hasCurrentPoint()) gs.path.getCurrentPoint(gs.ctm);
    Point b = relative ? gs.path.getCurrentPoint(gs.ctm) : Point(0, 0);
    // Takes b by reference, so moving b after a curve shifts the points of the next one.
    auto plus = [&](const Point& p) { return Point(b.x + p.x, b.y + p.y); };
    if (m_attributes.hasAttribute(kControlPoint1)) {
        if (!m_attributes.hasAttribute(kControlPoint2)) PXL_RAISE(stream, "MissingAttribute ControlPoint2");
        if (!m_attributes.hasAttribute(kEndPoint)) PXL_RAISE(stream, "MissingAttribute EndPoint");
        const Point c1 = m_attributes.getXYAttribute(stream, kControlPoint1);
        const Point c2 = m_attributes.getXYAttribute(stream, kControlPoint2);
        const Point e = m_attributes.getXYAttribute(stream, kEndPoint);
        gs.path.curveTo(plus(c1), plus(c2), plus(e), gs.ctm);
        return;
    }
    if (!m_attributes.hasAttribute(kNumberOfPoints)) PXL_RAISE(stream, "IllegalAttribute");
    const uint64_t declared = m_attributes.getUIntAttribute(stream, kNumberOfPoints);
    const uint64_t type = m_attributes.getUIntAttribute(stream, kPointType);
    if (!m_dataSourceOpen) PXL_RAISE(stream, "BezierPath : DataSourceNotOpen");
    KPL::CKPLVector<Point, 1> points;
    readPxlEmbeddedPoints(stream, uint32_t(type > 0xFFFFFFFFu ? 0xFFFFFFFFu : type),
                          uint32_t(declared > 0xFFFFFFFFu ? 0xFFFFFFFFu : declared), points, m_dataLowByteFirst,
                          m_dataSourceOpen);
    // Compared with the declared 64-bit count, so a count that was capped for the read cannot pass
    // either.
    if (points.size() != declared) PXL_RAISE(stream, "BezierPath : Incorrect Number of Control Points");
    // Three points make a curve: two control points and the end point.
    for (size_t i = 0; i + 2 < points.size(); i += 3) {
        gs.path.curveTo(plus(points[i]), plus(points[i + 1]), plus(points[i + 2]), gs.ctm);
        // In the relative form all three points count from the start of their curve, not from each
        // other, so the base moves once per curve.
        if (relative) b = gs.path.getCurrentPoint(gs.ctm);
    }
    // Points left over raise after the whole curves have been added: 7 points give two curves and
    // then the error.
    if (points.size() % 3 != 0) KPL::throwVectorAccessError();
}

void CPxlParser::opArcPath(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "ArcPath: IllegalOperatorSequence");
    if (!m_attributes.hasAttribute(kBoundingBox)) PXL_RAISE(stream, "MissingAttribute BoundingBox");
    if (!m_attributes.hasAttribute(kStartPoint)) PXL_RAISE(stream, "MissingAttribute StartPoint");
    if (!m_attributes.hasAttribute(kEndPoint)) PXL_RAISE(stream, "MissingAttribute EndPoint");
    CPxlArcParams arc;
    arc.box = m_attributes.getBoxAttribute(stream, kBoundingBox);
    arc.start = m_attributes.getXYAttribute(stream, kStartPoint);
    arc.end = m_attributes.getXYAttribute(stream, kEndPoint);
    if (m_attributes.hasAttribute(kArcDirection)) {
        const uint64_t d = m_attributes.getUIntAttribute(stream, kArcDirection);
        if (d > 1) PXL_RAISE(stream, "IllegalAttributeValue in ArcDirection");
        arc.directionGiven = true;
        // Direction 0 is clockwise and 1 counterclockwise. Without the attribute directionGiven
        // keeps its default, so appendEllipticalArc can tell that none was named.
        arc.clockwise = d == 0;
    }
    appendEllipticalArc(gs.path, arc, gs.ctm);
}

void CPxlParser::opCloseSubPath(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    top(stream, "CloseSubPath: IllegalOperatorSequence").path.closeSubPath();
}

void CPxlParser::appendNode(CPxlStream& stream, const KPL::shared_ptr<KPL::IDOMNode>& placed,
                            const KPL::shared_ptr<KPL::IDOMPathNode>& node) {
    // Callers must have checked that there is a graphics state, as this takes the top without a
    // test.
    CPxlGraphicsState& gs = m_gsStack.back();
    // Done before the raster operation, which may put another node around this one: the hints and
    // the intent can be set on the path node but not on any node kind.
    applyObjectTreatment(node, 1, stream);
    KPL::shared_ptr<KPL::IDOMNode> wrapped = applyPathRop(node, stream);
    // The raster operation left nothing to paint.
    if (!wrapped) return;
    if (!placed) PXL_RAISE(stream, "InternalError: No target node");
    placed->appendChild(wrapped);
    // Has to follow appendChild, since it notes the target's last child; the next paint then finds
    // the cache matching and shares the clip groups.
    updateLastExecClipInfo(stream, gs.clip);
}

void CPxlParser::opPaintPath(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "PaintPath: IllegalOperatorSequence");
    if (!gs.brush.brush && !gs.pen.brush) return;
    KPL::shared_ptr<KPL::IDOMNode> placed;
    // Both brushes go through makeBrush, which keeps a pattern fixed to the user space it was
    // selected in although the CTM may have changed since. The path is not emptied here; opShape
    // does that for the shapes it paints.
    KPL::shared_ptr<KPL::IDOMPathNode> node =
        makePxlPathNode(m_root.get(), stream, gs.path, gs.ctm, gs.brush.makeBrush(m_root.get(), gs.ctm, stream),
                        gs.pen.makeBrush(m_root.get(), gs.ctm, stream), gs.line,
                        gs.target, gs.clip, m_pathBuilder, placed);
    if (node) appendNode(stream, placed, node);
}

void CPxlParser::opBeginScan(CPxlStream& stream, bool scanning) {
    // A scan has to walk over the operators up to EndScan itself, because they belong to BeginScan
    // and would mean nothing to the dispatcher.
    if (scanning) {
        m_attributes.clearAttributes(stream);
        for (;;) {
            const uint32_t tag = m_attributes.readOperator(stream);
            if (tag != kScanLineRel && tag != kEndScan) PXL_RAISE(stream, "BeginScan: InvalidOperatorSequence");
            m_attributes.clearAttributes(stream);
            if (tag == kEndScan) return;
        }
    }
    checkUnused("BeginScan", stream);
    if (!stream.atEnd()) {
        // Peeks for 0xFA and 0xFB, the tags that open embedded data, which has no place directly
        // after BeginScan.
        const uint8_t b = stream.readUByte();
        stream.unreadByte(b);
        if (b == 0xFA || b == 0xFB) PXL_RAISE(stream, "BeginScan: Unexpected data");
    }
    std::vector<CScanlineRun> runs;
    // Starts with a negative size, so an extent that was not filled in fails the test below.
    KPL::RectTmpl<double> extent(0, 0, -1, -1);
    // The lines are read before the state is looked at, so the stream stands behind them even if
    // nothing can be painted.
    readPxlScanLines(m_attributes, stream, m_dataLowByteFirst, runs, extent);
    if (runs.empty() || !(extent.width > 0 && extent.height > 0)) return;
    CPxlGraphicsState& gs = top(stream, "EndScan: IllegalOperatorSequence");
    if (!gs.brush.brush) return;
    KPL::shared_ptr<KPL::IDOMNode> placed;
    KPL::shared_ptr<KPL::IDOMPathNode> node = makePxlScanLineNode(m_root.get(), stream, runs, extent, gs.brush.brush,
                                                                  gs.ctm, gs.target, gs.clip, m_pathBuilder, placed);
    if (node) appendNode(stream, placed, node);
    // A painted scan also empties the current path, and with it the cursor.
    gs.path.newPath();
}

// --- Paint and line state ----------------------------------------------------------

void CPxlParser::opSetBrushOrPenSource(CPxlStream& stream, bool scanning, uint32_t tag) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "SetBrushOrPenSource: IllegalOperatorSequence");
    // The tag decides whether the brush or the pen of the state is filled. The current CTM goes
    // along, as a pattern is tied to the user space of this moment.
    setPxlBrushOrPenSource(m_attributes, stream, m_root.get(), tag, gs.colors, gs.ctm,
                           tag == kSetBrushSource ? gs.brush : gs.pen,
                           [this](int64_t id) {
                               KPL::shared_ptr<CPxlRastPattern> pattern;
                               // The result can be ignored: pattern stays null when no map has the
                               // id, and null is the answer the lookup promises for that.
                               findRastPattern(int32_t(id), pattern);
                               return pattern;
                           });
}

void CPxlParser::opSetColorSpace(CPxlStream& stream) {
    // Takes no scanning flag, so the colour space and the palette are followed during a scan too.
    CPxlGraphicsState& gs = top(stream, "SetColorSpace: IllegalOperatorSequence");
    setPxlColorSpace(m_attributes, stream, m_root.get(), gs.colors);
}

void CPxlParser::opLineState(CPxlStream& stream, bool scanning, uint32_t tag) {
    if (scanning) return;
    switch (tag) {
        // The fill rule belongs to the path, not to the line state like the others in this switch.
        // It is the rule for painting; clips take theirs from clipMode.
        case 0x6E: setPxlFillMode(m_attributes, stream, top(stream, "SetFillMode: IllegalOperatorSequence").path.fillRule); break;
        case 0x70: setPxlLineDash(m_attributes, stream, top(stream, "SetLineDash: IllegalOperatorSequence").line); break;
        case 0x71: setPxlLineCap(m_attributes, stream, top(stream, "SetLineCap: IllegalOperatorSequence").line); break;
        case 0x72: setPxlLineJoin(m_attributes, stream, top(stream, "SetLineJoin: IllegalOperatorSequence").line); break;
        case 0x73: setPxlMiterLimit(m_attributes, stream, top(stream, "SetMiterLimit: IllegalOperatorSequence").line); break;
        // Reached by SetPenWidth, 0x7A.
        default: setPxlPenWidth(m_attributes, stream, top(stream, "SetPenWidth: IllegalOperatorSequence").line); break;
    }
}

void CPxlParser::setCursor(CPxlStream& stream, bool scanning, bool relative) {
    if (scanning) return;
    const Point p = m_attributes.getXYAttribute(stream, kPoint);
    checkUnused(relative ? "SetCursorRel" : "SetCursor", stream);
    CPxlGraphicsState& gs =
        top(stream, relative ? "SetCursorRel: IllegalOperatorSequence" : "SetCursor: IllegalOperatorSequence");
    if (relative) {
        // The relative form moves from the current point of the path, the absolute one places it
        // in user units through the CTM.
        gs.path.moveToRel(p, gs.ctm);
    } else {
        gs.path.moveTo(p, gs.ctm);
    }
}

// --- Shapes ----------------------------------------------------------------------

void CPxlParser::appendShapePath(CPxlStream& stream, uint32_t pathTag) {
    // Rectangle is the default, so the switch needs to name just the other four shapes.
    const char* sequence = "RectanglePath : IllegalOperatorSequence";
    switch (pathTag) {
        case 0x97: sequence = "ChordPath : IllegalOperatorSequence"; break;
        case 0x99: sequence = "EllipsePath : IllegalOperatorSequence"; break;
        case 0x9F: sequence = "PiePath : IllegalOperatorSequence"; break;
        case 0xA3: sequence = "RoundRectanglePath : IllegalOperatorSequence"; break;
        default: break;
    }
    CPxlGraphicsState& gs = top(stream, sequence);
    // Handled first because its error texts differ from those of the other shapes and it needs the
    // corner ellipse too.
    if (pathTag == 0xA3) {
        if (!m_attributes.hasAttribute(kBoundingBox)) PXL_RAISE(stream, "RoundRectangle : MissingAttribute BoundingBox");
        if (!m_attributes.hasAttribute(kEllipseDimension))
            PXL_RAISE(stream, "RoundRectangle : MissingAttribute EllipseDimension");
        const KPL::CKPLVector<double, 1> box = m_attributes.getBoxAttribute(stream, kBoundingBox);
        const Point e = m_attributes.getXYAttribute(stream, kEllipseDimension);
        // Four values are read through data() without a further check, so a shorter box has to
        // stop here.
        if (box.size() < 4) KPL::throwVectorAccessError();
        if (!appendPxlRoundRectangle(gs.path, box.data(), e, gs.ctm))
            PXL_RAISE(stream, "RoundRectangle : IllegalAttributeValue");
        return;
    }
    if (!m_attributes.hasAttribute(kBoundingBox)) PXL_RAISE(stream, "MissingAttribute BoundingBox");
    // Chord and pie are both cut from an ellipse by a start and an end point and differ only in
    // how the arc is closed.
    if (pathTag == 0x97 || pathTag == 0x9F) {
        if (!m_attributes.hasAttribute(kStartPoint)) PXL_RAISE(stream, "MissingAttribute StartPoint");
        if (!m_attributes.hasAttribute(kEndPoint)) PXL_RAISE(stream, "MissingAttribute EndPoint");
        CPxlArcParams arc;
        arc.box = m_attributes.getBoxAttribute(stream, kBoundingBox);
        arc.start = m_attributes.getXYAttribute(stream, kStartPoint);
        arc.end = m_attributes.getXYAttribute(stream, kEndPoint);
        if (pathTag == 0x97) {
            appendPxlChord(gs.path, arc, gs.ctm);
        } else {
            appendPxlPie(gs.path, arc, gs.ctm);
        }
        return;
    }
    const KPL::CKPLVector<double, 1> box = m_attributes.getBoxAttribute(stream, kBoundingBox);
    if (box.size() < 4) KPL::throwVectorAccessError();
    if (pathTag == 0x99) {
        appendPxlEllipse(gs.path, box.data(), gs.ctm);
    } else {
        appendPxlRectangle(gs.path, box.data(), gs.ctm);
    }
}

void CPxlParser::opShape(CPxlStream& stream, bool scanning, uint32_t tag) {
    if (scanning) return;
    // Path forms are the odd tags; each paint form is the tag before its path form.
    const bool paint = (tag & 1) == 0;
    if (!paint) {
        appendShapePath(stream, tag);
        return;
    }
    const char* sequence = "Rectangle: IllegalOperatorSequence";
    switch (tag) {
        case 0x96: sequence = "Chord : IllegalOperatorSequence"; break;
        case 0x98: sequence = "Ellipse: IllegalOperatorSequence"; break;
        case 0x9E: sequence = "Pie : IllegalOperatorSequence"; break;
        case 0xA2: sequence = "RoundRectangle: IllegalOperatorSequence"; break;
        default: break;
    }
    // A painted shape starts from an empty path, so anything built before it is dropped and not
    // painted along. The path forms add to the current path instead.
    top(stream, sequence).path.newPath();
    // The path form is one tag higher: Ellipse 0x98 builds its outline as EllipsePath 0x99.
    appendShapePath(stream, tag + 1);
    opPaintPath(stream, false);
    CPxlGraphicsState& gs = m_gsStack.back();
    // After a paint the path is empty again. With neither brush nor pen opPaintPath returned at
    // once, and the shape stays as the current path.
    if (gs.brush.brush || gs.pen.brush) gs.path.newPath();
}

// --- Clips -----------------------------------------------------------------------

void CPxlParser::opSetClipReplace(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "SetClipReplace: IllegalOperatorSequence");
    if (!m_attributes.hasAttribute(kClipRegion)) PXL_RAISE(stream, "MissingAttribute ClipRegion");
    const uint64_t region = m_attributes.getUIntAttribute(stream, kClipRegion);
    gs.clip.clips.clear();
    CPxlPath entry = gs.path;
    // The clip takes the clip mode as its rule, not the fill mode set for painting.
    entry.fillRule = gs.clip.clipMode;
    entry.exterior = region == 1 ? 1 : 0;
    // An exterior clip gets the page rectangle in front of its path. Under even-odd a point inside
    // both is enclosed twice and so falls outside, which leaves the area around the path; under
    // non-zero that would depend on the directions of the outlines.
    if (entry.exterior && gs.clip.clipMode == KPL::eDOMFillNonZero)
        PXL_RAISE(stream, "SetClipReplace: Incompatible ClipRegion and ClipMode");
    gs.clip.clips.push_back(entry);
    // The version is part of the key of the clip cache: without the step the next paint could go
    // into groups built for the old clip.
    ++gs.clip.version;
    // The path has become the clip, so drawing starts with an empty one.
    gs.path.newPath();
}

void CPxlParser::opSetClipIntersect(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "SetClipIntersect: IllegalOperatorSequence");
    const uint64_t region = m_attributes.getUIntAttribute(stream, kClipRegion);
    CPxlPath entry = gs.path;
    entry.fillRule = gs.clip.clipMode;
    entry.exterior = region == 1 ? 1 : 0;
    if (entry.exterior) gs.clip.clips.clear();
    // Added to the clips already there. prepareTarget nests a group for each entry, so paint shows
    // where all of them overlap.
    gs.clip.clips.push_back(entry);
    ++gs.clip.version;
    gs.path.newPath();
}

void CPxlParser::opSetClipRectangle(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "SetClipRectangle: IllegalOperatorSequence");
    if (!m_attributes.hasAttribute(kBoundingBox)) PXL_RAISE(stream, "MissingAttribute BoundingBox");
    if (!m_attributes.hasAttribute(kClipRegion)) PXL_RAISE(stream, "MissingAttribute ClipRegion");
    const KPL::CKPLVector<double, 1> box = m_attributes.getBoxAttribute(stream, kBoundingBox);
    const uint64_t region = m_attributes.getUIntAttribute(stream, kClipRegion);
    if (box.size() < 4) KPL::throwVectorAccessError();
    CPxlPath entry;
    // The rectangle gets a path of its own and does not include the current path, which is just
    // emptied at the end.
    entry.reset(m_root.get());
    gs.clip.clips.clear();
    entry.fillRule = gs.clip.clipMode;
    entry.exterior = region == 1 ? 1 : 0;
    if (entry.exterior && gs.clip.clipMode == KPL::eDOMFillNonZero)
        PXL_RAISE(stream, "SetClipRectangle: Incompatible ClipRegion and ClipMode");
    // Goes through the CTM of this moment, so later changes of the CTM do not move the clip on the
    // page.
    entry.addRectangle(Point(box[0], box[1]), Point(box[2], box[3]), gs.ctm);
    gs.clip.clips.push_back(entry);
    ++gs.clip.version;
    gs.path.newPath();
}

void CPxlParser::opSetClipToPage(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "SetClipToPage: IllegalOperatorSequence");
    // No clip entries means no clip groups, so paint goes straight into the page.
    gs.clip.clips.clear();
    ++gs.clip.version;
    gs.path.newPath();
}

void CPxlParser::opSetClipMode(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "SetClipMode: IllegalOperatorSequence");
    const uint64_t mode = m_attributes.getUIntAttribute(stream, kClipMode);
    if (mode > 1) PXL_RAISE(stream, "SetClipMode: Unknown ClipMode");
    // Clip mode 0 is non-zero and 1 is even-odd.
    const int32_t rule = mode == 0 ? KPL::eDOMFillNonZero : KPL::eDOMFillEvenOdd;
    const bool changed = rule != gs.clip.clipMode;
    gs.clip.clipMode = rule;
    // The new mode also applies to the newest clip already set; older entries keep their rule. The
    // version goes up once in either branch, and not at all if nothing changed.
    if (!gs.clip.clips.empty() && clipStackTop(gs.clip.clips, stream).fillRule != rule) {
        clipStackTop(gs.clip.clips, stream).fillRule = rule;
        ++gs.clip.version;
    } else if (changed) {
        ++gs.clip.version;
    }
}

void CPxlParser::getShapeFromPxlPath(const CPxlPath& path, KPL::shared_ptr<KPL::IDOMShape>& shape,
                                     CPxlStream& stream) {
    shape.reset();
    CPxlGraphicsState& gs = m_gsStack.back();
    // The region's pixels are the session's units: coordinates past what a
    // span shape can index are refused before any scan conversion.
    Matrix inverse = gs.ctm;
    // Path elements are stored with the CTM applied, so the inverse brings them back to session
    // units for the size check. A CTM without an inverse can give no geometry either.
    if (!inverse.invert()) PXL_RAISE(stream, "getShapeFromPxlPath: Unable to get path geometry");
    for (const KPL::CDOMPointsListElement& e : path.elements()) {
        const Point p = inverse.transform(Point(e.x, e.y));
        // The negated comparison also refuses coordinates that are not numbers.
        if (!(std::fabs(p.x) < kMaxRegionUnits && std::fabs(p.y) < kMaxRegionUnits))
            PXL_RAISE(stream, "getShapeFromPxlPath: Clip region too large");
    }
    CPxlPath copy = path;
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = copy.makeGeometry(gs.ctm);
    if (!geometry) PXL_RAISE(stream, "getShapeFromPxlPath: Unable to get path geometry");
    geometry->setFillRule(path.fillRule);
    // Turns session units into 1/96 inch: with 600 units per inch the factor is 0.16, and at a
    // resolution of 600 one unit comes out as one pixel of the shape.
    const Matrix scale(double(float(96 / m_unitsPerMeasure[0])), 0, 0, double(float(96 / m_unitsPerMeasure[1])), 0, 0);
    geometry->getShape(shape, m_root.get(), scale, float(m_unitsPerMeasure[0]));
    if (!shape) PXL_RAISE(stream, "getShapeFromPxlPath: Unable to get path geometry");
}

void CPxlParser::opSetPathToClip(CPxlStream& stream, bool scanning) {
    if (scanning) return;
    CPxlGraphicsState& gs = top(stream, "SetPathToClip: IllegalOperatorSequence");
    // Comes before the test for clips, so without a clip the result is an empty path.
    gs.path.reset(m_root.get());
    const std::vector<CPxlPath>& clips = gs.clip.clips;
    if (clips.empty()) return;
    // A single clip is taken over as its outline, with curves kept and no conversion to pixels. An
    // exterior one gets the page rectangle in front, as it does when painting.
    if (clips.size() == 1) {
        CPxlPath copy = clips[0];
        if (copy.exterior) copy.prependElements(m_pathBuilder);
        copy.exterior = 0;
        copy.fillRule = gs.path.fillRule;
        gs.path = copy;
        return;
    }
    KPL::shared_ptr<KPL::IDOMShape> accumulated;
    for (const CPxlPath& entry : clips) {
        KPL::shared_ptr<KPL::IDOMShape> shape;
        getShapeFromPxlPath(entry, shape, stream);
        if (entry.exterior) {
            KPL::shared_ptr<KPL::IDOMShape> page;
            getShapeFromPxlPath(m_pathBuilder, page, stream);
            // The area outside the path is the page less the path's own shape.
            page->subtract(shape);
            shape = page;
        }
        if (!accumulated) {
            accumulated = shape;
        } else {
            // Every clip narrows the result: one reaching from 0 to 100 and another from 50 to 150
            // leave 50 to 100.
            accumulated->intersect(shape);
        }
    }
    gs.path.reset(m_root.get());
    // The region comes back as outlines placed through the CTM, so several clips give a path made
    // of pixel edges, not the curves they were set with.
    gs.path.addShape(accumulated, gs.ctm, stream);
}

// --- Raster operations -----------------------------------------------------------

void CPxlParser::opRopState(CPxlStream& stream, bool scanning, uint32_t tag) {
    if (scanning) return;
    switch (tag) {
        // The three operators change parts of the same rop record, which applyPathRop,
        // applyTextRop and applyImageRop read when something is painted. They need the working
        // state above the page's default one.
        case 0x7B: setPxlRop(m_attributes, stream, topOfTwo(stream, "SetROP: IllegalOperatorSequence").rop); break;
        case 0x78:
            setPxlPaintTxMode(m_attributes, stream, topOfTwo(stream, "SetPaintTxMode: IllegalOperatorSequence").rop);
            break;
        default:
            // Reached by SetSourceTxMode, 0x7C.
            setPxlSourceTxMode(m_attributes, stream, topOfTwo(stream, "SetSourceTxMode: IllegalOperatorSequence").rop);
            break;
    }
}

}  // namespace TulnOrvo
