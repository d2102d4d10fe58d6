/*
 * Turns one source page into pixels and then into an image file. prepare fixes the crop box, the
 * turn, the pixel size, the row stride and the buffer; render, write and takeImage read that
 * state, so prepare has to run first. The buffer comes from the pool when one is given and goes
 * back there in the destructor, unless takeImage has moved it to a new owner. The free functions
 * keep no state of their own between calls.
 */
#include "pagerender.h"

#include <cmath>
#include <string>

#include "domgroup.h"
#include "domimage.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "kplstream.h"
#include "rendererinks.h"
#include "toolconsole.h"

namespace {

constexpr const char* kPlace = "tool\\pagerender";

const KPL::shared_ptr<KPL::IDOMColorSpace>& finalSpaceOf(const CRenderOptions& options) {
    return options.finalColorSpace ? options.finalColorSpace : options.processColorSpace;
}

// Rounds to a whole count of pixels from 1 to 2^32 - 1.
bool fitsPixels(double v) { return v >= 0.5 && v < 4294967295.5; }

// The format must take two doubles and then two unsigned integers, since the compiler's check of
// it is switched off here.
std::string formatted(const char* format, double a, double b, uint32_t c, uint32_t d) {
    char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    kplSnprintf(text, sizeof(text), format, a, b, c, d);
#pragma GCC diagnostic pop
    return text;
}

}  // namespace

void getSpotColorants(KPL::IKPLClassFactory* root, const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                      const KPL::shared_ptr<KPL::IDOMColorSpace>& finalSpace,
                      KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1>& colorants) {
    using TulnOrvo::CRendererInkQueries;
    const CRendererInkQueries::CInkList inks = CRendererInkQueries::findInks(root, content);
    KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1> all =
        CRendererInkQueries::inksToColorants(root, inks, finalSpace);
    colorants.clear();
    for (auto& colorant : all) {
        // The whole name is compared, with case, so an ink called "cyan" or "Cyan 2" stays in the
        // list as a spot colorant.
        const std::string_view name(colorant.name.data(), colorant.name.size());
        if (name == "Cyan" || name == "Magenta" || name == "Yellow" || name == "Black" || name == "All" ||
            name == "None")
            continue;
        colorants.push_back(std::move(colorant));
    }
}

uint32_t quarterTurnsOf(const KPL::IDOMFixedPage& content) {
    KPL::PValue v;
    if (!content.getProperty("Rotate", v) || v.getTag() != KPL::PValue::kInt) return 0;
    const int32_t degrees = v.getInt();
    // Tested before the division, so 100 gives no turn instead of being cut down to 90.
    if (degrees % 90 != 0) return 0;
    // A C++ remainder keeps the sign of the dividend, so 360 is added to bring negative angles
    // into range: -90 becomes 270 and then 3 turns, while 450 becomes 90 and then 1 turn.
    return uint32_t(((degrees % 360) + 360) % 360 / 90);
}

// The values are a, b, c, d, e, f in x' = ax + cy + e and y' = bx + dy + f. For a frame at (10,
// 20) of 100 x 50 and one turn, e is 70 and f is -10: the bottom left corner (10, 70) goes to (0,
// 0) and the top left (10, 20) to (50, 0), so the frame fills a box 50 wide and 100 high. Counts
// above 3 wrap, so 5 turns like 1.
KPL::CTransformMatrix<double> turnMatrix(const KPL::RectTmpl<double>& frame, uint32_t quarterTurns) {
    const double x = frame.x, y = frame.y, w = frame.width, h = frame.height;
    // Clockwise in the page's y-down space, the frame's corner to the origin.
    switch (quarterTurns % 4) {
        case 1: return KPL::CTransformMatrix<double>(0, 1, -1, 0, y + h, -x);
        case 2: return KPL::CTransformMatrix<double>(-1, 0, 0, -1, x + w, y + h);
        case 3: return KPL::CTransformMatrix<double>(0, -1, 1, 0, -y, x + w);
        default: return KPL::CTransformMatrix<double>(1, 0, 0, 1, -x, -y);
    }
}

