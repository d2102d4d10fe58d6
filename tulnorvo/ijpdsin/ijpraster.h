// IJPDS page rasters: 1-bit bitmaps with a frame buffer that can pass from
// one page raster to the next, and drawing of one raster (or a solid or
// empty rectangle) into another with one of eight combine modes.
//
// Combine modes (source s, destination d, per dot, 1 is ink):
// 0 s, 1 s OR d, 2 s AND d, 3 s XOR d, 4 d AND NOT s, 5 NOT s,
// 6 d OR NOT s, 7 NOT (s OR d).
//
// Drawing is for 1-bit rasters; the indexed 8-bit raster of a composite
// page is filled by its collator.
// Errors: place "tulnorvo\\ijpdsin\\ijpraster"; 130 with the number 2 for a
// combine mode above 7; 130 "Page raster too large" for a buffer above 1 GiB.
// Threads: none; a raster is used under its document's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kplobject.h"
#include "kplrcobject.h"
#include "pdfobjects.h"
#include "tulnpage.h"

namespace TulnOrvo {

inline constexpr uint64_t kIJPMaxRasterBytes = uint64_t(1) << 30;

// A block of pixels shared between rasters through std::shared_ptr.
class IRasterFrameBuffer {
public:
    // The same size keeps the block; another allocates, copies the smaller size and frees the old one.
    void resize(uint64_t size);
    // size bytes, every one value. Zeros of a new or large block come from
    // fresh zeroed memory, so that rows a page never draws are never touched.
    void clear(uint64_t size, uint8_t value);
    uint8_t* data() const { return m_data.get(); }
    uint64_t size() const { return m_size; }

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> m_data;
    uint64_t m_size = 0;
};

class IRaster : public IPageRaster, public IHashable {
public:
    // A 1-bit raster; filled gives a blank value of ink. Error 130 "Page
    // raster too large" when stride x height exceeds 1 GiB.
    static KPL::shared_ptr<IRaster> create(uint32_t width, uint32_t height, uint32_t resolutionX,
                                           uint32_t resolutionY, bool filled);
    // The raster of a composite page: one byte a dot holding an index into 16
    // entries of 4 samples (C, M, Y, K), sample j ink when bit 3 - j is set.
    static KPL::shared_ptr<IRaster> createIndexed(uint32_t width, uint32_t height, uint32_t resolutionX,
                                                  uint32_t resolutionY);
    static uint64_t strideOf(uint32_t width, uint32_t bitsPerPixel = 1) {
        return (uint64_t(width) * bitsPerPixel + 31) / 32 * 4;
    }

    uint32_t getWidth() const { return m_width; }
    uint32_t getHeight() const { return m_height; }
    virtual uint32_t getResolutionX() const { return m_resolutionX; }
    virtual uint32_t getResolutionY() const { return m_resolutionY; }
    // A view onto a rectangle of another raster.
    virtual bool isSubRaster() const { return false; }
    // A raster of bits per sample (1 or 8) and samples per pixel, without
    // palette: off 0 and on 1 (1 bit) or 255 (8 bits), exchanged when inverted;
    // its pixels start as the off value. Error 130 "Page raster too large".
    // With palette entries (a power of two up to 256, else error 16) the
    // raster is indexed: one value of bits per sample a pixel, and entry i
    // holds sample j on when bit (log2 entries - 1 - j) of i is set.
    static KPL::shared_ptr<IRaster> create(uint32_t width, uint32_t height, uint32_t resolutionX,
                                           uint32_t resolutionY, int32_t rotation, bool inverted,
                                           uint32_t bitsPerSample, uint32_t samplesPerPixel,
                                           uint32_t paletteEntries = 0);
    // The raster at the wanted bits per sample: itself at its own depth, else
    // a copy (1 to 8 or 8 to 1 bits) with this one's combine mode and
    // rotation. Error 130 with the number 16 for another pair of depths.
    static KPL::shared_ptr<IRaster> convertDepth(const KPL::shared_ptr<IRaster>& raster, uint32_t wanted,
                                                 bool inverted);
    // Each bit to one byte of the on or off value.
    KPL::shared_ptr<IRaster> expandTo8Bits(bool inverted);
    // Each sample byte to one bit: on for a byte not 0.
    KPL::shared_ptr<IRaster> reduceTo1Bit(bool inverted);

