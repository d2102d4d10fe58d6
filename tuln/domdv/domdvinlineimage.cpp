// Inline and decoded images: rows the interpreter delivers become a raw DOM
// image in the temporary store, painted by a filled path node with an image
// brush, or, for an image mask, a masked brush over the current fill.
// Identical images are shared through the device's decoded-image cache.
#include "domdvimage.h"

#include <cstring>

#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "graphics.h"
#include "kplerror.h"
#include "kpltempstore.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvinlineimage";

// Never returns, so code after a failed check can rely on what was checked. Callers pass their own
// __LINE__, because taken in here it would give the same line for every failure.
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

}  // namespace

// --- Receiver ------------------------------------------------------------------------------

shared_ptr<CDomDvImageDataReceiver> CDomDvImageDataReceiver::create(const shared_ptr<CDomDevice>& device,
                                                                    const ImageRecord* image, bool mask,
                                                                    bool expanded) {
    shared_ptr<CDomDvImageDataReceiver> r = makeObject<CDomDvImageDataReceiver>();
    r->init(device, image, mask, expanded);
    return r;
}

// Checks the record, picks colour space and depth, then opens the temporary streams and the raw
// image over them. No rows are written here; addData delivers them and finish closes the writer.
void CDomDvImageDataReceiver::init(const shared_ptr<CDomDevice>& device, const ImageRecord* image, bool mask,
                                   bool expanded) {
    if (!device || !image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Kind 0 must come with mask set and kind 1 with mask clear; higher kinds are refused. Kind 1
    // with mask true, for instance, compares false with true and fails.
    if ((image->kind == 0) != mask || image->kind > 1) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (image->width[0] <= 0 || image->rows[0] <= 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_device = device;
    m_mask = mask;
    m_width = image->width[0];
    m_height = image->rows[0];
    IKPLClassFactory* f = device->getFactory();
    shared_ptr<IDOMColorSpace> space;
    uint8_t bits = 1;
    if (!mask) {
        if (!image->colour) fail(KPL_ERR_UNSUPPORTED, __LINE__);
        space = device->getColourSpaceOfColour(image->colour);
        if (!space) fail(KPL_ERR_UNSUPPORTED, __LINE__);
        bits = uint8_t(image->bitsPerComponent);
        if (expanded) {
            // Expanded input carries one byte per pixel for what is really a one-bit image, so
            // only 8-bit, single-component records qualify.
            if (image->bitsPerComponent != 8 || space->getNumComponents() != 1) fail(KPL_ERR_UNDEFINED, __LINE__);
            float lo = 0, hi = 0;
            // An indexed space must have the range 0 to 1, since a repacked bit can only select
            // entry 0 or 1.
            if (space->getColorSpaceType() == eDOMColorSpaceIndexed &&
                (!space->getComponentRange(0, lo, hi) || lo != 0 || hi != 1.0f))
                fail(KPL_ERR_UNDEFINED, __LINE__);
            m_repack = true;
            // One bit per pixel, rounded up to whole bytes: a width of 10 gives 17 / 8 = 2 bytes.
            m_repackBuffer.resize((size_t(m_width) + 7) / 8);
            bits = 1;
        }
    } else {
        // A mask is stored as one-bit gray; its colour comes later, when endImage puts the fill
        // brush under it.
        space = IDOMColorSpaceDeviceGray::create(f);
    }
    shared_ptr<ITulnOrvo> root = device->getRootObject();
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    root->getTempStore()->createTempStreams(reader, writer);
    shared_ptr<ISession> session(root.get());
    // The call also fills m_writer, through which addData then writes the rows. Both are checked
    // below, as either one missing makes the receiver useless.
    m_image = IDOMRawImage::create(session, m_writer, space, uint32_t(m_width), uint32_t(m_height), bits, 96.0, 96.0,
                                   0, reader, writer);
    if (!m_image || !m_writer) fail(KPL_ERR_DOM_CREATE, __LINE__);
    if (!mask && image->decode) {
        CKPLVector<float> decode;
        // The record holds a start and an extent per component, while the filter is given start
        // and end. A pair of 1 and -1 becomes 1 and 0, an inverted component.
        for (uint32_t i = 0; i < space->getNumComponents(); ++i) {
            decode.push_back(image->decode[2 * i]);
            decode.push_back(image->decode[2 * i] + image->decode[2 * i + 1]);
        }
        // Only m_image is wrapped; m_writer still belongs to the raw image underneath, so rows are
        // written undecoded and the filter applies when the image is read.
        m_image = IDOMFilteredImage::createWithFilter(f, m_image, IDOMImageDecodeFilter::create(f, decode));
    }
}

// Writes the block's rows strictly in ascending order, as the scan line writer takes them one
// after another, and returns the last row reached. An empty block changes nothing. Once finish has
// released the writer, a further call fails.
int32_t CDomDvImageDataReceiver::addData(const ImageRecord* block) {
    if (!block) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_writer) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!block->data || block->rowCount <= 0) return m_lastRow;
    for (int32_t k = 0; k < block->rowCount; ++k) {
        const int32_t row = block->firstRow + k;
        // Rows past the declared height, and rows already written, are dropped.
        if (row <= m_lastRow || row >= m_height) continue;
        // The offset counts from the start of the block, not of the image: with firstRow 40 and k
        // 2, row 42 is read at 2 * rowBytes.
        const uint8_t* data = block->data + size_t(k) * size_t(block->rowBytes);
        // Rows skipped by the interpreter are left blank.
        while (m_lastRow + 1 < row) writeBlankRow();
        // Any nonzero byte becomes a set bit, highest bit first: pixel 10 sets 0x20 in byte 1. The
        // buffer is cleared for each row because bits are only ever added, and pixels beyond a
        // short row stay zero.
        if (m_repack) {
            std::fill(m_repackBuffer.begin(), m_repackBuffer.end(), uint8_t(0));
            const int32_t n = std::min(m_width, block->rowBytes);
            for (int32_t i = 0; i < n; ++i)
                if (data[i]) m_repackBuffer[size_t(i) / 8] |= uint8_t(0x80 >> (i % 8));
            m_writer->writeScanLine(m_repackBuffer.data());
        } else if (uint32_t(block->rowBytes) >= m_writer->getRawBytesPerRow()) {
            m_writer->writeScanLine(data);
        } else {
            // A short row is padded with zeros rather than read past.
            std::vector<uint8_t> padded(m_writer->getRawBytesPerRow(), 0);
            std::copy(data, data + std::max(block->rowBytes, 0), padded.begin());
            m_writer->writeScanLine(padded.data());
        }
        m_lastRow = row;
    }
    return m_lastRow;
}

