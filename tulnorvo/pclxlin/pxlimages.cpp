// The images and raster patterns of a PCL XL session: the block operators
// read up to their closing operator, each block's data referenced in place
// as a sub-stream for the DOM's PCL raster or JPEG image, several blocks
// stacked in a composite image.
#include <cstdint>

#include "dombrush.h"
#include "domderivedimages.h"
#include "domimage.h"
#include "dompath.h"
#include "kplerror.h"
#include "pxlparser.h"
#include "pxlrop.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Turns the image and raster pattern operators into DOM objects. Both begin operators take their
// attributes first, then hand the stream to readImageBlocks, which runs to the matching closing
// operator and has readImageBlock wrap the data of each block that has rows. The image is then
// painted at the current cursor, or a pattern is stored under its ID for later use. The stages
// share the stream position, m_attributes and the top graphics state, so attributes must be read
// before the next operator replaces them.
const char* const kPlace = "tulnorvo\\pclxlin\\pxlimages";

using Point = KPL::PointTmpl<double>;

enum : uint32_t {
    kColorDepth = 0x62, kBlockHeight = 0x63, kColorMapping = 0x64, kCompressMode = 0x65, kDestinationSize = 0x67,
    kPatternPersistence = 0x68, kPatternDefineID = 0x69, kSourceHeight = 0x6B, kSourceWidth = 0x6C,
    kStartLine = 0x6D, kPadBytesMultiple = 0x6E, kBlockByteLength = 0x6F,
};
enum : uint32_t { kReadImage = 0xB1, kEndImage = 0xB2, kReadRastPattern = 0xB4, kEndRastPattern = 0xB5 };

}  // namespace

// A macro, so that __LINE__ is the line of the failed check. The code after each use relies on
// raise not returning.
#define PXL_RAISE(stream, text) (stream).raise((text), __LINE__)

