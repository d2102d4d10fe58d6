// IJPDS page rasters (see ijpraster.h).
#include "ijpraster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ijpfont.h"
#include "ijppriv.h"
#include "kplerror.h"
#include "kplhash.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\ijpdsin\\ijpraster";

// Zero fills of blocks this large take fresh memory instead of writing every byte.
constexpr uint64_t kFreshZeroBytes = uint64_t(1) << 20;

// A request for 0 bytes takes 1, because malloc and calloc may return null for size 0 and that
// would read here as a failure.
uint8_t* allocateBlock(uint64_t size, bool zeroed) {
    const size_t n = size ? size_t(size) : 1;
    void* p = zeroed ? std::calloc(n, 1) : std::malloc(n);
    if (!p) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

}  // namespace

// The blocks come from malloc or calloc, so free must release them; the default deleter would use
// delete on them.
void IRasterFrameBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

// The new block is made and filled before the old one goes, so a failed allocation leaves contents
// and size as they were. Bytes gained by growing are not initialised.
void IRasterFrameBuffer::resize(uint64_t size) {
    if (size == m_size && (m_data || size == 0)) return;
    std::unique_ptr<uint8_t, Free> data(allocateBlock(size, false));
    if (m_data) std::memcpy(data.get(), m_data.get(), size_t(std::min(size, m_size)));
    m_data = std::move(data);
    m_size = size;
}

// Contents are never kept. The block may be replaced even at an unchanged size (zeros from 1 MiB
// up), so an address taken from data() earlier must be fetched again.
void IRasterFrameBuffer::clear(uint64_t size, uint8_t value) {
    const bool fresh = !m_data || size != m_size;
    if (fresh || (value == 0 && size >= kFreshZeroBytes)) {
        // The old block goes first: nothing of it is kept.
        m_data.reset();
        // The size goes to 0 with the block, so that a throwing allocation leaves a consistent
        // empty buffer.
        m_size = 0;
        m_data.reset(allocateBlock(size, value == 0));
        m_size = size;
        if (value == 0) return;
    }
    if (size) std::memset(m_data.get(), value, size_t(size));
}

// Makes the description alone; the pixels come with the first getBuffer or getBufferForRows. Rows
// are padded to whole 32-bit words: 100 dots take (100 + 31) / 32 * 4 = 16 bytes.
KPL::shared_ptr<IRaster> IRaster::create(uint32_t width, uint32_t height, uint32_t resolutionX, uint32_t resolutionY,
                                         bool filled) {
    // Sizes come from 16- and 32-bit record fields: a few bytes could ask for terabytes.
    if (strideOf(width) * height > kIJPMaxRasterBytes) raiseIJPError("Page raster too large", kPlace, __LINE__);
    KPL::shared_ptr<IRaster> r = KPL::makeObject<IRaster>();
    r->m_width = width;
    r->m_height = height;
    r->m_stride = uint32_t(strideOf(width));
    r->m_resolutionX = resolutionX;
    r->m_resolutionY = resolutionY;
    r->m_filled = filled;
    return r;
}

KPL::shared_ptr<IRaster> IRaster::createIndexed(uint32_t width, uint32_t height, uint32_t resolutionX,
                                                uint32_t resolutionY) {
    return create(width, height, resolutionX, resolutionY, 0, false, 8, 4, 16);
}

