// BeginScan's scan lines (see pxlscanlines.h).
#include "pxlscanlines.h"

#include <algorithm>

namespace TulnOrvo {

namespace {

// Decodes scan-line operators into runs, one loop pass per operator, until the end tag returns. In
// each pass the attributes are settled first, the data length is read in the stream's own byte
// order, and then the order switches to the data source's for the block. The block is held to its
// length twice: during reading, to stop soon after an overrun, and at its end, to catch bytes left
// over. Results are added to what the caller passes in, and runs read before an error stay there.
constexpr uint32_t kEndScan = 0xB8;
constexpr uint32_t kScanLineRel = 0xB9;
constexpr uint32_t kNumberOfScanLines = 0x73;

// Puts the reader's byte order back however the block ends.
class CByteOrderScope {
public:
    // The old order is saved by the initialisers, so before the body overwrites it.
    CByteOrderScope(CPxlStream& stream, bool order) : m_stream(stream), m_saved(stream.isLittleEndian()) {
        stream.setByteOrder(order);
    }
    ~CByteOrderScope() { m_stream.setByteOrder(m_saved); }

private:
    CPxlStream& m_stream;
    bool m_saved;
};

// An empty extent is replaced, not merged, or its placeholder corner would count as a point.
// (2,5)-(6,6) gives width 4; adding (8,5)-(9,6) makes it 7.
void grow(KPL::RectTmpl<double>& extent, double x0, double y0, double x1, double y1) {
    if (extent.isEmpty()) {
        extent = KPL::RectTmpl<double>(x0, y0, x1 - x0, y1 - y0);
        return;
    }
    const double left = std::min(extent.x, x0), top = std::min(extent.y, y0);
    const double right = std::max(extent.x + extent.width, x1), bottom = std::max(extent.y + extent.height, y1);
    extent = KPL::RectTmpl<double>(left, top, right - left, bottom - top);
}

}  // namespace

void readPxlScanLines(CPxlAttributeList& attributes, CPxlStream& stream, bool dataLowByteFirst,
                      std::vector<CScanlineRun>& runs, KPL::RectTmpl<double>& extent) {
    for (;;) {
        const uint32_t tag = attributes.readOperator(stream);
        if (tag == kEndScan) return;
        if (tag != kScanLineRel) stream.raise("BeginScan: InvalidOperatorSequence", __LINE__);
        int64_t count = 1;
        if (attributes.hasAttribute(kNumberOfScanLines))
            count = attributes.getIntegerAttribute(stream, kNumberOfScanLines);
        if (count <= 0) stream.raise("ScanLineRel: IllegalAttributeValue", __LINE__);
        if (!attributes.empty()) attributes.checkUnusedAttributes("ScanLineRel", stream);

        const uint32_t length = stream.readDataLength();
        const int64_t start = stream.getPosition();
        const int64_t end = start + int64_t(length);
        // Ends with each pass, so the next operator is read in the stream's order again.
        CByteOrderScope order(stream, dataLowByteFirst);
        // Lines are read only while the block holds them: a count is no data.
        auto checkInside = [&] {
            if (stream.getPosition() > end) stream.raise("ScanLineRel: MissingData", __LINE__);
        };
        if (stream.readUByte() != 3) stream.raise("ScanLineRel: IllegalDataValue", __LINE__);
        for (int64_t line = 0; line < count; ++line) {
            // Sign-extended: 0xFFFE is -2.
            int64_t e = int16_t(stream.readUInt16());
            const int64_t y = int16_t(stream.readUInt16());
            const uint16_t pairs = stream.readUInt16();
            const uint8_t pairType = stream.readUByte();
            if (pairType != 0 && pairType != 2) stream.raise("ScanLineRel: IllegalDataValue", __LINE__);
            checkInside();
            for (uint16_t i = 0; i < pairs; ++i) {
                const uint32_t gap = pairType == 0 ? stream.readUByte() : stream.readUInt16();
                const uint16_t runLength = pairType == 0 ? stream.readUByte() : stream.readUInt16();
                checkInside();
                CScanlineRun run;
                // Gaps count from the end of the run before: a start of 10 with pairs (3,5) and
                // (2,4) gives runs at 13 and 20.
                run.x = e + gap;
                run.y = y;
                run.length = runLength;
                runs.push_back(run);
                grow(extent, double(run.x), double(y), double(run.x + runLength), double(y + 1));
                e = run.x + runLength;
            }
        }
        const int64_t consumed = stream.getPosition() - start;
        if (consumed < int64_t(length)) stream.raise("ScanLineRel: ExtraData", __LINE__);
        if (consumed > int64_t(length)) stream.raise("ScanLineRel: MissingData", __LINE__);
    }
}

}  // namespace TulnOrvo