// Only the size is turned; x and y stay as they were, so for an odd count the result measures the
// turned box but does not place it.
KPL::RectTmpl<double> turnedBox(const KPL::RectTmpl<double>& box, uint32_t quarterTurns) {
    if (quarterTurns % 2 == 0) return box;
    return KPL::RectTmpl<double>(box.x, box.y, box.height, box.width);
}

KPL::shared_ptr<KPL::IDOMFixedPage> turnedContent(KPL::IKPLClassFactory* factory,
                                                  const KPL::shared_ptr<KPL::IDOMFixedPage>& content,
                                                  const KPL::RectTmpl<double>& frame, uint32_t quarterTurns) {
    if (!factory || !content) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    const KPL::CTransformMatrix<double> turn = turnMatrix(frame, quarterTurns);
    const KPL::RectTmpl<double> size = turnedBox(frame, quarterTurns);
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(factory, size.width, size.height);
    KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(factory, turn, nullptr);
    if (!page || !group) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    // Taken over explicitly, since the loop below clones only the children and the page's own
    // group would otherwise be lost.
    page->setPageGroup(content->getPageGroup());
    page->appendChild(group);
    // A bounded walk: a page's list of children ends.
    uint32_t guard = 0;
    // Children are cloned into the group, not onto the page, so that the turn applies to them.
    for (KPL::shared_ptr<KPL::IDOMNode> c = content->getFirstChild(); c && guard < (1u << 24);
         c = content->getNextChild(c), ++guard)
        c->cloneDeepInto(factory, group);
    page->setCompletedRecursive();
    return page;
}

CPagePixels getPagePixelSize(const KPL::RectTmpl<double>& cropBox, uint32_t xResolution, uint32_t yResolution) {
    // 816 units at 300 dpi come to 300 * 816 / 96 = 2550 pixels, multiplied in double so that no
    // integer product can wrap.
    const double width = double(xResolution) * cropBox.width / 96.0;
    const double height = double(yResolution) * cropBox.height / 96.0;
    if (!fitsPixels(width) || !fitsPixels(height)) {
        const bool empty = width < 0.5 || height < 0.5;
        throwToolError(kPlace, __LINE__,
                       formatted(empty ? "The page is %.0f x %.0f pixels at %u x %u dpi: it has no pixels to render"
                                       : "The page is %.0f x %.0f pixels at %u x %u dpi: its pixel size does not "
                                         "fit 32 bits",
                                 width, height, xResolution, yResolution));
    }
    return {uint32_t(std::lround(width)), uint32_t(std::lround(height))};
}

uint8_t countChannels(const CRenderOptions& options) {
    return uint8_t(finalSpaceOf(options)->getNumComponents() + (options.alpha ? 1 : 0));
}

std::unique_ptr<uint8_t[]> CPageBuffers::take(size_t size) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The size must match exactly, so a larger kept buffer is not used for a smaller page. The
        // buffer is moved out before its entry is erased, or the erase would free it.
        for (auto i = m_kept.begin(); i != m_kept.end(); ++i) {
            if (i->first != size) continue;
            std::unique_ptr<uint8_t[]> buffer = std::move(i->second);
            m_kept.erase(i);
            return buffer;
        }
        // The pages have changed size: what is kept would only hold memory.
        m_kept.clear();
    }
    // Allocated after the lock is released, so a slow allocation does not hold up other threads.
    return std::make_unique_for_overwrite<uint8_t[]>(size);
}