KPL::shared_ptr<IRaster> IRaster::create(uint32_t width, uint32_t height, uint32_t resolutionX,
                                         uint32_t resolutionY, int32_t rotation, bool inverted,
                                         uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t paletteEntries) {
    if (bitsPerSample != 1 && bitsPerSample != 8) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (samplesPerPixel == 0 || samplesPerPixel > 255) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // A power of two shares no bit with the number below it: 16 & 15 is 0, 12 & 11 is 8. Zero
    // passes too and means no palette; a single entry is refused.
    if (paletteEntries == 1 || paletteEntries > 256 || (paletteEntries & (paletteEntries - 1)))
        KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // An indexed pixel is one value; its samples are in the palette.
    const uint32_t bitsPerPixel = paletteEntries ? bitsPerSample : bitsPerSample * samplesPerPixel;
    const uint64_t stride = strideOf(width, bitsPerPixel);
    if (stride * height > kIJPMaxRasterBytes) raiseIJPError("Page raster too large", kPlace, __LINE__);
    const uint8_t on = bitsPerSample == 8 ? 255 : 1;
    // Pixels start as the off value: 0xFF when it is not 0.
    KPL::shared_ptr<IRaster> r = create(0, 0, resolutionX, resolutionY, inverted);
    // The raster was created with size 0 x 0 and gets its real size here, since the 1-bit create
    // would work out a stride for one bit a pixel. Its filled flag is the inverted flag, so the
    // first clear writes 0xFF, which is the off value at both depths when inverted.
    r->m_width = width;
    r->m_height = height;
    r->m_stride = uint32_t(stride);
    r->m_rotation = rotation;
    r->m_bitsPerSample = uint8_t(bitsPerSample);
    r->m_samplesPerPixel = uint8_t(samplesPerPixel);
    r->m_inverted = inverted;
    r->m_off = inverted ? on : 0;
    r->m_on = inverted ? 0 : on;
    if (paletteEntries) {
        // The entry number's bits, highest first, switch the samples. With 16 entries log2 is 4,
        // and entry 5 (0101) has samples 1 and 3 on. Samples from number log2 on stay off.
        uint32_t log2 = 0;
        while ((1u << log2) < paletteEntries) ++log2;
        r->m_indexed = true;
        r->m_palette.resize(size_t(paletteEntries) * samplesPerPixel);
        for (uint32_t i = 0; i < paletteEntries; ++i)
            for (uint32_t j = 0; j < samplesPerPixel; ++j)
                r->m_palette[size_t(i) * samplesPerPixel + j] =
                    j < log2 && (i >> (log2 - 1 - j) & 1) ? r->m_on : r->m_off;
    }
    return r;
}

KPL::shared_ptr<IRaster> IRaster::convertDepth(const KPL::shared_ptr<IRaster>& raster, uint32_t wanted,
                                               bool inverted) {
    if (!raster) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // At the wanted depth the same object comes back and the inverted argument has no effect, so a
    // change to the result is then a change to the source.
    if (raster->m_bitsPerSample == wanted) return raster;
    KPL::shared_ptr<IRaster> r;
    if (raster->m_bitsPerSample == 1 && wanted == 8) {
        r = raster->expandTo8Bits(inverted);
    } else if (raster->m_bitsPerSample == 8 && wanted == 1) {
        r = raster->reduceTo1Bit(inverted);
    } else {
        KPL::CKPLError e(KPL::KPL_ERR_IJPDS, kPlace, __LINE__);
        e.setParameterInt64(0, 16);
        throw e;
    }
    r->m_combineMode = raster->m_combineMode;
    r->m_rotationSettled = raster->m_rotationSettled;
    r->m_rotation = raster->m_rotation;
    return r;
}

// A set bit becomes the new raster's on value whatever this raster's own inversion is. An unmarked
// raster gives a copy without a buffer, which reads as blank by its filled flag.
KPL::shared_ptr<IRaster> IRaster::expandTo8Bits(bool inverted) {
    KPL::shared_ptr<IRaster> r =
        create(m_width, m_height, m_resolutionX, m_resolutionY, m_rotation, inverted, 8, m_samplesPerPixel);
    if (!m_marked) return r;
    // getPixels makes a blank buffer when there is none, so a raster that is marked but never got
    // pixels can still be read.
    const uint8_t* from = getPixels();
    uint8_t* to = r->getBuffer();
    const uint64_t samples = uint64_t(m_samplesPerPixel) * m_width;
    // Only rows that may differ from the blank value hold bits to expand; the rest are blank.
    for (uint32_t y = 0; y < m_height; ++y) {
        const uint8_t* row = from + size_t(y) * m_stride;
        uint8_t* out = to + size_t(y) * r->m_stride;
        // The leftmost sample is the top bit of its byte: sample 10 is in byte 1, shifted down by
        // 7 - 2 = 5.
        for (uint64_t i = 0; i < samples; ++i) out[i] = (row[i >> 3] >> (7 - (i & 7)) & 1) ? r->m_on : r->m_off;
    }
    r->m_marked = true;
    return r;
}