// Needs a live writer. It advances m_lastRow itself, which is what ends the loops in addData and
// finish. The zero row is allocated on first use and then kept.
void CDomDvImageDataReceiver::writeBlankRow() {
    if (m_blank.empty()) m_blank.resize(size_t(m_writer->getRawBytesPerRow()), 0);
    m_writer->writeScanLine(m_blank.data());
    ++m_lastRow;
}

// Completes the image to its declared height, closes the writer and returns the shared image. A
// second call skips the padding and closing, as the writer is gone by then.
shared_ptr<IDOMImage> CDomDvImageDataReceiver::finish() {
    if (!m_image || !m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_writer) {
        const int32_t written = m_lastRow;
        while (m_lastRow + 1 < m_height) writeBlankRow();
        m_writer->flush();
        m_writer.reset();
        // Padding moved m_lastRow to the bottom of the image. It is put back so that it again
        // tells how far real data came, which getBrush needs to trim the painted area.
        m_lastRow = written;
    }
    auto* hashable = dynamic_cast<IDOMHashable*>(m_image.get());
    uint64_t hash = 0;
    // The hash must come after the flush, when all rows including the padding are in place, since
    // it decides which images count as identical.
    if (!hashable || !hashable->computeHash(hash)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The device may hand back an image it already holds, so the result replaces m_image.
    m_image = m_device->shareDecodedImage(hash, m_image);
    return m_image;
}

// --- Handler -------------------------------------------------------------------------------

void CDomDvImageHandler::init(const shared_ptr<CDomDevice>& device, const DomDvMatrix& inverseBase,
                              const ImageRecord* image, bool expanded) {
    if (!device || !image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_device = device;
    m_transform = DomDvMatrix::product(CDomDvInstance::convertMatrix(image->matrix), inverseBase);
    // The rectangle is in image pixels; m_transform takes it from there to the page when endImage
    // puts it on the path node.
    m_rect = RectTmpl<double>(0, 0, image->width[0], image->rows[0]);
    if (image->kind == 0) {
        m_mask = true;
        m_receiver = CDomDvImageDataReceiver::create(device, image, true, false);
    } else if (image->kind == 1) {
        m_receiver = CDomDvImageDataReceiver::create(device, image, false, expanded);
    } else {
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
}

int32_t CDomDvImageHandler::addData(const ImageRecord* block) {
    if (!block) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_receiver) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_receiver->addData(block);
}

// Finishes the receiver and wraps its image in a brush. An image that received no rows is an
// error, while a partly delivered one is painted as far as it goes.
shared_ptr<IDOMBrush> CDomDvImageHandler::getBrush() {
    if (!m_device || !m_receiver) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMImage> image = m_receiver->finish();
    const int32_t rows = m_receiver->getRowsWritten();
    if (rows == 0)
        domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, "Received now scanlines for an inline image");
    // With 100 rows declared and 60 delivered, the height becomes 60. The rectangle serves as both
    // viewbox and viewport, so the image is cut off rather than stretched.
    if (m_rect.height > rows) m_rect.height = rows;
    IKPLClassFactory* f = m_device->getFactory();
    // The null brush is a placeholder: endImage replaces it with the current fill, which the
    // handler does not know.
    if (m_mask)
        return IDOMMaskedBrush::create(f, image, IDOMNullBrush::create(f), m_rect, m_rect, DomDvMatrix(), 1.0f, {},
                                       nullptr, nullptr);
    return IDOMImageBrush::create(f, image, m_rect, m_rect, DomDvMatrix(), 1.0f, 0, {}, nullptr, nullptr);
}

// --- Builder operations ----------------------------------------------------------------------

void CDomDvInstance::beginImageSoftMask() {
    endImageSoftMask();
    // 1 means the mask image is still awaited; endImage moves it to 2 once captured, and 0 means
    // no soft mask is in force.
    m_imageSoftMask = 1;
}

void CDomDvInstance::endImageSoftMask() {
    m_imageSoftMask = 0;
    m_softMaskImage.reset();
    m_matteNext = m_matteCapture = false;
    m_matteSpace.reset();
    m_matteSamples.clear();
    m_matte.reset();
}

void CDomDvInstance::expectMatteColour() {
    // Ignored outside a soft mask, where no later image would use the colour.
    if (m_imageSoftMask) m_matteNext = true;
}

void CDomDvInstance::beginImage(ImageRecord* image) {
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // Images do not nest: the previous one must have gone through endImage first.
    if (m_image) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_matteNext && image->kind == 1 && image->colour) {
        // One pixel of the matte colour: its samples are kept, it paints nothing.
        m_matteNext = false;
        m_matteCapture = true;
        m_matteSpace = getDevice()->getColourSpaceOfColour(image->colour);
        m_matteBits = image->bitsPerComponent;
        m_matteSamples.clear();
        return;
    }
    shared_ptr<CDomDvImageHandler> h = makeObject<CDomDvImageHandler>();
    const bool expanded = m_expandedSamples;
    // The flag holds for one image only. It is cleared before init, so a failure there cannot
    // carry it over to the next image.
    m_expandedSamples = false;
    h->init(getDevice(), m_inverseBaseMatrix, image, expanded);
    m_image = h;
}