void CPageBuffers::give(std::unique_ptr<uint8_t[]> buffer, size_t size) {
    if (!buffer) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries are appended, so the first one is the oldest and goes to make room.
    if (m_kept.size() >= kKept) m_kept.erase(m_kept.begin());
    try {
        m_kept.emplace_back(size, std::move(buffer));
    } catch (const std::bad_alloc&) {
        // Not kept: the buffer is freed (give runs on the writer's thread, which must not fail here).
    }
}

CPageRender::CPageRender(const CRenderOptions& options, IToolPage& page, KPL::shared_ptr<KPL::IDOMFixedPage> content,
                         CPageBuffers* buffers)
    : m_options(options), m_page(page), m_content(std::move(content)), m_buffers(buffers) {}

CPageRender::~CPageRender() {
    if (m_buffers) m_buffers->give(std::move(m_buffer), m_size);
}

void CPageRender::prepare() {
    if (m_options.overprintPreview)
        getSpotColorants(m_options.root->getClassFactory(), m_content, finalSpaceOf(m_options), m_colorants);
    m_cropBox = m_page.getCropBox();
    m_quarterTurns = m_content ? quarterTurnsOf(*m_content) : 0;
    // Measured on the turned box: at 96 dpi a crop box of 816 x 1056 with one turn gives 1056 x
    // 816 pixels. m_cropBox itself stays unturned, as render needs it.
    m_pixels = getPagePixelSize(turnedBox(m_cropBox, m_quarterTurns), m_options.xResolution, m_options.yResolution);
    // Computed in 64 bits because the product can pass 32 bits before the check below. 4 channels
    // of 8 bits at 2550 pixels make 10200 bytes.
    const uint64_t stride = uint64_t(countChannels(m_options)) * m_options.depth * m_pixels.width / 8;
    // The render request holds the stride as a signed 32-bit value.
    if (stride > uint64_t(INT32_MAX)) {
        throwToolError(kPlace, __LINE__,
                       formatted("The page is %.0f x %.0f pixels at %u x %u dpi: its row stride does not fit 32 bits",
                                 double(m_pixels.width), double(m_pixels.height), m_options.xResolution,
                                 m_options.yResolution));
    }
    m_rowStride = uint32_t(stride);
    // The pool files the returned buffer under this size, so it must stay the size the buffer was
    // allocated with.
    m_size = size_t(m_rowStride) * m_pixels.height;
    m_buffer = m_buffers ? m_buffers->take(m_size) : std::make_unique_for_overwrite<uint8_t[]>(m_size);
}

void CPageRender::render(IToolRenderer& renderer, const KPL::shared_ptr<KPL::IRCObject>& optionalContent) {
    CToolRenderSpec request;
    request.processColorSpace = m_options.processColorSpace;
    request.finalColorSpace = m_options.finalColorSpace;
    if (m_options.overprintPreview) request.colorants = m_colorants;
    request.width = m_pixels.width;
    request.height = m_pixels.height;
    request.depth = m_options.depth;
    request.sourceRect = m_cropBox;
    request.antiAliasFactor = m_options.antiAliasFactor;
    request.alpha = m_options.alpha;
    request.optionalContent = optionalContent;
    request.optionalContentEvent = uint32_t(m_options.optionalContentEvent);
    request.buffer = m_buffer.get();
    request.rowStride = int32_t(m_rowStride);
    request.hostByteOrder = false;
    if (m_quarterTurns == 0) {
        renderer.render(m_content, request);
        return;
    }
    // A turned page is shown upright, as a viewer shows it: the renderer
    // draws a turned copy, and the source page stays as it is.
    KPL::shared_ptr<KPL::IDOMFixedPage> turned =
        turnedContent(m_options.root->getClassFactory(), m_content, m_cropBox, m_quarterTurns);
    // turnMatrix has moved the crop box's corner to the origin, so the region to draw is the new
    // page from (0, 0); m_cropBox would select the wrong part.
    request.sourceRect = KPL::RectTmpl<double>(0, 0, turned->getWidth(), turned->getHeight());
    renderer.render(turned, request);
}