KPL::shared_ptr<IRaster> IRaster::reduceTo1Bit(bool inverted) {
    KPL::shared_ptr<IRaster> r =
        create(m_width, m_height, m_resolutionX, m_resolutionY, m_rotation, inverted, 1, m_samplesPerPixel);
    if (!m_marked) return r;
    const uint8_t* from = getPixels();
    uint8_t* to = r->getBuffer();
    const uint64_t samples = uint64_t(m_samplesPerPixel) * m_width;
    for (uint32_t y = 0; y < m_height; ++y) {
        const uint8_t* row = from + size_t(y) * m_stride;
        uint8_t* out = to + size_t(y) * r->m_stride;
        // Samples are collected from the top bit down. A row of 10 gives one full byte, then two
        // bits moved up by 6, with zeros in the six bits below them.
        uint8_t byte = 0;
        uint32_t bits = 0;
        // Every sample of the row, so that a turn through 8 bits keeps them all.
        for (uint64_t x = 0; x < samples; ++x) {
            byte = uint8_t(byte << 1 | (row[x] ? r->m_on : r->m_off));
            if (++bits == 8) {
                *out++ = byte;
                byte = 0;
                bits = 0;
            }
        }
        // The last bits at the top of their byte.
        if (bits) *out = uint8_t(byte << (8 - bits));
    }
    r->m_marked = true;
    return r;
}

uint8_t* IRaster::getBuffer() { return getBufferForRows(m_height); }

// On first use an offered block is preferred to the raster's own, and its old contents are
// cleared. m_buffer is a plain address into that block, which may be shared, so another raster may
// clear or resize the block only when this one is done with its pixels.
uint8_t* IRaster::getBufferForRows(uint32_t rows) {
    if (!m_buffer) {
        if (m_offered) m_frameBuffer = m_offered;
        if (!m_frameBuffer) m_frameBuffer = std::make_shared<IRasterFrameBuffer>();
        const uint64_t size = getBufferSize();
        // A raster without rows or columns has no bytes to fill.
        if (size)
            m_frameBuffer->clear(size, m_filled ? 0xFF : 0x00);
        else
            m_frameBuffer->resize(0);
        m_buffer = m_frameBuffer->data();
        m_drawnRows = 0;
    }
    // The count only grows while the buffer lives and stops at the height. With 100 rows of which
    // 40 are drawn, a reader's 0 leaves 40, and a request for 500 gives 100. Writing below the
    // announced rows would break drawRaster, shifted and resized, which take those rows as blank.
    m_drawnRows = std::max(m_drawnRows, std::min(rows, m_height));
    return m_buffer;
}

// The padding at the end of each row is hashed as well. A blank raster without a buffer leaves the
// state alone, while one with a buffer feeds its blank bytes in, so the two need not agree.
void IRaster::hash(uint64_t& state) const {
    if (m_buffer) KPL::hashData64(m_buffer, uint32_t(getBufferSize()), &state);
}

// The copies are snapshots, and the drawing methods do not drop them. Whoever changes the dots
// after a copy was made has to call this, or later draws and turns use the old dots.
void IRaster::clearCaches() {
    for (KPL::shared_ptr<IRaster>& r : m_rotations) r = nullptr;
    for (KPL::shared_ptr<IRaster>& r : m_shifts) r = nullptr;
}

namespace {

[[noreturn]] void raiseNumber(int64_t number, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_IJPDS, kPlace, line);
    e.setParameterInt64(0, number);
    throw e;
}

}  // namespace

