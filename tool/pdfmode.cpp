// The PDF mode: every page rendered into one image, placed on a page of the
// source page's size and handed to the PDF output's writer, document by
// document, on the main thread.
#include <algorithm>
#include <memory>

#include "dombrush.h"
#include "dompath.h"
#include "dompdfimage.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "pagerender.h"
#include "rendermodes.h"
#include "toolconsole.h"

namespace {

constexpr const char* kPlace = "tool\\pdfmode";
constexpr KPL::CTransformMatrix<double> kIdentity{1, 0, 0, 1, 0, 0};

// Passes the object through, or throws with the caller's line. The result is the reference that
// came in, so for a temporary it has to be copied or used within the same statement, as the calls
// here do.
template <class T>
const KPL::shared_ptr<T>& required(const KPL::shared_ptr<T>& object, int line) {
    if (!object) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, line);
    return object;
}

}  // namespace

// Reads the rendered image back row by row, compresses the rows into a temporary stream and builds
// a 16 bit PDF image that reads from that stream.
KPL::shared_ptr<KPL::IDOMImage> reencodeSixteenBitImage(IToolRoot& root, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                                       const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                       uint32_t width, uint32_t height) {
    KPL::IKPLClassFactory* factory = root.getClassFactory();
    KPL::shared_ptr<KPL::IKPLTempStore> store = required(required(root.getSession(), __LINE__)->getTempStore(), __LINE__);
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    store->createTempStreams(reader, writer);
    required(reader, __LINE__);
    KPL::shared_ptr<KPL::IOutputStream> flate =
        required(KPL::IOutputStream::createToFlateCompressed(factory, required(writer, __LINE__), 5, false), __LINE__);
    flate->open();

    KPL::shared_ptr<KPL::IImageFrame> frame = required(image->getImageFrame(factory), __LINE__);
    // At two bytes a sample, 4 components and 2550 pixels need 20400 bytes. Computed in 64 bits
    // and held to UINT32_MAX below, because completeWrite is given the count as 32 bits.
    const uint64_t rowBytes = uint64_t(space->getNumComponents()) * width * 2;
    const uint64_t scanLine = frame->getRawBytesPerRow();
    // A frame of another size than the page's pixels would be read past its rows.
    if (frame->getWidth() != width || frame->getHeight() != height || scanLine < rowBytes || rowBytes > UINT32_MAX)
        KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // Sized by the frame's own row, which may be longer than rowBytes. The nothrow form lets a
    // failed allocation become the SDK's out of memory error.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[scanLine]);
    if (!row) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    for (uint32_t y = 0; y < height; ++y) {
        frame->readScanLine(row.get(), scanLine);
        // Only the first rowBytes go out, so extra bytes at the end of a frame row do not shift
        // the rows after it.
        if (!flate->completeWrite(row.get(), uint32_t(rowBytes))) KPL::throwKPLError(KPL::KPL_ERR_IO, kPlace, __LINE__);
    }
    // Closed before the image is made, so that the end of the compressed data is in the stream
    // when the image reads it.
    flate->close();
    auto parameters = KPL::IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1);
    // The root decodes a PDF image only with a source reference (the image
    // brush reads the image's size through it): the stream the image owns
    // names it for as long as the image lives.
    return required(KPL::IDOMPDFImage::createFromFilterList(factory, reader, KPL::eDITFlate, parameters, space, width,
                                                            height, 16, {}, {}, 0, true, reader.get()),
                    __LINE__);
}

// The brush is placed on the crop box and fills a path of the same rectangle, so the picture and
// its outline agree. The page keeps its full width and height, and nothing is drawn outside the
// crop box.
KPL::shared_ptr<KPL::IDOMFixedPage> makeImagePage(KPL::IKPLClassFactory* factory, double width, double height,
                                                  const KPL::RectTmpl<double>& cropBox,
                                                  const KPL::shared_ptr<KPL::IDOMImage>& image) {
    KPL::shared_ptr<KPL::IDOMImageBrush> brush = required(
        KPL::IDOMImageBrush::create(factory, image, KPL::RectTmpl<double>(0, 0, -1, -1), cropBox, kIdentity, 1.0f, 0,
                                    {}, nullptr, nullptr),
        __LINE__);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        required(KPL::IDOMPathGeometry::createFromRect(factory, cropBox, true, kIdentity), __LINE__);
    KPL::shared_ptr<KPL::IDOMPathNode> path =
        required(KPL::IDOMPathNode::createFilled(factory, geometry, brush, kIdentity, nullptr, 1.0f, 1, 0), __LINE__);
    KPL::shared_ptr<KPL::IDOMFixedPage> page = required(KPL::IDOMFixedPage::create(factory, width, height), __LINE__);
    page->setCropBox(cropBox);
    page->appendChild(path);
    return page;
}

