// The PCL5 output and its writer (see pcl5output.h).
#include "pcl5output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "configutils.h"
#include "domcolorspace.h"
#include "kplerror.h"
#include "renderspec.h"
#include "transformstate.h"
#include "tulnorvo.h"
#include "tulnorvoimpl.h"
#include "vornrenderer.h"

namespace TulnOrvo {

namespace {

// Turns document pages into PCL5 raster jobs. The writer's init sets up a transform chain and a
// band renderer and starts the job; writePage then sends a copy of each page through the chain,
// renders it in bands of 8-bit RGB and passes these to the PCL5 part, which picks the sheet, cuts
// the columns and writes packed rows. Calls must come in the order init, beginDocument, writePage,
// endDocument, finish, and one lock guards the state they share. A replaceable factory supplies
// the band renderer, with the GPU renderer as the default.
const char* const kPlace = "tulnorvo\\pcl5out\\pcl5output";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// Bounds the band buffer whatever the page height.
constexpr size_t kBandBytes = size_t(4) << 20;

// The GPU renderer over one band: the band's rows of the page as the
// request's source rectangle, so that bands meet without a seam.
class CGpuBandRenderer : public IPCLBandRenderer {
public:
    explicit CGpuBandRenderer(const KPL::shared_ptr<ITulnOrvo>& root) : m_root(root) {}
    void renderBand(const KPL::shared_ptr<KPL::IDOMFixedPage>& content, uint32_t width, uint32_t height, uint32_t top,
                    uint32_t rows, uint8_t* buffer, size_t stride) override {
        // The renderer and colour space are made at the first band and kept for the later ones, so
        // a writer that gets no page never starts a renderer.
        if (!m_renderer) {
            m_renderer = IVornRenderer::create(m_root, -1);
            if (!m_renderer) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            m_space = KPL::IDOMColorSpacesRGB::create(m_root.get());
            if (!m_space) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        }
        const double w = content->getWidth(), h = content->getHeight();
        CFrameBufferRenderSpec request;
        request.processColorSpace = m_space;
        request.width = width;
        request.height = rows;
        request.depth = 8;
        request.alpha = false;
        // Both edges come from the same formula, so a band's lower edge is exactly the next one's
        // upper edge. For a page 1056 high in 3300 rows, a band starting at row 548 begins at 1056
        // * 548 / 3300 = 175.36.
        const double y0 = h * top / height, y1 = h * (uint64_t(top) + rows) / height;
        request.sourceRect = KPL::RectTmpl<double>(0, y0, w, y1 - y0);
        request.buffer = buffer;
        request.rowStride = int32_t(stride);
        m_renderer->render(content, request);
    }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IVornRenderer> m_renderer;
    KPL::shared_ptr<KPL::IDOMColorSpace> m_space;
};

KPL::CKPLCriticalSection& factoryLock() {
    static KPL::CKPLCriticalSection lock;
    return lock;
}
// Read or change the slot only while holding factoryLock.
CPCLBandRendererFactory& factorySlot() {
    static CPCLBandRendererFactory factory;
    return factory;
}

std::unique_ptr<IPCLBandRenderer> makeBandRenderer(const KPL::shared_ptr<ITulnOrvo>& root) {
    CPCLBandRendererFactory factory;
    {
        // The factory is copied under the lock and called after it is released. It may thus call
        // setPCLBandRendererFactory itself, and replacing it meanwhile does not destroy the copy
        // that is running.
        KPL::CKPLLock l(factoryLock());
        factory = factorySlot();
    }
    if (!factory) return std::make_unique<CGpuBandRenderer>(root);
    std::unique_ptr<IPCLBandRenderer> renderer = factory(root);
    // An empty slot selects the GPU renderer, but a factory that returns null is an error and does
    // not fall back to it.
    if (!renderer) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return renderer;
}

// Builds one escape sequence: "&l", 2 and 'A' give ESC&l2A.
std::string command(const char* prefix, uint64_t value, char terminator) {
    return std::string("\x1b") + prefix + std::to_string(value) + terminator;
}

}  // namespace

// Returns the previous factory so that the caller can put it back; an empty one restores the GPU
// renderer. Writers already set up keep their renderer, since init asks for it once.
CPCLBandRendererFactory setPCLBandRendererFactory(CPCLBandRendererFactory factory) {
    KPL::CKPLLock l(factoryLock());
    CPCLBandRendererFactory old = std::move(factorySlot());
    factorySlot() = std::move(factory);
    return old;
}

void setPCLOutputParameter(CPCLOutputOptions& options, std::string_view key, std::string_view value) {
    std::string k(key);
    for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (k == "allowedpermissions") {
        options.allowedPermissions = configValueToUnsigned(value);
        return;
    }
    if (k == "resolution") {
        const uint32_t dpi = configValueToUnsigned(value);
        for (uint32_t allowed : {75u, 100u, 150u, 200u, 300u, 600u})
            if (dpi == allowed) {
                options.resolution = dpi;
                return;
            }
    }
    // An unknown key and a resolution outside the list both end here, with the options unchanged.
    KPL::throwKPLError(KPL::KPL_ERR_CONFIGURATION, kPlace, __LINE__);
}

// Appends the PackBits form of the data to out. A run of n equal bytes becomes 257 - n and the
// byte, and n literals become n - 1 and the bytes. AA AA AA BB CC gives FE AA 01 BB CC. Both
// lengths stop at 128, so the control byte 128, which PackBits reserves as a no-op, is never
// written.
void packBitsEncode(const uint8_t* data, size_t length, std::string& out) {
    size_t i = 0;
    while (i < length) {
        size_t run = 1;
        while (i + run < length && run < 128 && data[i + run] == data[i]) ++run;
        // A pair stays among the literals: coded as a run it would take two bytes as well, and
        // could cost another control byte for the literals after it.
        if (run >= 3) {
            out.push_back(char(uint8_t(257 - run)));
            out.push_back(char(data[i]));
            i += run;
            continue;
        }
        // Literals up to the next run of three or the 128-byte limit.
        size_t end = i;
        while (end < length && end - i < 128) {
            // This cannot be true at the first byte, because a run of three there was taken above.
            // Each literal block therefore holds at least one byte and the loop moves on.
            if (end + 2 < length && data[end] == data[end + 1] && data[end] == data[end + 2]) break;
            ++end;
        }
        out.push_back(char(uint8_t(end - i - 1)));
        out.append(reinterpret_cast<const char*>(data + i), end - i);
        i = end;
    }
}

// Picks the sheet for a page given in points. A size within 2 points on both sides wins, upright
// or turned; failing that, the sheet of least area that covers the page is taken, in whichever
// orientation fits. A page of 700 by 500 gets code 1 turned, 756 by 522.
CPCL5PageSize pcl5PageSizeFor(double w, double h) {
    static const CPCL5PageSize sizes[] = {
        {25, 420, 595, 1704}, {1, 522, 756, 1800}, {26, 595, 842, 1704}, {2, 612, 792, 1800},
        {3, 612, 1008, 1800}, {6, 792, 1224, 1800}, {27, 842, 1191, 1704},
    };
    auto turned = [](CPCL5PageSize s) {
        std::swap(s.width, s.height);
        s.landscape = true;
        return s;
    };
    // A page wider than tall is a landscape sheet, as a driver prints it.
    for (const CPCL5PageSize& s : sizes) {
        if (std::fabs(s.width - w) <= 2 && std::fabs(s.height - h) <= 2) return s;
        if (std::fabs(s.height - w) <= 2 && std::fabs(s.width - h) <= 2) return turned(s);
    }
    const CPCL5PageSize* best = nullptr;
    bool bestTurned = false;
    for (const CPCL5PageSize& s : sizes)
        for (const bool turn : {false, true}) {
            const double sw = turn ? s.height : s.width, sh = turn ? s.width : s.height;
            // The strict comparison keeps the earlier candidate on equal area, so upright wins
            // over turned when a sheet fits both ways.
            if (sw + 2 >= w && sh + 2 >= h && (!best || s.width * s.height < best->width * best->height)) {
                best = &s;
                bestTurned = turn;
            }
        }
    if (best) return bestTurned ? turned(*best) : *best;
    // No sheet covers the page, so the one of largest area is used, turned to match the page.
    return w > h ? turned(sizes[6]) : sizes[6];
}

// Finds which pixel columns of the page lie on the logical page. Widths in points times 100 and
// the offset are both in 1/7200 inch. For the 612 by 792 sheet at 300 dpi the logical width is
// 61200 - 3600 = 57600, or 2400 columns, and the first is 1800 * 300 / 7200 = 75.
CPCL5RasterColumns pcl5RasterColumns(const CPCL5PageSize& size, uint32_t dpi, uint32_t pageWidth) {
    CPCL5RasterColumns c;
    const double logicalWidth = size.width * 100.0 - 2.0 * size.logicalOffset;
    const double logicalColumns = std::max(0.0, std::floor(logicalWidth * dpi / 7200.0));
    // The page's column the edge falls in: the input reading the job back
    // then draws each column where it was, to the pixel.
    c.first = uint32_t(std::floor(size.logicalOffset * double(dpi) / 7200.0));
    // The test comes first because the unsigned subtraction would wrap round for a page that ends
    // before the logical page begins.
    if (pageWidth > c.first) c.count = uint32_t(std::min(logicalColumns, double(pageWidth - c.first)));
    return c;
}

// Converts a side in 1/96 inch to pixels: 816 at 300 dpi gives 2550. The negated comparison also
// catches NaN, and the upper limit is tested before the cast, where too large a value would be
// undefined. A side of zero still gives one pixel.
uint32_t pclRasterSide(double extent, uint32_t dpi, const char* place, int line) {
    if (!(extent >= 0) || !std::isfinite(extent)) KPL::throwKPLError(KPL::KPL_ERR_PAGE_TOO_LARGE, place, line);
    const double pixels = std::round(extent / 96.0 * dpi);
    if (pixels > 65535.0) KPL::throwKPLError(KPL::KPL_ERR_PAGE_TOO_LARGE, place, line);
    return std::max<uint32_t>(1, uint32_t(pixels));
}

// ---------------------------------------------------------------- outputs

void checkPCLOutputRoot(const KPL::shared_ptr<ITulnOrvo>& root, const char* place) {
    if (!root || !dynamic_cast<CTulnOrvo*>(root.get())) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, place, __LINE__);
}

