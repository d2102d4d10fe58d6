// The image encoder: images that are not already JPEG, PNG or first-page
// TIFF files (or every image, when asked) become JPEG, PNG or TIFF images
// whose data lives in the temporary store. The format is chosen per image
// from its category (colour, gray, mono) and, in automatic mode, from its
// encoding, size and extra channel; CMYK goes to TIFF while TIFF is allowed,
// JPEG only holds gray and RGB without extra channel. A page, group, canvas
// or form is encoded in parallel on the process thread pool (each distinct
// image once); a path or Glyphs node on the calling thread.
//
// Format codes: 0 automatic, 1 JPEG, 2 PNG, 3 TIFF. TIFF compression codes:
// 0 automatic, 1 none, 2 CCITT RLE, 3 CCITT G3, 4 CCITT G4 (2 to 4 for mono
// only), 5 PackBits, 6 LZW. JPEG quality levels 1 to 5.
//
// Threads: the options are plain members; set them before or between walks.
// Errors (place "transforms\\imageencoder"): 1 an option before
// initialisation; 2 no thread pool or semaphore, a failed wait or work item
// (the whole node fails), a resource without key; 15 an abort; 16 an empty
// root object or node; 2500 a colour space the rendering-intent step does
// not know; 2600 TIFF while it is not allowed, JPEG for mono images, a
// bilevel compression for colour or gray; 2601 a format, compression or
// quality out of range. Errors of the encoders pass through.
#pragma once

#include <cstdint>

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IImageEncoderTransform : public ITransform {
public:
    static KPL::shared_ptr<IImageEncoderTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                          const KPL::shared_ptr<IAbort>& abort);

    virtual void setReencodeAllImages(bool on) = 0;
    // Switching TIFF off turns every TIFF format back to automatic.
    virtual void setAllowTiff(bool on) = 0;
    virtual void setReencodeLaterTiffPages(bool on) = 0;
    // Colour, gray and mono at once (mono stays automatic for JPEG).
    virtual void setImageFormat(int32_t format) = 0;
    virtual void setMonoImageFormat(int32_t format) = 0;
    virtual int32_t getMonoImageFormat() const = 0;
    virtual void setGrayImageFormat(int32_t format) = 0;
    virtual int32_t getGrayImageFormat() const = 0;
    virtual void setColorImageFormat(int32_t format) = 0;
    virtual int32_t getColorImageFormat() const = 0;
    virtual void setJpegQuality(uint8_t level) = 0;
    virtual uint8_t getJpegQuality() const = 0;
    // All three (colour and gray take LZW for a bilevel-only code).
    virtual void setTiffCompression(int32_t compression) = 0;
    virtual void setMonoTiffCompression(int32_t compression) = 0;
    virtual void setGrayTiffCompression(int32_t compression) = 0;
    virtual void setColorTiffCompression(int32_t compression) = 0;
};

}  // namespace TulnOrvo