    uint32_t getBitsPerSample() const { return m_bitsPerSample; }
    uint32_t getSamplesPerPixel() const { return m_samplesPerPixel; }
    bool isInverted() const { return m_inverted; }
    uint32_t getPaletteSize() const { return m_samplesPerPixel ? uint32_t(m_palette.size() / m_samplesPerPixel) : 0; }
    // The samples of entry i, or null past the palette.
    const uint8_t* getPaletteEntry(uint32_t i) const {
        return i < getPaletteSize() ? m_palette.data() + size_t(i) * m_samplesPerPixel : nullptr;
    }
    uint8_t getOffValue() const { return m_off; }
    uint8_t getOnValue() const { return m_on; }
    bool isIndexed() const { return m_indexed; }
    uint32_t getStride() const { return m_stride; }
    uint64_t getBufferSize() const { return uint64_t(m_stride) * m_height; }
    bool isBlank() const { return !m_marked; }
    void setMarked(bool marked) { m_marked = marked; }
    bool isFilled() const { return m_filled; }
    // Allocates and clears to the blank value on first use. Whoever holds
    // the pointer may write any row, so every row counts as drawn.
    uint8_t* getBuffer();
    // The same buffer for a writer of the first rows only, and for a reader.
    uint8_t* getBufferForRows(uint32_t rows);
    const uint8_t* getPixels() { return getBufferForRows(0); }
    // Rows from the top that may hold something other than the blank value;
    // the rows below them are blank.
    uint32_t getDrawnRows() const { return m_drawnRows; }
    bool hasBuffer() const { return m_buffer != nullptr; }
    void releaseBuffers();
    void releaseData() override { releaseBuffers(); }

    int32_t getInputPageNumber() const { return m_inputPage; }
    int32_t getRipNumber() const { return m_ripNumber; }
    uint16_t getUserOutputSignals() const { return m_userOutputSignals; }
    void setIdentity(int32_t inputPage, int32_t ripNumber, uint16_t signals) {
        m_inputPage = inputPage;
        m_ripNumber = ripNumber;
        m_userOutputSignals = signals;
    }

    // Quarter turns the content was turned by; a turned copy adds its turns.
    int32_t getRotation() const { return m_rotation; }
    void setRotation(int32_t quarterTurns) { m_rotation = quarterTurns; }
    // (q + the raster's rotation) modulo 4, with the sign of the sum.
    int32_t addRotation(int32_t q) const { return (q + m_rotation) % 4; }

    // The raster turned by quarter turns clockwise: itself for 0, else a copy
    // made once and kept (1-bit rasters of several samples go through 8 bits),
    // carrying this one's turns plus these. Both are then rotation-settled.
    // Error 130 with the number 16 for turns outside 0 to 3.
    KPL::shared_ptr<IRaster> rotated(int32_t quarterTurns);
    bool isRotationSettled() const { return m_rotationSettled; }
    // A 1-bit single-sample raster widened and shifted right by 0 to 7 dots,
    // made once and kept; error 130 with the number 16 otherwise.
    KPL::shared_ptr<IRaster> shifted(int32_t bits);
    bool hasShiftedCopy(int32_t bits) const { return bits >= 0 && bits < 8 && m_shifts[bits]; }
    // Drops the turned and shifted copies.
    void clearCaches();

    // The buffer's bytes through KPL::hashData64; nothing without a buffer.
    uint64_t getHash() const override {
        uint64_t state = 0;
        hash(state);
        return state;
    }
    void hash(uint64_t& state) const override;

    virtual uint8_t getCombineMode() const { return m_combineMode; }
    virtual void setCombineMode(uint32_t mode);