// One writer and one renderer serve the whole assembly. An exception from a page leaves at once,
// so endDocument and finish run only when everything before them has succeeded.
void runPDFMode(const CRenderJob& job) {
    const CRenderOptions& options = job.options;
    // Rows of colour and alpha samples cannot be written as an image of the
    // colour samples alone; refused before the file is made.
    if (options.depth == 16 && options.alpha)
        throwToolError(kPlace, __LINE__, "Can't write a 16 bit PDF with an alpha channel");
    IToolRoot& root = *options.root;
    const KPL::shared_ptr<KPL::IDOMColorSpace>& finalSpace =
        options.finalColorSpace ? options.finalColorSpace : options.processColorSpace;
    KPL::shared_ptr<IToolOutputWriter> writer = required(root.createPDFWriter(job.assembly, options.outputPath), __LINE__);
    KPL::shared_ptr<IToolRenderer> renderer = required(root.createRenderer(-1), __LINE__);
    if (job.usingOutputIntent) renderer->setUsingOutputIntent(true);
    renderer->setUse16BitInternalRendering(options.use16BitInternalRendering);

    // Stops at the first index without a document, so a gap in the numbering would end the run.
    for (uint32_t d = 0; job.assembly.documentExists(d); ++d) {
        KPL::shared_ptr<IToolDocument> document = required(job.assembly.getDocument(d), __LINE__);
        writer->beginDocument(*document);
        const uint32_t count = std::min(document->getNumPages(), kPagesPerDocument);
        for (uint32_t i = 0; i < count; ++i) {
            KPL::shared_ptr<IToolPage> page = required(document->getPage(i), __LINE__);
            KPL::shared_ptr<KPL::IDOMFixedPage> content = required(page->getContent(), __LINE__);
            // Made anew for each page, so the colorants of one page do not carry over to the next.
            CToolRenderSpec request;
            if (options.overprintPreview)
                getSpotColorants(root.getClassFactory(), content, finalSpace, request.colorants);
            KPL::RectTmpl<double> cropBox = page->getCropBox();
            double width = content->getWidth(), height = content->getHeight();
            // A turned page is written as it is shown: the whole page turned, its crop box with it.
            KPL::shared_ptr<KPL::IDOMFixedPage> drawn = content;
            if (const uint32_t turns = quarterTurnsOf(*content)) {
                // The frame is the whole page, not the crop box, so the crop box keeps its place
                // in the turned page. On a 600 x 800 page, one turn takes a crop box at (50, 100)
                // of 200 x 300 to (400, 50) of 300 x 200, on a page now 800 x 600.
                const KPL::RectTmpl<double> frame(0, 0, width, height);
                drawn = turnedContent(root.getClassFactory(), content, frame, turns);
                turnMatrix(frame, turns).transformRect(cropBox);
                width = drawn->getWidth();
                height = drawn->getHeight();
            }
            const CPagePixels pixels = getPagePixelSize(cropBox, options.xResolution, options.yResolution);
            request.processColorSpace = options.processColorSpace;
            request.finalColorSpace = options.finalColorSpace;
            request.width = pixels.width;
            request.height = pixels.height;
            request.depth = options.depth;
            request.sourceRect = cropBox;
            request.antiAliasFactor = options.antiAliasFactor;
            request.alpha = options.alpha;
            request.optionalContent = document->getOptionalContent();
            request.optionalContentEvent = uint32_t(options.optionalContentEvent);
            KPL::shared_ptr<KPL::IDOMImage> image = required(renderer->renderImage(drawn, request), __LINE__);
            // Alpha was refused above for this depth, so a row holds just the colour samples of
            // finalSpace that the re-encoding counts.
            if (options.depth == 16)
                image = reencodeSixteenBitImage(root, image, finalSpace, pixels.width, pixels.height);
            writer->writeImagePage(makeImagePage(root.getClassFactory(), width, height, cropBox, image));
            // Comes after the page is written, because without a turn drawn is the page's own
            // content and not a copy.
            page->revert();
            page->releaseContent();
        }
        writer->endDocument();
    }
    writer->finish();
}