KPL::shared_ptr<IRaster> IRaster::rotated(int32_t quarterTurns) {
    if (quarterTurns < 0 || quarterTurns > 3) raiseNumber(16, __LINE__);
    if (quarterTurns == 0) {
        m_rotationSettled = true;
        return KPL::shared_ptr<IRaster>(this);
    }
    // A reference to the slot, so that the assignment at the end fills the cache. Slot 0 stays
    // empty because no turn returned above.
    KPL::shared_ptr<IRaster>& cached = m_rotations[quarterTurns];
    if (cached) return cached;
    KPL::shared_ptr<IRaster> self(this);
    KPL::shared_ptr<IRaster> r;
    if (m_bitsPerSample == 1 && m_samplesPerPixel == 1) {
        r = ijpRotated(self, uint32_t(quarterTurns));
    } else if (m_bitsPerSample == 1) {
        // Both conversions get the same inversion, so its two exchanges cancel out: in an inverted
        // raster a set bit becomes byte 0 and then a set bit again.
        r = expandTo8Bits(m_inverted)->rotated(quarterTurns)->reduceTo1Bit(m_inverted);
    } else {
        // One pixel of samples-per-pixel bytes at a time.
        const bool odd = quarterTurns & 1;
        const uint32_t w = m_width, h = m_height, n = m_samplesPerPixel;
        // An odd number of turns swaps the resolutions along with the sides, so that the content
        // keeps its physical size.
        r = create(odd ? h : w, odd ? w : h, odd ? m_resolutionY : m_resolutionX, odd ? m_resolutionX : m_resolutionY,
                   0, m_inverted, 8, n);
        if (m_buffer) {
            const uint8_t* from = m_buffer;
            uint8_t* to = r->getBuffer();
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t tx = x, ty = y;
                    switch (quarterTurns) {
                    // One turn clockwise: in a raster 3 wide and 2 high, the dot at (0, 0) goes to
                    // (1, 0), the top right corner of the 2 x 3 result, and (2, 1) goes to (0, 2).
                    // Three turns send (0, 0) to (0, 2), the bottom left.
                    case 1: tx = h - 1 - y, ty = x; break;
                    case 2: tx = w - 1 - x, ty = h - 1 - y; break;
                    default: tx = y, ty = w - 1 - x; break;
                    }
                    std::memcpy(to + size_t(ty) * r->m_stride + size_t(tx) * n,
                                from + size_t(y) * m_stride + size_t(x) * n, n);
                }
            }
        }
        r->m_marked = m_marked;
    }
    r->m_combineMode = m_combineMode;
    // Turns add up modulo 4: content already turned by 3 and now by 2 is recorded as turned by 1.
    r->m_rotation = (m_rotation + quarterTurns) % 4;
    r->m_rotationSettled = true;
    cached = r;
    return r;
}

KPL::shared_ptr<IRaster> IRaster::shifted(int32_t bits) {
    if (bits < 0 || bits > 7 || m_bitsPerSample != 1 || m_samplesPerPixel != 1 || m_indexed)
        raiseNumber(16, __LINE__);
    KPL::shared_ptr<IRaster>& cached = m_shifts[bits];
    if (cached) return cached;
    // Widened so that no dot falls off the right end: 14 dots shifted by 5 need 19, which is 3
    // bytes instead of 2.
    KPL::shared_ptr<IRaster> r = create(m_width + uint32_t(bits), m_height, m_resolutionX, m_resolutionY, m_filled);
    r->m_combineMode = m_combineMode;
    r->m_rotation = m_rotation;
    r->m_marked = m_marked;
    if (m_buffer) {
        const uint8_t* from = m_buffer;
        // Without fill, the rows below the drawn ones are already zero in the cleared copy. A
        // filled copy gets the full height and so counts all its rows as drawn, which is why
        // drawRaster asks the source, not the copy, for the drawn rows.
        const uint32_t rows = m_filled ? m_height : m_drawnRows;
        uint8_t* to = r->getBufferForRows(rows);
        const uint32_t inBytes = (m_width + 7) / 8, outBytes = (r->m_width + 7) / 8;
        // The dots shifted in at the left take the blank value.
        const uint8_t blank = m_filled ? 0xFF : 0x00;
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t* in = from + size_t(y) * m_stride;
            uint8_t* out = to + size_t(y) * r->m_stride;
            for (uint32_t i = 0; i < outBytes; ++i) {
                // Each output byte joins the low bits of the byte before with the high bits of
                // this one. With a shift of 3, 0xB0 in the first byte of an unfilled row gives
                // 0x16. An output byte past the input ends in blank dots.
                const uint8_t before = i == 0 ? blank : in[i - 1];
                const uint8_t here = i < inBytes ? in[i] : blank;
                out[i] = bits ? uint8_t(before << (8 - bits) | here >> bits) : here;
            }
        }
    }
    cached = r;
    return r;
}