    // Memory offered for the next allocation.
    void offerFrameBuffer(const std::shared_ptr<IRasterFrameBuffer>& frameBuffer) { m_offered = frameBuffer; }
    const std::shared_ptr<IRasterFrameBuffer>& frameBuffer() const { return m_frameBuffer; }
    // A working block of the raster's own, at least the given size; it goes with the buffers.
    uint8_t* scratch(uint32_t bytes);
    uint32_t scratchSize() const { return m_scratchSize; }

    // Draws the source with its top-left dot at (x, y), clipped to this raster;
    // off a byte boundary a 1-bit source draws through its shifted copy.
    virtual void drawRaster(int64_t x, int64_t y, IRaster& source);
    // A rectangle of the source's blank value without pixels of its own.
    void drawSolid(int64_t x, int64_t y, uint32_t width, uint32_t height, bool ink);
    // A raster of the new height keeping the rows both have (the rest blank).
    KPL::shared_ptr<IRaster> resized(uint32_t height);
    // A raster of the new size keeping the dots both have (the rest blank).
    KPL::shared_ptr<IRaster> resized(uint32_t width, uint32_t height);

    bool dot(uint32_t x, uint32_t y) const {
        return m_buffer && (m_buffer[size_t(y) * m_stride + x / 8] >> (7 - x % 8) & 1);
    }

private:
    friend class ISubRasterStitched;
    template <class Source>
    void combine(int64_t x, int64_t y, uint32_t width, uint32_t height, const Source& source);

    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_stride = 0;
    uint32_t m_resolutionX = 0;
    uint32_t m_resolutionY = 0;
    int32_t m_inputPage = -1;
    int32_t m_ripNumber = -1;
    uint16_t m_userOutputSignals = 0;
    bool m_filled = false;
    bool m_indexed = false;
    uint8_t m_bitsPerSample = 1;
    uint8_t m_samplesPerPixel = 1;
    bool m_inverted = false;
    uint8_t m_off = 0, m_on = 1;
    std::vector<uint8_t> m_palette;
    bool m_marked = false;
    uint8_t m_combineMode = 0;
    int32_t m_rotation = 0;
    bool m_rotationSettled = false;
    KPL::shared_ptr<IRaster> m_rotations[4];
    KPL::shared_ptr<IRaster> m_shifts[8];
    uint32_t m_drawnRows = 0;
    std::shared_ptr<IRasterFrameBuffer> m_offered;
    std::shared_ptr<IRasterFrameBuffer> m_frameBuffer;
    uint8_t* m_buffer = nullptr;
    std::unique_ptr<uint8_t[]> m_scratch;
    uint32_t m_scratchSize = 0;
};

// A view onto a rectangle of a parent raster, for the RIP pages a stitched
// page joins: it draws into the parent at its origin with the parent's
// combine mode, and has the parent's resolutions. It holds no pixels.
class ISubRasterStitched : public IRaster {
public:
    // Error 16 without parent.
    static KPL::shared_ptr<ISubRasterStitched> create(const KPL::shared_ptr<IRaster>& parent, int32_t x, int32_t y,
                                                      uint32_t width, uint32_t height);
    uint32_t getResolutionX() const override { return m_parent->getResolutionX(); }
    uint32_t getResolutionY() const override { return m_parent->getResolutionY(); }
    bool isSubRaster() const override { return true; }
    uint8_t getCombineMode() const override { return m_parent->getCombineMode(); }
    void setCombineMode(uint32_t mode) override { m_parent->setCombineMode(mode); }
    void drawRaster(int64_t x, int64_t y, IRaster& source) override;

    const KPL::shared_ptr<IRaster>& parent() const { return m_parent; }
    int32_t originX() const { return m_x; }
    int32_t originY() const { return m_y; }
    // The origin plus the view's width and height.
    int64_t farX() const { return m_farX; }
    int64_t farY() const { return m_farY; }

private:
    KPL::shared_ptr<IRaster> m_parent;
    int32_t m_x = 0, m_y = 0;
    int64_t m_farX = 0, m_farY = 0;
};

}  // namespace TulnOrvo
