// The DOM images of the four file kinds read back through their decoders:
// each kind's frame delivers what its decoder delivers for the same choice
// (TIFF directory and multi-channel flag, PSD layer).
#include "dombase.h"
#include "decodertest.h"
#include "domimage.h"
#include "hdphotopack.h"
#include "pngpack.h"
#include "psdpack.h"
#include "tiffpack.h"

namespace KPL::packtest {
namespace {

class DOMImageDecoderTest : public PackTest {};

// Gives the expected side of each comparison: frame 0 of a decoder that was already told at
// creation which directory or layer to deliver.
Bytes decoderRows(const shared_ptr<IImageDecoder>& decoder) {
    shared_ptr<IImageFrame> frame;
    decoder->getFrame(frame, 0);
    return readAllRows(*frame);
}

TEST_F(DOMImageDecoderTest, FramesEqualTheirDecoders) {
    // The file is read once, but each side gets its own input stream over the bytes, so reading
    // one cannot move the position of the other.
    const Bytes png = readFile(fixture("png", "rgba-partial.png"));
    shared_ptr<IImageDecoder> d;
    CPNGImageDecoder::create(d, f(), memoryInput(f(), png), nullptr);
    EXPECT_EQ(readAllRows(*IDOMPNGImage::createDefault(f(), memoryInput(f(), png))->getImageFrame(f())),
              decoderRows(d));

    // The same two-page file appears with directories 0 and 1, so a DOM image that ignored its
    // directory would fail on the second.
    const struct {
        const char* name;
        uint16_t directory;
        bool multiChannel;
    } tiffs[] = {{"two-pages.tif", 0, false}, {"two-pages.tif", 1, false}, {"cmyk-spots.tif", 0, true}};
    for (const auto& t : tiffs) {
        SCOPED_TRACE(t.name);
        const Bytes file = readFile(fixture("tiff", t.name));
        CTIFFImageDecoder::create(d, f(), memoryInput(f(), file), t.directory, t.multiChannel);
        shared_ptr<IImageFrame> frame =
            IDOMTIFFImage::create(f(), memoryInput(f(), file), t.directory, t.multiChannel)->getImageFrame(f());
        EXPECT_EQ(readAllRows(*frame), decoderRows(d));
    }
    // Without the flag the spot channels are refused.
    expectError([&] {
        // The last 0 is the multi-channel flag switched off. Creation and frame access both sit
        // inside the lambda, so the error may come from either.
        IDOMTIFFImage::create(f(), memoryInput(f(), readFile(fixture("tiff", "cmyk-spots.tif"))), 0, 0)
            ->getImageFrame(f());
    }, 2602);

    const Bytes psd = readFile(fixture("psd", "layered.psd"));
    for (int16_t layer : {0, 2}) {
        SCOPED_TRACE(layer);
        IDOMPSDImage::Data data;
        data.stream = memoryInput(f(), psd);
        data.layerIndex = layer;
        shared_ptr<IDOMPSDImage> image = createInstance<IDOMPSDImage>(f(), &data);
        // A fatal assertion, because the image is dereferenced below.
        ASSERT_TRUE(image);
        CPSDImageDecoder::create(d, f(), memoryInput(f(), psd), layer);
        EXPECT_EQ(readAllRows(*image->getImageFrame(f())), decoderRows(d));
    }

    const Bytes jxr = readFile(fixture("hdphoto", "bgr24.jxr"));
    IDOMImage::Data data;
    // The common image record is enough here, as this kind has no directory or layer to choose.
    data.stream = memoryInput(f(), jxr);
    shared_ptr<IDOMWMPImage> image = createInstance<IDOMWMPImage>(f(), &data);
    ASSERT_TRUE(image);
    CWMPImageDecoder::create(d, f(), nullptr, memoryInput(f(), jxr));
    EXPECT_EQ(readAllRows(*image->getImageFrame(f())), decoderRows(d));
}

}  // namespace
}  // namespace KPL::packtest