// The block grows but does not shrink. Growing drops its contents and makes earlier pointers
// invalid; a reused block still holds what was last written to it.
uint8_t* IRaster::scratch(uint32_t bytes) {
    if (bytes > m_scratchSize || !m_scratch) {
        m_scratch = std::make_unique<uint8_t[]>(std::max<uint32_t>(bytes, 1));
        m_scratchSize = bytes;
    }
    return m_scratch.get();
}

// Drops this raster's hold on the block, which lives on while another holder has it. The marked
// flag stays as it is, and the next getBuffer starts from a blank buffer again.
void IRaster::releaseBuffers() {
    clearCaches();
    m_scratch.reset();
    m_scratchSize = 0;
    m_drawnRows = 0;
    m_buffer = nullptr;
    m_frameBuffer.reset();
    m_offered.reset();
}

void IRaster::setCombineMode(uint32_t mode) {
    if (mode > 7) {
        KPL::CKPLError e(KPL::KPL_ERR_IJPDS, kPlace, __LINE__);
        e.setParameterInt64(0, 2);
        throw e;
    }
    // Turned copies follow, since they may be drawn into in place of this raster. Shifted copies
    // need no update: they serve as sources, and combining uses the destination's mode.
    m_combineMode = uint8_t(mode);
    for (const KPL::shared_ptr<IRaster>& r : m_rotations)
        if (r) r->setCombineMode(mode);
}

namespace {

// Eight dots at once, each bit by itself. For s = 0xF0 and d = 0xCC, mode 4 gives 0x0C, mode 6
// gives 0xCF and mode 7 gives 0x03.
inline uint8_t combineByte(uint8_t mode, uint8_t s, uint8_t d) {
    switch (mode) {
    case 0: return s;
    case 1: return uint8_t(s | d);
    case 2: return uint8_t(s & d);
    case 3: return uint8_t(s ^ d);
    case 4: return uint8_t(d & ~s);
    case 5: return uint8_t(~s);
    case 6: return uint8_t(d | ~s);
    default: return uint8_t(~(s | d));
    }
}

}  // namespace

