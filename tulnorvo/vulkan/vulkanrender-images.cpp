// Rendering into DOM images, band by band on the calling thread: each band's
// tiles are drawn, copied into channel buffers and written row by row into raw
// images held in the temporary store.
#include <algorithm>
#include <cstring>

#include "complexcolour.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "vkrscanlines.h"
#include "vkrtiling.h"
#include "vulkanrender.h"

namespace TulnOrvo {

namespace {

// Renders a page into one gray raw image per channel and hands these over as a list or recombined
// into a single image. Tiles are grouped into horizontal bands; for each band the tiles are drawn,
// copied into five shared band buffers, and the rows are appended to the channel writers. The
// colour and alpha pass comes first, then the spot colorants in groups of four, which reuse the
// same buffers. Rows reach a writer strictly from top to bottom, so the bands must be handled in
// order. The writers are finished only after the last band.
constexpr const char* kPlace = kVulkanRenderPlace;

[[noreturn]] void badArguments(int line = __builtin_LINE()) { throwVornBadArguments(kPlace, line); }
[[noreturn]] void internal(const char* text, int line = __builtin_LINE()) { throwVornInternalError(text, kPlace, line); }

// One output image: its writer and the streams that carry its samples.
struct CChannelImage {
    KPL::shared_ptr<KPL::IDOMRawImage> image;
    // Filled in by IDOMRawImage::create, which takes it as an argument. Samples go in through it,
    // while image is what the caller finally receives.
    KPL::shared_ptr<KPL::IImageFrameWriter> writer;
    KPL::shared_ptr<KPL::IOutputStream> compressor;  // closed after the writer has flushed
};

CChannelImage makeChannelImage(const KPL::shared_ptr<KPL::ISession>& session,
                               const KPL::shared_ptr<KPL::IDOMColorSpace>& space, uint32_t width, uint32_t height,
                               uint8_t depth, int32_t extraChannel, bool compress) {
    KPL::IKPLClassFactory* factory = session->getClassFactory();
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    // The two streams are the two ends of one temporary store entry: what the writer puts in, the
    // image later reads. Compression has to wrap both ends, or the image would read packed bytes
    // as samples.
    session->getTempStore()->createTempStreams(reader, writer);
    CChannelImage c;
    KPL::shared_ptr<KPL::IInputStream> in = reader;
    KPL::shared_ptr<KPL::IOutputStream> out = writer;
    if (compress) {
        c.compressor = KPL::IOutputStream::createToLz4Compressed(factory, writer, true);
        c.compressor->open();
        out = c.compressor;
        in = KPL::IInputStream::createFromLz4Compressed(factory, reader);
    }
    c.image = KPL::IDOMRawImage::create(session, c.writer, space, width, height, depth, 96.0, 96.0, extraChannel, in,
                                        out);
    return c;
}

void finish(CChannelImage& c) {
    // Flushing first pushes the last rows into the compressor, which can then complete its data on
    // close. Without compression the flush is all there is to do.
    c.writer->flush();
    if (c.compressor) c.compressor->close();
}

}  // namespace

void CVulkanRenderer::renderToImages(const KPL::shared_ptr<KPL::IDOMNode>& content, CRenderSpec& spec) {
    checkRenderSpec(spec, m_budgetDivisor != 0);
    auto* one = dynamic_cast<CImageRenderSpec*>(&spec);
    auto* many = dynamic_cast<CImagesRenderSpec*>(&spec);
    if (!one && !many) badArguments();
    CVkRColorantNames colorants = makeColorantList(spec);
    KPL::shared_ptr<CVkRColourIntercepts> intercepts =
        CVkRColourIntercepts::create(getFactory(), m_usingOutputIntent, spec.processColorSpace);
    const uint8_t internalDepth = m_use16BitInternal ? 16 : spec.depth;
    CVkRTiler tiler;
    const uint32_t slots = makeTiles(tiler, content, spec, internalDepth, *intercepts);
    const KPL::CKPLVector<CVkRRenderTile>& tiles = tiler.getTiles();
    if (tiles.empty()) internal("Internal Error: Unexpected number of tiles");

    // The tallest tile sets the band height. Tiles are expected to start at multiples of it,
    // because each is copied whole into the band that holds its top edge.
    uint32_t bandHeight = 0;
    for (const CVkRRenderTile& t : tiles) bandHeight = std::max(bandHeight, t.usedHeight);
    if (bandHeight == 0) internal("Internal Error: Failed to determine a band height");
    // Rounded up so that a short last band counts: height 1000 with bands of 300 gives 1299 / 300
    // = 4.
    const uint32_t bandCount = (spec.height + bandHeight - 1) / bandHeight;
    std::vector<std::vector<const CVkRRenderTile*>> bands(bandCount);
    for (const CVkRRenderTile& t : tiles) {
        // A tile with y = 600 and bands of 300 goes into band 2. The lists point into the tiler's
        // tiles, which stay unchanged from here on.
        const uint32_t b = t.y / bandHeight;
        if (b >= bandCount) internal("Internal Error: Did not generate any tiles for a band?");
        bands[b].push_back(&t);
    }

    const KPL::shared_ptr<KPL::IDOMColorSpace>& output = spec.finalColorSpace ? spec.finalColorSpace : spec.processColorSpace;
    const uint32_t c = output->getNumComponents();
    const uint32_t spots = spec.spotColorants.size();
    const uint32_t colourChannels = c + spots;
    // The limit concerns colour channels of the one-image kind only; alpha is not counted, as it
    // travels as a separate extra image.
    if (one && colourChannels > 32) badArguments();
    const uint32_t channels = colourChannels + (spec.alpha ? 1 : 0);

    // The renderer's root object serves as the session when it is one; otherwise a session is made
    // for this call.
    KPL::shared_ptr<KPL::ISession> session = KPL::dynamicCast<KPL::ISession>(m_root);
    if (!session) session = KPL::createSession(getFactory());
    const bool compress = one ? one->compressChannels : many->compressChannels;
    // One DeviceGray plane a channel for both kinds; the one-image kind
    // recombines them at the end.
    std::vector<CChannelImage> images;
    KPL::shared_ptr<KPL::IDOMColorSpace> gray = KPL::IDOMColorSpaceDeviceGray::create(getFactory());
    for (uint32_t k = 0; k < channels; ++k)
        images.push_back(makeChannelImage(session, gray, spec.width, spec.height, spec.depth, 0, compress));

    uint32_t planeRow = 0;
    // All planes share one row length, the greatest that any writer reports, since the same
    // buffers feed every image.
    for (const CChannelImage& image : images) planeRow = std::max(planeRow, image.writer->getRawBytesPerRow());
    if (planeRow == 0) internal("Internal Error: Bad scanline buffer sizes");
    // Four channel buffers and one alpha buffer of a band each.
    std::vector<KPL::CKPLSimpleBuffer> buffers(5);
    for (KPL::CKPLSimpleBuffer& b : buffers) b.resize(size_t(bandHeight) * planeRow);

    CVkRTilePass pass;
    pass.content = content;
    pass.processColorSpace = spec.processColorSpace;
    pass.finalColorSpace = spec.finalColorSpace;
    pass.colorantNames = &colorants;
    pass.intercepts = intercepts;
    const uint32_t processComponents = spec.processColorSpace->getNumComponents();
    // Only the process curves belong to the main pass. The spot curves that follow them in the
    // list are given to the separation passes.
    for (uint32_t i = 0; i < spec.toneCurves.size() && i < processComponents; ++i)
        pass.toneCurves.push_back(&spec.toneCurves[i]);
    pass.depth = spec.depth;
    pass.antiAliasFactor = spec.antiAliasFactor;
    pass.pageToDevice = pageToDeviceMatrix(spec);
    pass.alphaRequested = spec.alpha;
    pass.makeAlphaImage = spec.alpha;
    pass.optionalContent = spec.optionalContent;
    pass.optionalContentEvent = spec.optionalContentEvent;
    pass.imageSetSlots = slots;

    // Appends the first rows of a band buffer to one image. Each image must get exactly one call
    // for each band, or its later rows would shift.
    auto writeRows = [&](uint32_t image, const KPL::CKPLSimpleBuffer& plane, uint32_t rows) {
        for (uint32_t r = 0; r < rows; ++r) images[image].writer->writeScanLine(plane.data() + size_t(r) * planeRow);
    };
    for (uint32_t b = 0; b < bandCount; ++b) {
        const uint32_t top = b * bandHeight;
        // The last band may be shorter: with height 1000 and bands of 300, top is 900 and 100 rows
        // remain.
        const uint32_t rows = std::min(bandHeight, spec.height - top);
        // Without a tile the buffers would still hold the samples of the band before, and those
        // would be written again.
        if (bands[b].empty()) internal("Internal Error: Did not generate any tiles for a band?");
        for (const CVkRRenderTile* tile : bands[b]) {
            setPassTile(pass, *tile);
            // The overprint road has no alpha to give, which agrees with checkRenderSpec refusing
            // alpha together with overprint colorants.
            CVkRTilePassResult result =
                spec.overprintColorants.empty() ? renderTilePass(pass) : CVkRTilePassResult{renderTileWithOverprint(pass, spec), nullptr};
            struct CGiveBack {
                CVkRHostImageCache& cache;
                CVkRTilePassResult& r;
                // Gives the host images back when the tile's scope ends, also by an exception.
                // Errors are swallowed because an exception leaving a destructor would end the
                // program.
                ~CGiveBack() {
                    try {
                        if (r.colour) cache.returnImage(r.colour);
                        if (r.alpha) cache.returnImage(r.alpha);
                    } catch (...) {
                    }
                }
            } giveBack{m_hostImageCache, result};
            // The buffers hold one band, so y is made relative to its top while x stays a page
            // position.
            const CVkRTileRect rect{int32_t(tile->x), int32_t(tile->y - top), int32_t(tile->usedWidth),
                                    int32_t(tile->usedHeight)};
            if (spec.alpha && !result.alpha)
                internal("Internal Error: Want alpha, but no alpha image has been generated");
            copyTileToBands(m_device, result.colour, buffers, 0, c, planeRow, false, c == 4, rect, spec.depth);
            if (spec.alpha)
                copyTileToBands(m_device, result.alpha, buffers, 4, 1, planeRow, false, false, rect, spec.depth);
        }
        // These rows must be written before the spot loop, which overwrites buffers 0 to 3.
        for (uint32_t k = 0; k < c; ++k) writeRows(k, buffers[k], rows);
        if (spec.alpha) writeRows(channels - 1, buffers[4], rows);
        // Spot colorants, four to a pass.
        for (uint32_t g = 0; g * 4 < spots; ++g) {
            CVkRColorantNames names;
            // Six spots make two groups: spots 0 to 3, then 4 and 5.
            for (uint32_t k = g * 4; k < spots && k < g * 4 + 4; ++k) names.push_back(spec.spotColorants[k]);
            // Starts from the main pass and changes what differs: no final conversion, and no
            // second alpha image, since the main pass has already delivered it.
            CVkRTilePass separation = pass;
            separation.separationNames = &names;
            separation.finalColorSpace = nullptr;
            separation.makeAlphaImage = false;
            separation.toneCurves.clear();
            if (!spec.toneCurves.empty())
                for (uint32_t k = 0; k < names.size(); ++k)
                    separation.toneCurves.push_back(&spec.toneCurves[processComponents + g * 4 + k]);
            for (const CVkRRenderTile* tile : bands[b]) {
                setPassTile(separation, *tile);
                CVkRTilePassResult result = renderTilePass(separation);
                const CVkRTileRect rect{int32_t(tile->x), int32_t(tile->y - top), int32_t(tile->usedWidth),
                                        int32_t(tile->usedHeight)};
                // The image goes back to the cache on both ways out of the copy.
                try {
                    copyTileToBands(m_device, result.colour, buffers, 0, names.size(), planeRow, false, true, rect,
                                    spec.depth);
                } catch (...) {
                    m_hostImageCache.returnImage(result.colour);
                    throw;
                }
                m_hostImageCache.returnImage(result.colour);
            }
            // Spot planes follow the output components. With three of these, group 1 and k = 1
            // write to image 3 + 4 + 1 = 8.
            for (uint32_t k = 0; k < names.size(); ++k) writeRows(c + g * 4 + k, buffers[k], rows);
        }
    }
    for (CChannelImage& image : images) finish(image);
    // The list kind gets the planes in channel order: output components, spots, alpha.
    if (many) {
        many->images.resize(channels);
        for (uint32_t k = 0; k < channels; ++k) {
            if (!images[k].image) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
            many->images[k] = images[k].image;
        }
        return;
    }
    KPL::shared_ptr<KPL::IDOMColorSpace> space = output;
    // With spots there are more planes than the output space has components, so a DeviceN space
    // takes its place; without them the output space is kept.
    if (spots > 0) buildDeviceNSpaceForColorants(space, getFactory(), output, spec.spotColorants, content);
    KPL::IDOMRecombineImage::Data record;
    record.colorSpace = space;
    for (uint32_t k = 0; k < colourChannels; ++k) record.channelImages.push_back(images[k].image);
    if (spec.alpha) record.extraImage = images[channels - 1].image;
    KPL::shared_ptr<KPL::IDOMRecombineImage> image =
        KPL::createInstance<KPL::IDOMRecombineImage>(getFactory(), &record);
    if (!image) KPL::throwKPLError(KPL::KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    one->image = image;
}

}  // namespace TulnOrvo
