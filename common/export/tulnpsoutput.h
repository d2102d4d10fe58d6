// The PostScript output (format code 2): its typed setters, and the handler
// through which a caller writes its own PostScript at eight fixed points of
// the file.
//
// Errors: 110 a value a setter refuses (the field keeps its value).
#pragma once

#include <cstdint>

#include "domcolorspace.h"
#include "domresources.h"
#include "kplstream.h"
#include "tulnio.h"

namespace TulnOrvo {

// Each operation writes straight into the file through the stream it is
// given; the page operations get the zero-based page index within the job.
// An SDK error thrown here fails the translator's write (ioerror), except
// code 1, which passes through.
class IPSInjector {
public:
    virtual ~IPSInjector() = default;
    virtual void writeJobStart(const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;        // event 0
    virtual void writeDocumentStart(const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;   // event 1
    virtual void writeSetupStart(const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;      // event 2
    virtual void writeSetupEnd(const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;        // event 3
    virtual void writePageSetupStart(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;  // 4
    virtual void writePageSetupEnd(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;    // 5
    virtual void writePageEnd(uint32_t page, const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;         // 6
    virtual void writeJobEnd(const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;          // event 7
};

// Compression codes: 0 Flate, 1 DCT, 2 LZW, 3 CCITT. Downsampling methods:
// 0 subsample, 1 average, 2 bicubic; a resolution of 0 is no downsampling.
class IPSOutput : public IOutput {
public:
    // Above 0.
    virtual void setResolution(float dpi) = 0;
    virtual void setStreamingOutput(bool on) = 0;
    // Not null, scRGB, Indexed, DeviceN or Lab; an ICC-based space of 1, 3
    // or 4 components.
    virtual void setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) = 0;
    // An ICC-based space of the profile, without alternate.
    virtual void setTargetProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) = 0;
    virtual void setConvertAllObjectsToTargetColorSpace(bool on) = 0;
    virtual void setIgnoreDeviceGrayDuringColorConversion(bool on) = 0;
    // Held as a plain pointer: the caller keeps it alive while any writer runs.
    virtual void setInjector(IPSInjector* injector) = 0;
    virtual void setColorImageCompression(uint32_t code) = 0;     // 0 to 2
    virtual void setGrayImageCompression(uint32_t code) = 0;      // 0 to 2
    virtual void setRenderedImageCompression(uint32_t code) = 0;  // 0 or 2
    virtual void setMonoImageCompression(uint32_t code) = 0;      // 0, 2 or 3
    virtual void setJPEGQuality(uint8_t level) = 0;               // 1 to 5
    // Resolution and threshold not negative.
    virtual void setColorImageDownsampling(float resolution, float threshold, int32_t method) = 0;
    virtual void setGrayImageDownsampling(float resolution, float threshold, int32_t method) = 0;
    virtual void setMonoImageDownsampling(float resolution, float threshold, int32_t method) = 0;
    virtual void setAllowReusableImageStreams(bool on) = 0;
};

}  // namespace TulnOrvo