template <class Source>
void IRaster::combine(int64_t x, int64_t y, uint32_t width, uint32_t height, const Source& source) {
    // A byte at a time: source gives the 8 source dots that land on a destination byte.
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + width, m_width), y1 = std::min<int64_t>(y + height, m_height);
    // Marked before the clip test, so even a draw that falls wholly outside, or one of no height,
    // makes the raster count as not blank. Such a draw allocates no buffer.
    m_marked = true;
    if (x0 >= x1 || y0 >= y1) return;
    uint8_t* buffer = getBufferForRows(uint32_t(y1));
    // Masks protect the dots beside the rectangle in its first and last byte. Dots 5 to 17 touch
    // bytes 0 to 2, with masks 0x07 and 0xC0. When both ends share a byte the masks are joined:
    // dots 2 to 4 give 0x3F & 0xF8 = 0x38.
    const size_t firstByte = size_t(x0 >> 3), lastByte = size_t((x1 - 1) >> 3);
    const uint8_t firstMask = uint8_t(0xFF >> (x0 & 7)), lastMask = uint8_t(0xFF << (7 - ((x1 - 1) & 7)));
    for (int64_t row = y0; row < y1; ++row) {
        uint8_t* line = buffer + size_t(row) * m_stride;
        for (size_t b = firstByte; b <= lastByte; ++b) {
            uint8_t mask = 0xFF;
            if (b == firstByte) mask &= firstMask;
            if (b == lastByte) mask &= lastMask;
            // Source positions count from the unclipped corner. With y = -3, destination row 0
            // asks for source row 3; with x = 5, byte 0 asks for the dots from -5 on, and the mask
            // hides those before dot 0.
            const uint8_t s = source(uint32_t(row - y), int64_t(b) * 8 - x);
            line[b] = uint8_t((line[b] & ~mask) | (combineByte(m_combineMode, s, line[b]) & mask));
        }
    }
}

void IRaster::drawRaster(int64_t x, int64_t y, IRaster& source) {
    // A source without a buffer is all blank value, so a solid rectangle stands for it and no
    // pixels are allocated.
    if (!source.hasBuffer()) {
        drawSolid(x, y, source.getWidth(), source.getHeight(), source.isFilled());
        return;
    }
    // Off a byte boundary, the source's copy shifted onto it (kept for the next draw at that offset).
    IRaster* from = &source;
    int64_t offset = 0;
    KPL::shared_ptr<IRaster> copy;
    if (x & 7 && source.m_bitsPerSample == 1 && source.m_samplesPerPixel == 1 && !source.m_indexed) {
        // Also right for negative x: -3 & 7 is 5. The copy's dot 5 is then source dot 0, and
        // destination byte 0 asks for 3 + 5 = 8, the start of a byte.
        offset = x & 7;
        copy = source.shifted(int32_t(offset));
        from = copy.get();
    }
    const uint8_t* pixels = from->m_buffer;
    const uint32_t stride = from->m_stride;
    const uint32_t drawn = source.getDrawnRows();
    // Below its drawn rows the source is its blank value.
    if (drawn < source.getHeight())
        drawSolid(x, y + drawn, source.getWidth(), source.getHeight() - drawn, source.isFilled());
    // The 8 source dots from dot sx of the row on (dots outside the row are 0; the clip masks them).
    combine(x, y, source.getWidth(), drawn, [pixels, stride, offset](uint32_t row, int64_t sx) -> uint8_t {
        sx += offset;
        const uint8_t* line = pixels + size_t(row) * stride;
        auto at = [&](int64_t i) -> uint8_t { return i >= 0 && i < int64_t(stride) ? line[i] : 0; };
        if (sx >= 0) {
            const int64_t i = sx >> 3;
            const uint32_t shift = uint32_t(sx & 7);
            // A shifted copy, or a draw at a byte boundary, has shift 0 here and takes whole
            // bytes. Other sources join two: from dot 3 on, the low 5 bits of one byte and the
            // high 3 of the next.
            return shift ? uint8_t(at(i) << shift | at(i + 1) >> (8 - shift)) : at(i);
        }
        // The row begins inside this destination byte: for sx = -5 its first 3 dots go to the low
        // 3 bits.
        return -sx >= 8 ? 0 : uint8_t(at(0) >> -sx);
    });
}

