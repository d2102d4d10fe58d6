// Image frames: every raster image is read and written one scan line at a time.
//
// An image decoder (IImageDecoder) hands out frame readers (IImageFrame); an
// image encoder (IImageEncoder) over an output stream hands out frame writers
// (IImageFrameWriter), which are frames too; a filter frame is an IImageFrame
// over another frame that changes its rows on their way through
// (kplimagefilter.h).
//
// Rows: width x height pixels (both above 0); each pixel holds the samples of
// the frame's colour space in component order and, with an extra channel, one
// extra sample after them. All samples of a frame have one depth (1, 2, 4, 8,
// 12 or 16 bits), packed from the most significant bit of each byte, 16-bit
// samples high byte first; a row is padded with zero bits to a whole byte, so a
// scan line is (width x channels x bits + 7) / 8 bytes. Rows run top to bottom.
//
// Threads: a decoder, frame, encoder or frame writer is used by one thread at a
// time and locks nothing. Frames of one streaming decoder share its state.
// Errors are SDK errors (kplerror.h) named after the codec's source file.
// The shared bodies of the base classes are in common/libpack.
#pragma once

#include <cstdint>

#include "kplobject.h"

namespace KPL {

class IDOMColorSpace;

// The kind of a frame's extra channel.
enum eImageExtraChannelType : int32_t {
    eImageExtraChannelNone = 0,
    eImageExtraChannelAlpha = 1,               // opacity, colours not premultiplied
    eImageExtraChannelPremultipliedAlpha = 2,  // opacity, colours premultiplied by it
    eImageExtraChannelMask = 3,
    eImageExtraChannelInvertedMask = 4,
};

// The size of a scan line in bytes, in 64 bits so that no geometry wraps.
constexpr uint64_t imageScanLineSize(uint32_t width, uint32_t channels, uint32_t bitsPerComponent) {
    return (uint64_t(width) * channels * bitsPerComponent + 7) / 8;
}

// A frame reader: rows are delivered once each, in order.
class IImageFrame : public virtual IKPLObject {
public:
    virtual uint32_t getWidth() const = 0;
    virtual uint32_t getHeight() const = 0;
    virtual uint8_t getBPC() const = 0;
    // The space of the colour samples (without the extra channel).
    virtual shared_ptr<IDOMColorSpace> getColorSpace() const = 0;
    virtual int32_t getExtraChannelType() const = 0;

    // Shared bodies over getColorSpace and getExtraChannelType.
    virtual bool hasExtraChannel() const;
    // The colour space's component count, plus 1 with an extra channel.
    virtual uint8_t getNumChannels() const;
    // Kind 1 or 2.
    virtual bool hasAlpha() const;
    // True for kind 3 (inverted false) and 4 (inverted true); else false, inverted false.
    virtual bool hasMask(bool& inverted) const;

    // Pixels per inch, above 0 (96 when the source gives none).
    virtual double getXResolution() const = 0;
    virtual double getYResolution() const = 0;
    virtual uint32_t getRawBytesPerRow() const = 0;
    // Fills buffer (at least getRawBytesPerRow bytes) with the next row.
    virtual void readScanLine(uint8_t* buffer, uint64_t size) = 0;
    // Passes count rows. The shared body reads them into a buffer of its own
    // (error 103 for a row size of 0, 6 when the buffer cannot be had).
    virtual void skipScanLines(uint32_t count);
    // Whether rows can be reached again cheaply (data in memory or seekable).
    virtual bool isRandomAccess() const { return false; }
};

class IImageDecoder : public virtual IKPLObject {
public:
    // Every decoder of the SDK has one frame.
    virtual uint32_t getNumFrames() const = 0;
    // A new frame reader over the decoder for frame index.
    virtual void getFrame(shared_ptr<IImageFrame>& out, uint32_t index) = 0;
};

class IImageFrameWriter;

class IImageEncoder : public virtual IKPLObject {
public:
    // A new frame writer over the encoder's output stream; it holds the encoder.
    virtual void createFrameWriter(shared_ptr<IImageFrameWriter>& out) = 0;
};

// A frame writer answers the frame getters from what was set (a value never
// set raises the codec's error); reading raises error 100.
//
// Calling order: setWidth, setHeight, setBPC, setExtraChannelType,
// setXResolution, setYResolution, setColorSpace, beginWriting, then height
// rows through writeScanLine, then flush. A writer released before flush
// leaves an incomplete file; flush fails unless every row was written.
class IImageFrameWriter : public virtual IImageFrame {
public:
    // A null row is error 16.
    virtual void writeScanLine(const uint8_t* row) = 0;
    // 0 is error 16.
    virtual void setWidth(uint32_t width) = 0;
    virtual void setHeight(uint32_t height) = 0;
    // A depth the codec cannot take is error 16.
    virtual void setBPC(uint8_t bitsPerComponent) = 0;
    virtual void setExtraChannelType(int32_t kind) = 0;
    // A value of 0 or less is error 16.
    virtual void setXResolution(double ppi) = 0;
    virtual void setYResolution(double ppi) = 0;
    // An empty space is error 16.
    virtual void setColorSpace(const shared_ptr<IDOMColorSpace>& space) = 0;
    // Validates the settings and writes the file header.
    virtual void beginWriting() = 0;
    // Completes the file (trailer, stream flush).
    virtual void flush() = 0;
};

}  // namespace KPL
