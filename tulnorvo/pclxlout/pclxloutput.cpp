// The PCL XL output and its writer (see pclxloutput.h).
#include "pclxloutput.h"

#include <algorithm>
#include <cstring>

#include "kplerror.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pclxlout\\pclxloutput";

// Data type tags, attribute tags and operators of the binary stream.
enum : uint8_t {
    // A value is written as its type tag, its bytes, kAttrUByte and then the attribute id; the
    // operator that uses it comes after all its values.
    kUByte = 0xC0,
    kUInt16 = 0xC1,
    kUInt16XY = 0xD1,
    kSInt16XY = 0xD3,
    kReal32XY = 0xD5,
    kAttrUByte = 0xF8,
    kDataLength = 0xFA,
};
enum : uint8_t {
    kBeginSession = 0x41,
    kEndSession = 0x42,
    kBeginPage = 0x43,
    kEndPage = 0x44,
    kOpenDataSource = 0x48,
    kCloseDataSource = 0x49,
    kSetColorSpace = 0x6A,
    kSetCursor = 0x6B,
    kBeginImage = 0xB0,
    kReadImage = 0xB1,
    kEndImage = 0xB2,
};
// Ids overlap with operator codes: 0x6B is kSourceHeight here and kSetCursor above. The kAttrUByte
// byte in front is what tells them apart.
enum : uint8_t {
    kColorSpace = 0x03,
    kOrientation = 0x28,
    kCustomMediaSize = 0x2F,
    kCustomMediaSizeUnits = 0x30,
    kPoint = 0x4C,
    kColorDepth = 0x62,
    kBlockHeight = 0x63,
    kColorMapping = 0x64,
    kCompressMode = 0x65,
    kDestinationSize = 0x67,
    kSourceHeight = 0x6B,
    kSourceWidth = 0x6C,
    kStartLine = 0x6D,
    kDataOrg = 0x82,
    kMeasure = 0x86,
    kSourceType = 0x88,
    kUnitsPerMeasure = 0x89,
    kErrorReport = 0x8F,
};

// Rows are padded to 4 bytes; a block is at most this many bytes before compression.
constexpr size_t kBlockBytes = size_t(1) << 20;

// Bits above the low 16 are dropped, so callers must pass at most 65535. 1100 (0x044C) goes out as
// 4C 04.
void u16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
void u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void real32(std::string& s, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(s, bits);
}
void attrUByte(std::string& s, uint8_t attribute, uint8_t value) {
    s += char(kUByte);
    s += char(value);
    s += char(kAttrUByte);
    s += char(attribute);
}
void attrUInt16(std::string& s, uint8_t attribute, uint32_t value) {
    s += char(kUInt16);
    u16(s, value);
    s += char(kAttrUByte);
    s += char(attribute);
}
void attrUInt16XY(std::string& s, uint8_t attribute, uint32_t x, uint32_t y) {
    s += char(kUInt16XY);
    u16(s, x);
    u16(s, y);
    s += char(kAttrUByte);
    s += char(attribute);
}

}  // namespace

KPL::shared_ptr<CPCLXLOutput> CPCLXLOutput::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                   const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The root is checked before the object is built, so a null root ends in KPL_ERR_BAD_ARGUMENTS
    // and no half-made output.
    checkPCLOutputRoot(root, kPlace);
    KPL::shared_ptr<CPCLXLOutput> output = KPL::makeObject<CPCLXLOutput>();
    output->setUp(root, progressMonitor, kPlace);
    return output;
}

const char* CPCLXLOutputWriter::place() const { return kPlace; }

// Leaves the session and its data source open for the pages; writeJobEnd closes them in reverse
// order.
void CPCLXLOutputWriter::writeJobStart() {
    std::string s = ") HP-PCL XL;2;0\n";
    // With inches as the measure, this makes one user unit one pixel, which lets the page code
    // give sizes in pixels.
    attrUInt16XY(s, kUnitsPerMeasure, resolution(), resolution());
    attrUByte(s, kMeasure, 0);      // inches
    attrUByte(s, kErrorReport, 0);  // none
    s += char(kBeginSession);
    attrUByte(s, kSourceType, 0);  // the default source
    attrUByte(s, kDataOrg, 1);     // low byte first
    s += char(kOpenDataSource);
    put(s);
}