// With scanning set, the operators are only walked up to EndImage: nothing is drawn and the
// attributes are dropped unread. Otherwise the image is read, wrapped in a brush and placed in the
// page as a filled rectangle.
void CPxlParser::opBeginImage(CPxlStream& stream, bool scanning) {
    if (scanning) {
        for (;;) {
            m_attributes.clearAttributes(stream);
            const uint32_t tag = m_attributes.readOperator(stream);
            if (tag != kReadImage && tag != kEndImage) PXL_RAISE(stream, "Image: InvalidOperatorSequence");
            if (tag == kEndImage) return;
        }
    }
    const uint64_t mapping = m_attributes.getUIntAttribute(stream, kColorMapping);
    const uint64_t depth = m_attributes.getUIntAttribute(stream, kColorDepth);
    const int64_t width = m_attributes.getIntegerAttribute(stream, kSourceWidth);
    const int64_t height = m_attributes.getIntegerAttribute(stream, kSourceHeight);
    const Point destination = m_attributes.getXYAttribute(stream, kDestinationSize);
    // Mapping is 0 for direct colours or 1 for palette indexes, and depth 0, 1 or 2 stands for 1,
    // 4 or 8 bits. The test is made on the 64-bit values, so a huge one cannot wrap into range
    // when it is narrowed below.
    if (mapping > 1 || depth > 2 || width <= 0 || height <= 0) PXL_RAISE(stream, "BeginImage: IllegalAttributeValue");
    checkUnused("BeginImage", stream);
    top(stream, "BeginImage: IllegalOperatorSequence");
    // The blocks are read before the cursor is checked, so an image without a current point fails
    // only after its closing operator has been consumed.
    KPL::shared_ptr<KPL::IDOMImage> image = readImageBlocks(stream, false, uint32_t(depth), uint32_t(mapping), width,
                                                             height);
    CPxlGraphicsState& gs = m_gsStack.back();
    if (!gs.path.hasCurrentPoint()) PXL_RAISE(stream, "CurrentCursorUndefined");
    const Point at = gs.path.getCurrentPoint(gs.ctm);
    KPL::IKPLClassFactory* f = m_root.get();
    // The destination size is passed as read, as width and height. A cursor at (100, 200) and a
    // size of 300 by 150 give (100, 200, 300, 150). Path and brush both take this rectangle, so
    // the two cover the same area.
    const KPL::RectTmpl<double> rect(at.x, at.y, destination.x, destination.y);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = KPL::IDOMPathGeometry::createFromRect(f, rect, true, Matrix());
    KPL::shared_ptr<KPL::IDOMImageBrush> brush =
        KPL::IDOMImageBrush::create(f, image, KPL::RectTmpl<double>(0, 0, -1, -1), rect, KPL::CDOMBrushMatrix(), 1.0f,
                                    KPL::eDOMTileNone, {}, nullptr, nullptr);
    if (!geometry || !brush) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    KPL::shared_ptr<KPL::IDOMNode> placed;
    Matrix matrix;
    // Fills in placed, the node that receives the image, and matrix, which the path node needs at
    // its creation. The call must therefore come before createFilled.
    prepareTarget(f, stream, gs.target, gs.ctm, gs.clip, m_pathBuilder, placed, matrix);
    KPL::shared_ptr<KPL::IDOMPathNode> node =
        KPL::IDOMPathNode::createFilled(f, geometry, brush, matrix, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    applyObjectTreatment(node, 2, stream);
    // The raster operation may hand back another node than the one passed in, so the result is
    // what gets appended, not node.
    KPL::shared_ptr<KPL::IDOMNode> wrapped = applyImageRop(node, stream);
    if (!placed) PXL_RAISE(stream, "InternalError: No target node");
    placed->appendChild(wrapped);
    updateLastExecClipInfo(stream, gs.clip);
}

// Reads a pattern in the same way as an image but paints nothing. The pattern is stored only after
// its last block has been read, so a raise on the way leaves the pattern maps unchanged.
void CPxlParser::opBeginRastPattern(CPxlStream& stream) {
    const uint64_t mapping = m_attributes.getUIntAttribute(stream, kColorMapping);
    const uint64_t depth = m_attributes.getUIntAttribute(stream, kColorDepth);
    const int64_t width = m_attributes.getIntegerAttribute(stream, kSourceWidth);
    const int64_t height = m_attributes.getIntegerAttribute(stream, kSourceHeight);
    const Point destination = m_attributes.getXYAttribute(stream, kDestinationSize);
    const int64_t id = m_attributes.getIntegerAttribute(stream, kPatternDefineID);
    const uint64_t persistence = m_attributes.getUIntAttribute(stream, kPatternPersistence);
    if (mapping > 1 || depth > 2 || width < 1 || height < 1 || persistence > 2)
        PXL_RAISE(stream, "BeginRastPattern: IllegalAttributeValue");
    checkUnused("BeginRastPattern", stream);
    top(stream, "BeginRastPattern: IllegalOperatorSequence");
    KPL::shared_ptr<KPL::IDOMImage> image = readImageBlocks(stream, true, uint32_t(depth), uint32_t(mapping), width,
                                                             height);
    KPL::shared_ptr<CPxlRastPattern> pattern = KPL::makeObject<CPxlRastPattern>();
    pattern->image = image;
    pattern->width = destination.x;
    pattern->height = destination.y;
    // Persistence chooses how long the pattern can be found: 0 puts it in the top graphics state,
    // 1 in the page's map, 2 in the session's. The range check above leaves only 2 for the last
    // branch.
    CPxlRastPatternMap& map = persistence == 0 ? m_gsStack.back().patterns
                              : persistence == 1 ? m_pagePatterns
                                                 : m_sessionPatterns;
    // A pattern with an ID already in the chosen map replaces the earlier one. The same ID in
    // another map is not touched.
    map[int32_t(id)] = pattern;
}

KPL::shared_ptr<KPL::IDOMImage> CPxlParser::readImageBlocks(CPxlStream& stream, bool pattern, uint32_t depth,
                                                            uint32_t mapping, int64_t width, int64_t height) {
    const uint32_t next = pattern ? kReadRastPattern : kReadImage;
    const uint32_t last = pattern ? kEndRastPattern : kEndImage;
    int64_t rows = 0;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMImage>> images;
    for (;;) {
        // Attributes come before their operator in the stream. Clearing first keeps values of the
        // previous operator from being taken for this one.
        m_attributes.clearAttributes(stream);
        const uint32_t tag = m_attributes.readOperator(stream);
        if (tag == last) {
            if (rows != height || images.empty()) PXL_RAISE(stream, "Image: IllegalOperatorSequence: Missing image data");
            // A single block is returned as it is; a composite is made only for two or more. Their
            // order in the vector is already top to bottom, because each start line had to equal
            // the rows read so far.
            if (images.size() == 1) return images[0];
            KPL::shared_ptr<KPL::IDOMImage> composite = KPL::IDOMCompositeImage::create(m_root.get(), images);
            if (!composite) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
            return composite;
        }
        if (tag != next) PXL_RAISE(stream, "Image: IllegalOperatorSequence");
        const int64_t startLine = m_attributes.getIntegerAttribute(stream, kStartLine);
        const int64_t blockHeight = m_attributes.getIntegerAttribute(stream, kBlockHeight);
        const uint64_t compression = m_attributes.getUIntAttribute(stream, kCompressMode);
        const uint64_t pad =
            m_attributes.hasAttribute(kPadBytesMultiple) ? m_attributes.getUIntAttribute(stream, kPadBytesMultiple) : 4;
        // Zero stands for a length that was not given, and readImageBlock then skips its
        // comparison.
        const int64_t byteLength =
            m_attributes.hasAttribute(kBlockByteLength) ? m_attributes.getIntegerAttribute(stream, kBlockByteLength) : 0;
        if (startLine != rows) PXL_RAISE(stream, "Image Read: IllegalAttributeValue");
        // The sum is checked right after: with 64 of 100 rows read, a block of 40 gives 104 and is
        // refused before its data is touched.
        rows += blockHeight;
        if (height < rows || compression > 3 || pad > 4 || byteLength < 0)
            PXL_RAISE(stream, "Image Read: IllegalAttributeValue");
        // The attributes known here have been taken out by now, so whatever remains is one this
        // operator does not accept.
        if (!m_attributes.empty()) PXL_RAISE(stream, "Image Read: IllegalAttribute");
        if (blockHeight <= 0) continue;
        images.push_back(readImageBlock(stream, depth, mapping, width, blockHeight, uint32_t(compression),
                                        uint32_t(pad), byteLength));
    }
}

KPL::shared_ptr<KPL::IDOMImage> CPxlParser::readImageBlock(CPxlStream& stream, uint32_t depth, uint32_t mapping,
                                                           int64_t width, int64_t blockHeight, uint32_t compression,
                                                           uint32_t pad, int64_t byteLength) {
    // Must precede the narrowing casts to 32 bits in the create call below.
    if (width > INT32_MAX || blockHeight > INT32_MAX) PXL_RAISE(stream, "Image Read: Image dimensions too large");
    // The length in the stream decides how much data belongs to the block. The attribute only
    // confirms it: 500 against a stream length of 512 raises ExtraData, 600 raises
    // IllegalDataLength.
    const uint32_t length = stream.readDataLength();
    if (byteLength != 0) {
        if (byteLength < int64_t(length)) PXL_RAISE(stream, "Image Read: ExtraData");
        if (byteLength > int64_t(length)) PXL_RAISE(stream, "Image Read: IllegalDataLength");
    }
    // Taken after the length field and before the skip, so it is the offset of the first data
    // byte.
    const int64_t position = stream.getPosition();
    // Skipped, not read: the image reads the bytes in place when it is decoded.
    stream.skip(length);
    KPL::shared_ptr<KPL::IInputStream> data = stream.getSubfile(position, length);
    if (!data) KPL_THROW(KPL::KPL_ERR_IO, kPlace);

    const uint8_t bits = depth == 0 ? 1 : depth == 1 ? 4 : 8;
    const size_t entries = size_t(1) << bits;
    const CPxlGraphicsState& gs = m_gsStack.back();
    KPL::shared_ptr<KPL::IDOMColorSpace> space = gs.colors.colorSpace;
    if (!space) PXL_RAISE(stream, "Image: InternalError (Missing color space in graphics state)");
    if (mapping == 1) {
        // One palette entry per possible sample value: 4-bit samples in a three-component space
        // need 16 * 3 = 48 bytes. A shorter palette would leave some indexes without a colour.
        const size_t needed = entries * space->getNumComponents();
        if (gs.colors.palette.empty()) PXL_RAISE(stream, "Image: MissingPalette");
        if (gs.colors.palette.size() < needed) PXL_RAISE(stream, "Image: ImagePaletteTooSmall");
        // The whole palette: SetColorSpace keeps it a multiple of the components.
        KPL::CKPLVector<uint8_t> table;
        for (unsigned char v : gs.colors.palette) table.push_back(v);
        // Only the local pointer changes to the indexed space, so the graphics state keeps its
        // base space for the next block.
        space = KPL::IDOMColorSpaceIndexed::createFromTable(m_root.get(), space, table);
        if (!space) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    }
    KPL::shared_ptr<KPL::IDOMImage> image;
    // Mode 2 is JPEG, whose data carries its own size and sample format, so none of these are
    // passed. The colour space and palette checks above still apply to it. The other modes, 0, 1
    // and 3, go to the PCL raster image.
    if (compression == 2) {
        image = KPL::IDOMJPEGImage::createDefault(m_root.get(), data);
    } else {
        image = KPL::IDOMPCLImage::create(m_root.get(), data, space, bits, uint32_t(width), uint32_t(blockHeight),
                                          uint8_t(pad), int32_t(compression));
    }
    if (!image) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    return image;
}

}  // namespace TulnOrvo