void IRaster::drawSolid(int64_t x, int64_t y, uint32_t width, uint32_t height, bool ink) {
    const uint8_t s = ink ? 0xFF : 0x00, blank = m_filled ? 0xFF : 0x00;
    const uint8_t mode = m_combineMode;
    // Dots a mode leaves as they are need no visit: all of them, or the blank rows below the drawn ones.
    int64_t bottom = y + int64_t(height);
    // The modes work bit by bit, so trying 0x00 and 0xFF covers every destination byte. Mode 1
    // without ink changes nothing and visits no row. Mode 0 with the blank value needs only drawn
    // rows: with 40 drawn, a rectangle from row 30 with height 50 visits rows 30 to 39.
    if (combineByte(mode, s, 0x00) == 0x00 && combineByte(mode, s, 0xFF) == 0xFF)
        bottom = y;
    else if (combineByte(mode, s, blank) == blank)
        bottom = std::min(bottom, std::max<int64_t>(y, m_drawnRows));
    // Called even when no rows are left, because combine also sets the marked flag.
    combine(x, y, width, uint32_t(bottom - y), [s](uint32_t, int64_t) { return s; });
}

KPL::shared_ptr<IRaster> IRaster::resized(uint32_t height) { return resized(m_width, height); }

KPL::shared_ptr<IRaster> IRaster::resized(uint32_t width, uint32_t height) {
    // The result is a new raster with empty caches and the rotation not settled. This one is left
    // as it was.
    KPL::shared_ptr<IRaster> r = create(width, height, m_resolutionX, m_resolutionY, m_filled);
    r->m_combineMode = m_combineMode;
    r->m_rotation = m_rotation;
    r->m_marked = m_marked;
    r->m_inputPage = m_inputPage;
    r->m_ripNumber = m_ripNumber;
    r->m_userOutputSignals = m_userOutputSignals;
    if (m_buffer) {
        // The new raster is cleared to the same blank value: only the drawn rows need copying.
        const uint32_t rows = std::min(height, m_drawnRows);
        uint8_t* to = r->getBufferForRows(rows);
        // Equal widths have equal strides, so the rows can be copied as one block.
        if (width == m_width) {
            std::memcpy(to, m_buffer, size_t(m_stride) * rows);
        } else {
            // Going from 20 to 13 dots keeps 2 bytes, and tail is 0xF8: the low 3 bits of the
            // second byte become blank instead of keeping dots that were cut off. With a width of
            // 0 the loop does not run, as row[bytes - 1] would lie before the row.
            const uint32_t kept = std::min(width, m_width), bytes = (kept + 7) / 8;
            // Dots past the narrower width take the blank value.
            const uint8_t tail = kept % 8 ? uint8_t(0xFF << (8 - kept % 8)) : 0xFF;
            for (uint32_t y = 0; bytes && y < rows; ++y) {
                uint8_t* row = to + size_t(y) * r->m_stride;
                std::memcpy(row, m_buffer + size_t(y) * m_stride, bytes);
                row[bytes - 1] = uint8_t((row[bytes - 1] & tail) | (m_filled ? ~tail : 0));
            }
        }
    }
    return r;
}

KPL::shared_ptr<ISubRasterStitched> ISubRasterStitched::create(const KPL::shared_ptr<IRaster>& parent, int32_t x,
                                                              int32_t y, uint32_t width, uint32_t height) {
    // The parent is required because the view's resolutions, combine mode and drawing all go
    // through it without a further test.
    if (!parent) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<ISubRasterStitched> v = KPL::makeObject<ISubRasterStitched>();
    v->m_width = width;
    v->m_height = height;
    v->m_parent = parent;
    v->m_x = x;
    v->m_y = y;
    // Added in 64 bits, since a 32-bit origin plus an unsigned width can pass the 32-bit range.
    v->m_farX = int64_t(x) + width;
    v->m_farY = int64_t(y) + height;
    return v;
}

void ISubRasterStitched::drawRaster(int64_t x, int64_t y, IRaster& source) {
    // A view at x = 600 passes a draw at 10 on as 610. Clipping is done against the parent's
    // edges, and a parent that is itself a view adds its own origin in turn.
    m_parent->drawRaster(m_x + x, m_y + y, source);
    // The parent is marked by its own drawing; the view holds no pixels and has to note for itself
    // that something was drawn through it.
    setMarked(true);
}

}  // namespace TulnOrvo