// width and height are pixels, w and h points: 612 points become 8.5 inches. The page and its
// image stay open until writePageEnd.
void CPCLXLOutputWriter::writePageStart(uint32_t width, uint32_t height, double w, double h) {
    std::string s;
    attrUByte(s, kOrientation, 0);  // portrait
    s += char(kReal32XY);
    real32(s, float(w / 72.0));
    real32(s, float(h / 72.0));
    s += char(kAttrUByte);
    s += char(kCustomMediaSize);
    attrUByte(s, kCustomMediaSizeUnits, 0);  // inches
    s += char(kBeginPage);
    attrUByte(s, kColorSpace, 2);  // RGB
    s += char(kSetColorSpace);
    s += char(kSInt16XY);
    u16(s, 0);
    u16(s, 0);
    s += char(kAttrUByte);
    s += char(kPoint);
    s += char(kSetCursor);
    attrUByte(s, kColorMapping, 0);  // direct pixels
    attrUByte(s, kColorDepth, 2);    // 8 bits
    attrUInt16(s, kSourceWidth, width);
    attrUInt16(s, kSourceHeight, height);
    // Same numbers as the source size, so the image is placed without scaling.
    attrUInt16XY(s, kDestinationSize, width, height);
    s += char(kBeginImage);
    put(s);
}

void CPCLXLOutputWriter::writeBand(const uint8_t* band, uint32_t top, uint32_t rows, uint32_t width,
                                   size_t rowBytes) {
    // Rounds the row up to a multiple of 4: 2 pixels are 6 bytes and take 8, 129 pixels are 387
    // and take 388.
    const size_t padded = (size_t(width) * 3 + 3) & ~size_t(3);
    // At 5100 pixels a row is 15300 bytes and a block holds 68 rows. The minimum of 1 keeps the
    // loop moving if a row is larger than a block.
    const uint32_t perBlock = uint32_t(std::max<size_t>(1, kBlockBytes / padded));
    // The row copy below never reaches the bytes past width * 3, so the padding stays zero for
    // every row.
    m_padded.assign(padded, '\0');
    for (uint32_t first = 0; first < rows; first += perBlock) {
        const uint32_t count = std::min(perBlock, rows - first);
        m_block.clear();
        for (uint32_t r = first; r < first + count; ++r) {
            // r counts from the top of the band; the page line sent below adds top to it.
            std::memcpy(m_padded.data(), band + rowBytes * r, size_t(width) * 3);
            packBitsEncode(reinterpret_cast<const uint8_t*>(m_padded.data()), padded, m_block);
        }
        // The length field has 32 bits, so a larger block is refused before any of its bytes are
        // sent.
        if (m_block.size() > 0xFFFFFFFFu) raise(KPL::KPL_ERR_PAGE_TOO_LARGE, __LINE__);
        std::string s;
        attrUInt16(s, kStartLine, top + first);
        attrUInt16(s, kBlockHeight, count);
        attrUByte(s, kCompressMode, 1);  // RLE
        s += char(kReadImage);
        // The data follows its operator directly, as a tag, a 32-bit byte count and the bytes, not
        // as an attribute.
        s += char(kDataLength);
        u32(s, uint32_t(m_block.size()));
        put(s);
        put(m_block);
    }
}

void CPCLXLOutputWriter::writePageEnd() {
    std::string s;
    s += char(kEndImage);
    s += char(kEndPage);
    put(s);
}

void CPCLXLOutputWriter::writeJobEnd() {
    std::string s;
    s += char(kCloseDataSource);
    s += char(kEndSession);
    put(s);
}

}  // namespace TulnOrvo