KPL::IKPLClassFactory* pclStreamContext(const KPL::shared_ptr<ITulnOrvo>& root) { return root.get(); }

KPL::shared_ptr<CPCL5Output> CPCL5Output::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    checkPCLOutputRoot(root, kPlace);
    KPL::shared_ptr<CPCL5Output> output = KPL::makeObject<CPCL5Output>();
    output->setUp(root, progressMonitor, kPlace);
    return output;
}

// ---------------------------------------------------------------- CPCLRasterWriter

void CPCLRasterWriter::init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
                             const KPL::shared_ptr<IDocumentAssembly>& assembly, const CPCLOutputOptions& options,
                             const KPL::shared_ptr<KPL::IOutputStream>& stream) {
    KPL::CKPLLock l(m_lock);
    if (!root || !stream || !assembly) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // A writer serves one job: once started, it cannot be set up again, not even after finish.
    if (m_started) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    // Permissions are checked before the stream is touched, so a refused document leaves no output
    // behind.
    IOutput::checkSourcePermissions(assembly, int32_t(options.allowedPermissions));
    m_options = options;
    m_root = root;
    m_abort = monitor ? monitor->getAbort() : nullptr;

    KPL::shared_ptr<IImageMergerTransform> merger = IImageMergerTransform::create(root, m_abort);
    merger->setMergeMaskedImages(false);
    m_stroker = IStrokerTransform::create(root, m_abort);
    m_stroker->setSimpleStrokerPreset();
    // The stroker works at the resolution the page is later rendered at.
    m_stroker->setResolution(float(options.resolution));
    KPL::shared_ptr<IColorConverterTransform> converter = IColorConverterTransform::create(root, monitor);
    converter->setTargetColorSpace(KPL::IDOMColorSpacesRGB::create(root.get()));
    m_cropper = makePageCropper(root, m_abort);
    if (!m_cropper) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_chain = ITransformChain::create(root, monitor, {});
    if (!m_chain) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_chain->appendTransform(merger);
    m_chain->appendTransform(m_stroker);
    m_chain->appendTransform(converter);
    // The cropper is either the last step of the chain or, with the flag off, run by writePage
    // after the chain. In both cases it sees the page after the other transforms.
    if (m_cropperInChain) m_chain->appendTransform(m_cropper);
    m_renderer = makeBandRenderer(root);

    m_stream = stream;
    if (!m_stream->isOpen()) m_stream->open();
    // Set before the first bytes go out, so a failed write cannot be followed by a second init on
    // the same stream. Failures further up leave the writer unstarted.
    m_started = true;
    writeJobStart();
}