// Belongs after render: the pixels are in the buffer by then, so write and takeImage still work
// without the page.
void CPageRender::releasePage() {
    m_page.revert();
    m_page.releaseContent();
}

CPageImage CPageRender::takeImage() {
    CPageImage image;
    image.width = m_pixels.width;
    image.height = m_pixels.height;
    image.rowStride = m_rowStride;
    image.size = m_size;
    // m_buffer is null from here on, so write must not follow, and the destructor has nothing to
    // give back.
    image.buffer = std::move(m_buffer);
    return image;
}

void CPageRender::write(uint32_t pageNumber) {
    if (m_options.renderType == eRenderNone) return;
    writePageFile(m_options, pageFileName(m_options, pageNumber), m_pixels.width, m_pixels.height, m_rowStride,
                  m_buffer.get());
}

// Throws for a render type without a file format, so callers handle eRenderNone first, as write
// does. writePageFile relies on the refusals here, because it passes 8 bits and no alpha for a
// JPEG whatever the options say.
std::string pageFileName(const CRenderOptions& options, uint32_t pageNumber) {
    const int32_t type = options.renderType;
    if (type != eRenderPNG && type != eRenderTIFF && type != eRenderJPEG)
        KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    std::string name = formatOutputName(options.outputPath, pageNumber);
    if (type == eRenderJPEG) {
        if (options.alpha) throwToolError(kPlace, __LINE__, "Can't write JPEG with an alpha channel");
        if (options.depth == 16) throwToolError(kPlace, __LINE__, "Can't write JPEG with 16 bit depth");
    }
    return name;
}

void writePageFile(const CRenderOptions& options, const std::string& name, uint32_t width, uint32_t height,
                   uint32_t rowStride, const uint8_t* rows) {
    const int32_t type = options.renderType;
    KPL::IKPLClassFactory* factory = options.root->getClassFactory();
    KPL::shared_ptr<KPL::IInputStream> input = KPL::IInputStream::createFromFile(factory, name);
    KPL::shared_ptr<KPL::IOutputStream> output = KPL::IOutputStream::createToFile(factory, name, 0);
    // Opened here, a file that cannot be made fails with the system's reason
    // (the encoders open it again, which does nothing).
    output->open();
    const KPL::shared_ptr<KPL::ISession> session = options.root->getSession();
    const KPL::shared_ptr<KPL::IDOMColorSpace>& space = finalSpaceOf(options);
    const double xres = options.xResolution, yres = options.yResolution;
    const int32_t extra = options.alpha ? 1 : 0;
    // Made before the try: an encoder that goes closes the file, and the
    // handler below needs the file open.
    KPL::shared_ptr<KPL::IImageFrameWriter> writer;
    try {
        {
            // Only the writer is used: the image over the file goes at once.
            KPL::shared_ptr<KPL::IDOMImage> dom;
            if (type == eRenderPNG) {
                dom = KPL::IDOMPNGImage::encode(session, writer, space, width, height, options.depth, xres, yres,
                                                extra, input, output);
            } else if (type == eRenderTIFF) {
                dom = KPL::IDOMTIFFImage::encode(session, writer, space, width, height, options.depth, xres, yres,
                                                 0, 0, extra, options.bigTiff, input, output);
            } else {
                dom = KPL::IDOMJPEGImage::encode(session, writer, space, width, height, 8, xres, yres, 3, input,
                                                 output);
            }
        }
        // The offset is computed in size_t, since row times stride can exceed 32 bits on a large
        // page.
        for (uint32_t row = 0; row < height; ++row) writer->writeScanLine(rows + size_t(row) * rowStride);
        writer->flush();
    } catch (const KPL::IKPLError&) {
        // A failed file stream raises its own error here, naming the file and the system's reason.
        output->flush();
        // Reached only if the flush did not throw, so the encoder's own error goes on to the
        // caller.
        throw;
    }
}