void CDomDvInstance::addImageData(ImageRecord* image) {
    if (!image) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_matteCapture) {
        // Only the first usable block starting at row 0 is kept; later ones are ignored.
        if (m_matteSamples.empty() && image->data && image->rowBytes > 0 && image->firstRow == 0)
            m_matteSamples.assign(image->data, image->data + image->rowBytes);
        return;
    }
    if (!m_image) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_image->addData(image);
}

void CDomDvInstance::endImage() {
    IKPLClassFactory* f = getFactory();
    if (m_matteCapture) {
        m_matteCapture = false;
        const uint32_t n = m_matteSpace ? m_matteSpace->getNumComponents() : 0;
        const size_t size = m_matteBits == 16 ? 2 : 1;
        // Samples of another depth, or too few of them, are dropped without an error and no new
        // matte is set. Three components at 16 bits need 6 bytes.
        if (n == 0 || (m_matteBits != 8 && m_matteBits != 16) || m_matteSamples.size() < n * size) return;
        shared_ptr<IDOMColor> matte = createInstance<IDOMColor>(f);
        if (!matte) fail(KPL_ERR_DOM_CREATE, __LINE__);
        matte->setColorSpace(m_matteSpace, true);
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t v = m_matteSamples[i];
            // Copied bytewise because the byte buffer need not be aligned for 16-bit reads.
            if (size == 2) std::memcpy(&v, &m_matteSamples[2 * i], 2);  // native order
            matte->setComponent(uint8_t(i), size == 2 ? v / 65535.0f : v / 255.0f);
        }
        m_matte = matte;
        return;
    }
    if (!m_image) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The image is closed whatever happens from here.
    shared_ptr<IDomDvImageHandler> h = std::move(m_image);
    shared_ptr<IDOMBrush> brush = h->getBrush();
    double t[6];
    h->getTransform(t);
    const DomDvMatrix transform(t[0], t[1], t[2], t[3], t[4], t[5]);
    // The first image brush after beginImageSoftMask supplies the mask. State 2 keeps later images
    // from replacing it. The mask image itself still goes on to be painted below.
    if (auto* ib = dynamic_cast<IDOMImageBrush*>(brush.get()); ib && m_imageSoftMask == 1) {
        m_softMaskImage = ib->getImage();
        m_imageSoftMask = 2;
    } else if (ib && m_matte && m_softMaskImage) {
        // As premultiplied samples leave the pass-through: the matte taken out over the mask.
        shared_ptr<IDOMImage> image = IDOMFilteredImage::createWithFilter(
            f, ib->getImage(), IDOMImageMatteRemoverFilter::create(f, m_matte, m_softMaskImage));
        brush = IDOMImageBrush::create(f, image, ib->getViewbox(), ib->getViewport(), DomDvMatrix(), 1.0f, 0, {}, nullptr,
                                       nullptr);
        // A matte serves one image; the mask image stays until endImageSoftMask.
        m_matte.reset();
    }
    RectTmpl<double> viewport;
    if (h->isImageMask()) {
        auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get());
        if (!masked) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The fill brush ends up beneath a node that carries the image transform, so it is passed
        // through transformBrush with that same transform first.
        masked->setSubBrush(transformBrush(m_fillBrush, transform));
        viewport = masked->getViewport();
    } else {
        auto* ib = dynamic_cast<IDOMImageBrush*>(brush.get());
        if (!ib) fail(KPL_ERR_UNDEFINED, __LINE__);
        viewport = ib->getViewport();
    }
    // The path follows the viewport, already trimmed by getBrush, so the blank rows padded in at
    // the bottom are not painted.
    shared_ptr<IDOMPathGeometry> g = IDOMPathGeometry::createFromRect(f, viewport, true, DomDvMatrix());
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createFilled(f, g, brush, transform, nullptr, 1.0f, 1, 0);
    node->setEdgeMode(1);
    applyPathCompositing(node);
    applyPathOverprint(node);
    applyGraphicsStateProperties(node);
    currentContainer()->appendChild(node);
}

}  // namespace TulnOrvo