// Takes the caller's line so that the error points to the call that came at the wrong time.
void CPCLRasterWriter::checkStarted(int line) {
    if (!m_started || m_finished) raise(KPL::KPL_ERR_UNDEFINED, line);
}

void CPCLRasterWriter::checkAbort(int line) {
    if (m_abort && m_abort->isAborted()) raise(KPL::KPL_ERR_JOB_ABORTED, line);
}

void CPCLRasterWriter::put(const std::string& bytes) {
    m_stream->completeWriteOrThrow(bytes.data(), uint32_t(bytes.size()));
}

void CPCLRasterWriter::beginDocument(const KPL::shared_ptr<IDocument>& document) {
    KPL::CKPLLock l(m_lock);
    if (!document) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    checkStarted(__LINE__);
    if (m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    m_documentOpen = true;
}

void CPCLRasterWriter::endDocument() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    m_documentOpen = false;
}

void CPCLRasterWriter::writePage(const KPL::shared_ptr<IPage>& page) {
    if (!page) raise(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    if (!m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    // The chain edits a copy: the caller's page stays as it was.
    KPL::shared_ptr<IPage> copy = page->clone();
    if (!copy) raise(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    m_chain->transformPage(copy, true, false);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = copy->getContent();
    if (!content) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    if (!m_cropperInChain) {
        KPL::shared_ptr<KPL::IDOMNode> cropped;
        m_cropper->transform(cropped, content, nullptr, false, CTransformState());
        content = KPL::dynamicCast<KPL::IDOMFixedPage>(cropped);
        if (!content) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }
    const double w = content->getWidth(), h = content->getHeight();
    const uint32_t dpi = m_options.resolution;
    const uint32_t width = pclRasterSide(w, dpi, place(), __LINE__);
    const uint32_t height = pclRasterSide(h, dpi, place(), __LINE__);
    const uint64_t rowBytes = uint64_t(width) * 3;
    // Takes as many whole rows as fit in 4 MiB. A row of 2550 pixels has 7650 bytes, so a band
    // holds 548 rows, and a page of 3300 rows takes seven bands, the last of 12 rows. Even the
    // widest row, 65535 pixels, leaves 21 rows a band.
    const uint32_t bandRows = uint32_t(std::clamp<uint64_t>(kBandBytes / rowBytes, 1, height));
    std::vector<uint8_t> band;
    try {
        // The buffer is allocated before the page start is written, so running out of memory here
        // leaves no half-written page in the job.
        band.resize(size_t(rowBytes * bandRows));
    } catch (const std::bad_alloc&) {
        raise(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }
    writePageStart(width, height, w * 72.0 / 96.0, h * 72.0 / 96.0);
    for (uint32_t top = 0; top < height; top += bandRows) {
        checkAbort(__LINE__);
        const uint32_t rows = std::min(bandRows, height - top);
        // The buffer is reused, so without this fill the places a page leaves unpainted could show
        // the band before. White is the colour of bare paper.
        std::fill(band.begin(), band.end(), uint8_t(0xFF));
        m_renderer->renderBand(content, width, height, top, rows, band.data(), size_t(rowBytes));
        writeBand(band.data(), top, rows, width, size_t(rowBytes));
    }
    writePageEnd();
    copy->releaseContent();
    ++m_pages;
}

void CPCLRasterWriter::finish() {
    KPL::CKPLLock l(m_lock);
    checkStarted(__LINE__);
    // The document must be closed first. The job's end is then written and the stream flushed but
    // not closed.
    if (m_documentOpen) raise(KPL::KPL_ERR_UNDEFINED, __LINE__);
    checkAbort(__LINE__);
    writeJobEnd();
    m_stream->flush();
    m_finished = true;
}

// ---------------------------------------------------------------- CPCL5OutputWriter

const char* CPCL5OutputWriter::place() const { return kPlace; }

// The literal is split because E is a hex digit and would otherwise be read as part of the \x1b
// escape. ESC E resets the printer to its defaults.
void CPCL5OutputWriter::writeJobStart() { put("\x1b" "E"); }

void CPCL5OutputWriter::writePageStart(uint32_t width, uint32_t height, double w, double h) {
    const CPCL5PageSize size = pcl5PageSizeFor(w, h);
    // Size and orientation come before the margins and the cursor, because a printer resets its
    // margins when either of them changes.
    std::string head = command("&l", uint64_t(size.code), 'A');
    head += size.landscape ? "\x1b&l1O" : "\x1b&l0O";
    // The cursor's origin is the logical page's left edge, which sits in
    // from the sheet's, and a printer cuts rows at its right edge: the
    // raster holds the page's columns from that edge for as many as the
    // logical page has, so each point of the page lands where it lies on
    // the sheet and only the strips a printer does not print are lost.
    m_columns = pcl5RasterColumns(size, resolution(), width);
    // Zero top and left margins and a cursor at 0,0 put the first raster row at the corner of the
    // logical page.
    head += "\x1b&l0E\x1b&a0L\x1b*p0x0Y";
    head += command("*t", resolution(), 'R');
    // The rows run along the logical page, landscape too: a printer's default
    // presentation runs them along the sheet's width whatever the orientation.
    head += "\x1b*r0F";
    // Device RGB, direct by pixel (no index bits), 8 bits a primary.
    head += std::string("\x1b*v6W\x00\x03\x00\x08\x08\x08", 11);
    // A page narrower than the strip before the logical page: one white column, so the sheet still comes out.
    head += command("*r", std::max<uint32_t>(m_columns.count, 1), 'S');
    head += command("*r", height, 'T');
    // Resolution, width and height have to be set before the raster starts. Method 2 is PackBits,
    // which writeBand relies on for its rows.
    head += "\x1b*r1A\x1b*b2M";
    put(head);
}

// Writes each row as its own transfer, packed separately, beginning at the first column kept. An
// all-white row of 2400 columns is 7200 bytes, which makes 57 runs and so 114 bytes after
// ESC*b114W. With no column to keep, a single white pixel matches the width of 1 set at the page
// start.
void CPCL5OutputWriter::writeBand(const uint8_t* band, uint32_t, uint32_t rows, uint32_t, size_t rowBytes) {
    static const uint8_t kWhite[3] = {0xFF, 0xFF, 0xFF};
    for (uint32_t r = 0; r < rows; ++r) {
        m_row.clear();
        if (m_columns.count)
            packBitsEncode(band + rowBytes * r + size_t(m_columns.first) * 3, size_t(m_columns.count) * 3, m_row);
        else
            packBitsEncode(kWhite, 3, m_row);
        put(command("*b", m_row.size(), 'W') + m_row);
    }
}

// Ends the raster first, then the form feed ejects the sheet; without it the next page would not
// begin on a new one.
void CPCL5OutputWriter::writePageEnd() { put("\x1b*rC\f"); }

void CPCL5OutputWriter::writeJobEnd() { put("\x1b" "E"); }

}  // namespace TulnOrvo
